#include "velkaro-server/udpbatch.h"

#include <cerrno>
#include <cstring>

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

UdpBatch::Sent UdpBatch::Flush() {
  Sent sent;
  std::size_t i = 0;
  while (i < queued_) {
    const int n =
        ::sendmmsg(sendFd_, sending_.data() + i, static_cast<unsigned>(queued_ - i), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // The kernel refused the first of the rest: it is dropped, the others go on.
      ++sent.failed;
      ++i;
      continue;
    }
    for (std::size_t end = i + static_cast<std::size_t>(n); i < end; ++i) {
      ++sent.datagrams;
      sent.bytes += counted_[i];
    }
  }
  queued_ = 0;
  return sent;
}

} // namespace velkaro::server
