/*
 * Opens a client's outbound UDP sockets and drives the replies that arrive on them. socketFor
 * opens the socket for a destination's address family and starts waitReplies on it. Once the
 * socket is readable, repliesReady lets the relay take a turn, then either waits again or posts
 * itself. Allow and Allowed keep the list of addresses that may answer. End sets ended_, which
 * pending handlers check before they go on.
 */
#include "velkaro-server/association.h"

#include <algorithm>

#include <asio/post.hpp>

#include "velkaro-server/udprelay.h"

namespace velkaro::server {
namespace {

// A client that sends to more destinations than this no longer has each one remembered: the
// oldest is forgotten, and its replies are refused from then on.
constexpr std::size_t maxAllowed = 64;

// is_v4 is tested first because to_v6 throws on a plain IPv4 address.
bool isV4(const asio::ip::address &address) {
  return address.is_v4() || address.to_v6().is_v4_mapped();
}

} // namespace

Association::Association(UdpRelay &relay, asio::io_context &ctx, asio::ip::udp::endpoint client)
    : relay_(relay), ctx_(ctx), client_(std::move(client)) {}

Result<int> Association::socketFor(const asio::ip::address &destination, const Config &settings) {
  const bool v4 = isV4(destination);
  std::optional<WaitableUdpSocket> &socket = v4 ? v4_ : v6_;
  if (socket)
    return socket->native_handle();
  asio::ip::udp::endpoint local(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
  for (const asio::ip::address &outbound : settings.OutboundAddress)
    if (outbound.is_v4() == v4)
      local.address(outbound);
  asio::ip::udp::socket opened(ctx_);
  asio::error_code ec;
  opened.open(local.protocol(), ec);
  if (!ec)
    opened.bind(local, ec);
  if (!ec)
    opened.non_blocking(true, ec);
  if (ec)
    return Error(ec);
  // Stored only once every step has succeeded, so after a failure the next call tries afresh.
  socket.emplace(std::move(opened));
  waitReplies(*socket, false);
  return socket->native_handle();
}

void Association::waitReplies(WaitableUdpSocket &socket, bool afterEmpty) {
  if (afterEmpty)
    socket.Drained(asio::socket_base::wait_read);
  // The captured self keeps the association alive, and with it the member that socket refers to.
  socket.AsyncWaitReady(asio::socket_base::wait_read,
                        [self = shared_from_this(), &socket](const asio::error_code &ec) {
                          // A wait can complete without error just before End runs, so ec alone
                          // does not tell.
                          if (!ec && !self->ended_)
                            self->repliesReady(socket);
                        });
}

void Association::repliesReady(WaitableUdpSocket &socket) {
  if (const UdpRelay::Turn turn = relay_.Replies(*this, socket.native_handle());
      turn != UdpRelay::Turn::more) {
    waitReplies(socket, turn == UdpRelay::Turn::empty);
    return;
  }
  // Replies still wait: the thread's other sockets get their turn first.
  asio::post(ctx_, [self = shared_from_this(), &socket] {
    if (!self->ended_)
      self->repliesReady(socket);
  });
}

void Association::Allow(const asio::ip::address &destination) {
  // A repeat keeps its place, so the entry dropped at the limit is the earliest added, not the
  // least recently used.
  if (std::find(allowed_.begin(), allowed_.end(), destination) != allowed_.end())
    return;
  if (allowed_.size() == maxAllowed)
    allowed_.erase(allowed_.begin());
  allowed_.push_back(destination);
}

bool Association::Allowed(const asio::ip::address &source) const {
  return std::find(allowed_.begin(), allowed_.end(), source) != allowed_.end();
}

void Association::End() {
  ended_ = true;
  asio::error_code ignored;
  if (v4_)
    v4_->close(ignored);
  if (v6_)
    v6_->close(ignored);
  waiting_.clear();
}

} // namespace velkaro::server
