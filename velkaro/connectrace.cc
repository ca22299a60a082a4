#include "velkaro/connectrace.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro/anyhandler.h"
#include "velkaro/connect.h"
#include "velkaro/threadcontext.h"
#include "velkaro/waitablesocket.h"

namespace velkaro {
namespace {

using asio::ip::tcp;
using Handler = AnyHandler<void(Result<Connected>)>;

// One race: its attempts, the delay before the next and the time-out, and the handler it ends
// with. Every pending wait holds it; once it ended they find it done.
class Race : public std::enable_shared_from_this<Race> {
public:
  Race(const asio::any_io_executor &executor, std::vector<tcp::endpoint> candidates,
       std::vector<asio::ip::address> outbound, Handler handler)
      : executor_(executor), reactor_(ThreadContext::Of(executor).reactor()),
        candidates_(std::move(candidates)), outbound_(std::move(outbound)), delay_(executor),
        deadline_(executor), handler_(std::move(handler)) {
    attempts_.reserve(candidates_.size());
  }

  void Start(std::chrono::nanoseconds timeout) {
    if (timeout != std::chrono::nanoseconds::zero()) {
      deadline_.expires_after(timeout);
      deadline_.async_wait([self = shared_from_this()](const asio::error_code &ec) {
        if (!ec && !self->ended_)
          self->end(Error(errc::timeout));
      });
    }
    starting_ = true;
    next();
    starting_ = false;
  }

private:
  struct Attempt {
    WaitableSocket socket; // so that its wait for the connect sets no mode of its own
    tcp::endpoint peer;
  };

  // Starts the next candidate that gets as far as its connect; ends the race when none is left
  // and none is under way.
  void next() {
    delay_.cancel();
    while (tried_ < candidates_.size()) {
      const tcp::endpoint &peer = candidates_[tried_++];
      Result<tcp::socket> socket = StartConnect(executor_, peer, outbound_);
      if (!socket) {
        failure_ = socket.error();
        continue;
      }
      Attempt &attempt =
          attempts_.emplace_back(Attempt{WaitableSocket(std::move(*socket), reactor_), peer});
      ++underWay_;
      attempt.socket.AsyncWaitReady(
          tcp::socket::wait_write, [self = shared_from_this(), &attempt](
                                       const asio::error_code &ec) { self->settled(attempt, ec); });
      if (tried_ < candidates_.size()) {
        delay_.expires_after(attemptDelay);
        delay_.async_wait([self = shared_from_this()](const asio::error_code &ec) {
          if (!ec && !self->ended_)
            self->next();
        });
      }
      return;
    }
    if (underWay_ == 0)
      end(failure_ ? failure_ : Error(asio::error::host_not_found));
  }

  void settled(Attempt &attempt, const asio::error_code &ec) {
    if (ended_)
      return;
    Error failed = ec ? Error(ec) : ConnectResult(attempt.socket);
    if (!failed) {
      end(Connected{std::move(static_cast<tcp::socket &>(attempt.socket)), attempt.peer});
      return;
    }
    failure_ = std::move(failed);
    asio::error_code ignored;
    attempt.socket.close(ignored);
    --underWay_;
    next();
  }

  void end(Result<Connected> result) {
    ended_ = true;
    delay_.cancel();
    deadline_.cancel();
    for (Attempt &attempt : attempts_) {
      asio::error_code ignored;
      attempt.socket.close(ignored);
    }
    // A race that ends while it starts must not complete inside its initiation; one that ends
    // later does so from a completion of its own, where the handler may run at once.
    if (starting_) {
      asio::post(executor_, [handler = std::move(handler_), result = std::move(result)]() mutable {
        handler(std::move(result));
      });
      return;
    }
    handler_(std::move(result));
  }

  asio::any_io_executor executor_;
  asio::detail::reactor &reactor_;
  const std::vector<tcp::endpoint> candidates_;
  const std::vector<asio::ip::address> outbound_;
  std::vector<Attempt> attempts_; // reserved whole: the waits hold references to its elements
  std::size_t tried_ = 0;
  std::size_t underWay_ = 0;
  Error failure_; // the latest attempt's
  asio::steady_timer delay_;
  asio::steady_timer deadline_;
  Handler handler_;
  bool starting_ = false; // within Start
  bool ended_ = false;
};

} // namespace

std::vector<tcp::endpoint> RaceOrder(const std::vector<asio::ip::address> &addresses,
                                     std::uint16_t port, bool ipv4First) {
  std::vector<tcp::endpoint> order;
  order.reserve(addresses.size());
  if (addresses.empty())
    return order;
  // The families take turns (RFC 8305's first address family count of one), starting with the
  // first address's, or with IPv4 and without turns.
  const bool firstIsV4 = ipv4First || addresses.front().is_v4();
  std::size_t first = 0, other = 0; // where to look for the next of each family
  auto nextOf = [&](std::size_t &from, bool v4) {
    while (from < addresses.size() && addresses[from].is_v4() != v4)
      ++from;
    return from < addresses.size() ? &addresses[from++] : nullptr;
  };
  for (bool turn = true; order.size() < addresses.size(); turn = ipv4First || !turn) {
    const asio::ip::address *next = turn ? nextOf(first, firstIsV4) : nextOf(other, !firstIsV4);
    if (next == nullptr)
      next = turn ? nextOf(other, !firstIsV4) : nextOf(first, firstIsV4);
    order.emplace_back(*next, port);
  }
  return order;
}

asio::awaitable<Result<Connected>> RaceConnect(std::vector<tcp::endpoint> candidates,
                                               const std::vector<asio::ip::address> &outbound,
                                               std::chrono::nanoseconds timeout) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Connected>)>(
      [&](auto handler) {
        std::make_shared<Race>(executor, std::move(candidates), outbound,
                               Handler(std::move(handler)))
            ->Start(timeout);
      },
      asio::use_awaitable);
}

} // namespace velkaro
