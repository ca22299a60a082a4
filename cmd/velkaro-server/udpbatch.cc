#include "velkaro-server/udpbatch.h"

#include <cerrno>
#include <cstring>

#include <netinet/udp.h>

namespace velkaro::server {

UdpBatch::Received UdpBatch::Receive(int fd, std::size_t offset) {
  if (storage_.empty())
    storage_.resize(size * slotSize);
  for (std::size_t i = 0; i < size; ++i) {
    receivedData_[i] = {storage_.data() + i * slotSize + offset, slotSize - offset};
    received_[i].msg_hdr = {};
    received_[i].msg_hdr.msg_name = &senders_[i];
    received_[i].msg_hdr.msg_namelen = sizeof senders_[i];
    received_[i].msg_hdr.msg_iov = &receivedData_[i];
    received_[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do
    n = ::recvmmsg(fd, received_.data(), size, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  // Any other error ends the turn; the socket stays usable.
  if (n < 0)
    return {0, errno == EAGAIN || errno == EWOULDBLOCK};
  return {static_cast<std::size_t>(n), static_cast<std::size_t>(n) < size};
}

asio::ip::udp::endpoint UdpBatch::from(std::size_t i) const {
  asio::ip::udp::endpoint sender;
  const std::size_t length =
      std::min<std::size_t>(received_[i].msg_hdr.msg_namelen, sizeof senders_[i]);
  std::memcpy(sender.data(), &senders_[i], length);
  sender.resize(length);
  return sender;
}

UdpBatch::Sent UdpBatch::Queue(int fd, ConstBytes datagram, const asio::ip::udp::endpoint &to,
                               std::size_t counted) {
  Sent sent;
  if (queued_ > 0 && (fd != sendFd_ || queued_ == size))
    sent = Flush();
  sendFd_ = fd;
  const std::size_t i = queued_++;
  sendingData_[i] = {const_cast<std::uint8_t *>(datagram.data()), datagram.size()};
  std::memcpy(&receivers_[i], to.data(), to.size());
  sending_[i].msg_hdr = {};
  sending_[i].msg_hdr.msg_name = &receivers_[i];
  sending_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
  sending_[i].msg_hdr.msg_iov = &sendingData_[i];
  sending_[i].msg_hdr.msg_iovlen = 1;
  counted_[i] = counted;
  return sent;
}

namespace {

// What one cut message carries at most, within an IP packet's 64 KiB.
constexpr std::size_t maxRunBytes = 65000;

bool sameReceiver(const msghdr &a, const msghdr &b) {
  return a.msg_namelen == b.msg_namelen && std::memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0;
}

// Whether the kernel takes UDP_SEGMENT: an older one would send a cut message whole, as one
// datagram.
bool kernelCuts(int fd) {
  int segment = 0;
  socklen_t length = sizeof segment;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
}

} // namespace

// The run of datagrams from first on that one cut message can carry: one receiver, one size but
// a shorter last, none empty.
std::size_t UdpBatch::runFrom(std::size_t first) const {
  const std::size_t segment = sendingData_[first].iov_len;
  std::size_t end = first + 1;
  std::size_t bytes = segment;
  while (segment > 0 && end < queued_ && sendingData_[end - 1].iov_len == segment &&
         sendingData_[end].iov_len > 0 && sendingData_[end].iov_len <= segment &&
         bytes + sendingData_[end].iov_len <= maxRunBytes &&
         sameReceiver(sending_[first].msg_hdr, sending_[end].msg_hdr))
    bytes += sendingData_[end++].iov_len;
  return end - first;
}

std::size_t UdpBatch::gather(std::size_t first, bool cut) {
  std::size_t messages = 0;
  for (std::size_t i = first; i < queued_; ++messages) {
    std::size_t run = cut ? runFrom(i) : 1;
    if (run < minCutRun)
      run = 1;
    mmsghdr &message = messages_[messages];
    message.msg_hdr = sending_[i].msg_hdr;
    message.msg_hdr.msg_iovlen = run;
    if (run > 1) {
      message.msg_hdr.msg_control = segmentSizes_[messages].bytes.data();
      message.msg_hdr.msg_controllen = segmentSizes_[messages].bytes.size();
      cmsghdr *header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(sendingData_[i].iov_len);
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    runLengths_[messages] = run;
    i += run;
  }
  return messages;
}

UdpBatch::Sent UdpBatch::Flush() {
  Sent sent;
  if (queued_ >= minCutRun && cutting_ == Cutting::unknown)
    cutting_ = kernelCuts(sendFd_) ? Cutting::yes : Cutting::no;
  bool cut = cutting_ == Cutting::yes;
  std::size_t i = 0;
  while (i < queued_) {
    const std::size_t messages = gather(i, cut);
    const int n =
        ::sendmmsg(sendFd_, messages_.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (runLengths_[0] > 1) {
        // The rest goes again datagram by datagram, so that only what the kernel refuses then
        // is lost; a device that cannot finish a cut message's checksums refuses every one.
        if (errno == EIO)
          cutting_ = Cutting::no;
        cut = false;
        continue;
      }
      // The kernel refused the first of the rest: it is dropped, the others go on.
      ++sent.failed;
      ++i;
      continue;
    }
    for (std::size_t m = 0; m < static_cast<std::size_t>(n); ++m)
      for (const std::size_t end = i + runLengths_[m]; i < end; ++i) {
        ++sent.datagrams;
        sent.bytes += counted_[i];
      }
  }
  queued_ = 0;
  return sent;
}

} // namespace velkaro::server
