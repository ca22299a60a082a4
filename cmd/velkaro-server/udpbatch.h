#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/execution_context.hpp>
#include <asio/ip/udp.hpp>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro::server {

// What a datagram handler of one io_context receives and sends in one turn. The handlers of a
// thread run one at a time and keep nothing of a turn's slots beyond it, so one batch serves
// every UDP socket of the thread and no datagram allocates.
class UdpBatch final : public asio::execution_context::service {
public:
  static inline asio::execution_context::id id;

  // Datagrams one recvmmsg or sendmmsg call moves.
  static constexpr std::size_t size = 32;
  // Room ahead of a received reply for the IV and the address part of its source.
  static constexpr std::size_t headroom = 64;
  // The largest datagram and its headroom: nothing is cut short.
  static constexpr std::size_t slotSize = headroom + 65536;

  explicit UdpBatch(asio::execution_context &context) : service(context) {}

  // What one receive took: how many datagrams, and whether it found the socket's queue empty
  // behind them. The relay's sockets are unconnected and ask for no ICMP reports, so a receive
  // of fewer than size met EAGAIN, and then the next datagram brings a readiness edge of its own.
  // A failed receive (count 0, not empty) proves nothing.
  struct Received {
    std::size_t count = 0;
    bool empty = false;
  };
  // Receives up to size datagrams from fd without waiting, each at offset in its slot.
  Received Receive(int fd, std::size_t offset);
  // The whole slot of the i-th datagram received, and its sender.
  Bytes slot(std::size_t i) { return Bytes(storage_).subspan(i * slotSize, slotSize); }
  std::size_t length(std::size_t i) const { return received_[i].msg_len; }
  asio::ip::udp::endpoint from(std::size_t i) const;

  // What a flush sent and what it had to drop.
  struct Sent {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
    std::size_t failed = 0;
  };
  // Queues a datagram to go out through fd; the bytes must stay until the flush. A queue for
  // another socket, or a full one, is flushed first, and what that sent is returned.
  Sent Queue(int fd, ConstBytes datagram, const asio::ip::udp::endpoint &to, std::size_t counted);
  // Sends what is queued, in as few sendmmsg calls as the kernel takes; a datagram it refuses,
  // for want of room in the socket's buffer too, is dropped. A long run of datagrams of one size
  // to one receiver goes down the stack once, as one message the kernel cuts (UDP_SEGMENT).
  Sent Flush();

  // The shortest run sent as one cut message: half a batch, where datagrams plainly queue up
  // behind each other. A cut run reaches its receiver all at once, which keeps a light flow's
  // datagrams in one clump: where idle CPUs are slow to wake, each clump then waits on a
  // wake-up at every hop, and runs of a few cost such a flow a third of its rate.
  static constexpr std::size_t minCutRun = size / 2;

private:
  void shutdown() override {}

  // Gathers the queued datagrams from first on into messages, cutting runs when cut; returns how
  // many messages.
  std::size_t gather(std::size_t first, bool cut);
  std::size_t runFrom(std::size_t first) const;

  std::vector<std::uint8_t> storage_; // size slots, allocated on first use
  std::array<mmsghdr, size> received_{};
  std::array<iovec, size> receivedData_{};
  std::array<sockaddr_in6, size> senders_{};

  int sendFd_ = -1;
  std::size_t queued_ = 0;
  std::array<mmsghdr, size> sending_{};
  std::array<iovec, size> sendingData_{};
  std::array<sockaddr_in6, size> receivers_{};
  std::array<std::size_t, size> counted_{}; // the payload bytes each queued datagram carries

  // A flush's messages: each a run of the queued datagrams, with its segment size when cut.
  std::array<mmsghdr, size> messages_{};
  std::array<std::size_t, size> runLengths_{};
  // A message's control bytes, aligned as the header the kernel reads from them.
  struct alignas(cmsghdr) SegmentSize {
    std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<SegmentSize, size> segmentSizes_{};
  enum class Cutting { unknown, yes, no };
  // Whether the kernel cuts messages; no too once it refused for want of the device's help.
  Cutting cutting_ = Cutting::unknown;
};

} // namespace velkaro::server
