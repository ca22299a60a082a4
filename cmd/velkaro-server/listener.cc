#include "velkaro-server/listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro-server/handle.h"
#include "velkaro-server/headerwaits.h"
#include "velkaro-server/proxied.h"
#include "velkaro-server/reasons.h"
#include "velkaro-server/server.h"
#include "velkaro-server/udpport.h"
#include "velkaro/accepterror.h"
#include "velkaro/conn.h"
#include "velkaro/encrypt.h"
#include "velkaro/log.h"
#include "velkaro/port.h"
#include "velkaro/tcpconn.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

// Lets another socket, of this or of a new process, listen on the same port.
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::chrono::milliseconds minBackoff{5};
constexpr std::chrono::milliseconds maxBackoff{1000};
// The most clients one turn of the accept loop takes from the backlog.
constexpr int acceptBatch = 32;
// Out of descriptors, clients that have waited past headerGrace for their header make room,
// oldest first, at most this many per I/O thread for each failed accept: twice a batch, so that
// the clients taken in next find descriptors left for their destinations.
constexpr std::size_t shedBatch = 2 * acceptBatch;

asio::error_code openAndListen(tcp::acceptor &acceptor, const tcp::endpoint &endpoint,
                               bool reusePort) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec)
    return ec;
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  // A port given up by a reload must be bound again at once, despite its old connections.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (reusePort) {
    acceptor.set_option(ReusePort(true), ec);
    if (ec) {
      acceptor.close();
      return ec;
    }
  }
  acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // For the batches of the accept loop: an accept with an empty backlog reports would_block.
  if (!ec)
    acceptor.non_blocking(true, ec);
  if (ec)
    acceptor.close();
  return ec;
}

// Closes the metrics endpoint's connections, or else ends the header waits past the grace on
// every I/O thread, each on its own thread. Returns how long to wait before accepting again:
// briefly once room is being made, else until the oldest wait passes its grace, and never
// longer than backoff.
std::chrono::milliseconds makeRoom(Server &server, std::chrono::milliseconds backoff) {
  using std::chrono::steady_clock;
  if (server.shedFirst() > 0)
    return minBackoff;
  IoThreads &threads = server.ioThreads();
  const TimePoint now = steady_clock::now();
  const TimePoint cutoff = now - headerGrace;
  TimePoint nextChance = TimePoint::max();
  bool shedding = false;
  for (asio::io_context &ctx : threads.contexts()) {
    HeaderWaits &waits = HeaderWaits::Of(ctx);
    const TimePoint oldest = waits.OldestSince();
    if (oldest <= cutoff) {
      asio::post(ctx, [&waits, cutoff] { waits.Shed(cutoff, shedBatch); });
      shedding = true;
    } else if (oldest != TimePoint::max()) {
      nextChance = std::min(nextChance, oldest + headerGrace);
    }
  }
  if (shedding)
    return minBackoff;
  if (nextChance == TimePoint::max())
    return backoff;
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextChance - now), minBackoff,
                    backoff);
}

} // namespace

Listener::Listener(asio::io_context &ctx)
    : executor_(ctx.get_executor()), acceptor_(ctx), backoff_(ctx) {}

Result<std::shared_ptr<Listener>> Listener::Listen(asio::io_context &ctx, std::string_view port,
                                                   const ListenOptions &options) {
  Result<std::uint16_t> number = ParsePort(port);
  if (!number)
    return number.error();
  auto listener = std::make_shared<Listener>(ctx);
  asio::error_code ec;
  if (options.address) {
    ec = openAndListen(listener->acceptor_, {*options.address, *number}, options.reusePort);
  } else {
    ec = openAndListen(listener->acceptor_, {tcp::v6(), *number}, options.reusePort);
    if (ec == asio::error::address_family_not_supported)
      ec = openAndListen(listener->acceptor_, {tcp::v4(), *number}, options.reusePort);
  }
  if (ec)
    return Error(ec);
  listener->localAddr_ = listener->acceptor_.local_endpoint(ec);
  return listener;
}

void Listener::Close() {
  auto closeHere = [this] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  };
  if (executor_.running_in_this_thread()) {
    closeHere();
    return;
  }
  std::promise<void> closed;
  asio::dispatch(executor_, [&] {
    closeHere();
    closed.set_value();
  });
  closed.get_future().wait();
}

void Listener::Accept(Server &server, std::string port, std::string password,
                      std::shared_ptr<PortStats> stats) {
  asio::co_spawn(
      executor_,
      serve(shared_from_this(), server, std::move(port), std::move(password), std::move(stats)),
      asio::detached);
}

asio::awaitable<void> Listener::serve(std::shared_ptr<Listener> self, Server &server,
                                      std::string port, std::string password,
                                      std::shared_ptr<PortStats> stats) {
  std::shared_ptr<Cipher> cipher;
  PortCounters &counted = *PortStats::OfThisThread(stats);
  // Hands one accepted client to its handler, making the port's cipher on the first.
  auto handOver = [&](tcp::socket socket, const tcp::endpoint &peer, asio::io_context &target) {
    counted.accepted.Add(1);
    if (cipher == nullptr) {
      log::Println("creating cipher for port:", port);
      Result<std::shared_ptr<Cipher>> made = NewCipher(server.config()->Method, password);
      if (!made) {
        log::Errorf("Error generating cipher for port: {} {}\n", port, made.error());
        asio::error_code ignored;
        socket.close(ignored);
        counted.closed.Add(1);
        return;
      }
      cipher = std::move(*made);
    }
    // A load balancer's connection names its client in a header of its own first.
    if (const std::shared_ptr<const Config> settings = server.config();
        fromBalancer(settings->ProxyProtocolFrom, peer)) {
      asio::co_spawn(target, handleProxied(server, std::move(socket), peer, cipher->Copy(), stats),
                     asio::detached);
      return;
    }
    std::unique_ptr<Conn> conn =
        NewConn(std::make_unique<TCPConn>(std::move(socket), peer), cipher->Copy());
    if (const std::shared_ptr<ReplayFilter> &filter = server.replayMemory().filter())
      conn->CheckIVsIn(filter);
    asio::co_spawn(target, handleConnection(server, std::move(conn), stats), asio::detached);
  };

  std::chrono::milliseconds backoff = minBackoff;
  // The I/O thread the next connection lives on. It moves round the threads only once a
  // connection was accepted into it, so that an accept that finds nothing skips no thread.
  asio::io_context *target = &server.ioThreads().next();
  for (;;) {
    asio::error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = co_await self->acceptor_.async_accept(
        *target, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!self->acceptor_.is_open()) {
        server.debug().Printf("accept error: {}\n", Error(ec));
        co_return;
      }
      // A port never stops by itself: an error that is not known to pass is the operator's to
      // see, and is tried again all the same.
      if (TransientAcceptError(ec))
        server.debug().Printf("accept error: {}\n", Error(ec));
      else
        log::Warnf("accept error: {}\n", Error(ec));
      self->backoff_.expires_after(outOfDescriptors(ec) ? makeRoom(server, backoff) : backoff);
      co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, maxBackoff);
      continue;
    }
    backoff = minBackoff;
    handOver(std::move(socket), peer, *target);
    target = &server.ioThreads().next();

    // Clients that came in a burst wait in the backlog: they are taken in this same turn of the
    // event loop, so that their first steps run together, rather than one per turn. The first
    // accept that fails, the empty backlog above all, leaves the rest to the wait above.
    for (int i = 1; i < acceptBatch; ++i) {
      tcp::socket more = self->acceptor_.accept(*target, peer, ec);
      if (ec)
        break;
      handOver(std::move(more), peer, *target);
      target = &server.ioThreads().next();
    }
  }
}

bool run(Server &server, const std::string &port, const std::string &password) {
  const std::shared_ptr<const Config> settings = server.config();
  std::shared_ptr<PortStats> stats = server.metrics().port(port, server.ioThreads().size());
  std::shared_ptr<Listener> listener;
  if (carriesTCP(settings->Mode)) {
    Result<std::shared_ptr<Listener>> ln = Listener::Listen(
        server.ioThreads().next(), port, {settings->ListenAddress, settings->ReusePort});
    if (!ln) {
      log::Errorf("error listening port {}: {}\n", port, ln.error());
      return false;
    }
    listener = std::move(*ln);
  }
  std::shared_ptr<UdpPort> udp;
  if (carriesUDP(settings->Mode)) {
    Result<std::shared_ptr<UdpPort>> opened = UdpPort::Open(server, port, password, stats);
    if (!opened) {
      log::Errorf("error listening udp port {}: {}\n", port, opened.error());
      if (listener != nullptr)
        listener->Close();
      return false;
    }
    udp = std::move(*opened);
  }
  server.passwdManager().add(port, password, listener, udp, settings->Mode);
  if (listener != nullptr) {
    log::Printf("server listening port {} ...\n", port);
    listener->Accept(server, port, password, std::move(stats));
  }
  if (udp != nullptr)
    log::Printf("server listening udp port {} ...\n", port);
  return true;
}

} // namespace velkaro::server
