#include "velkaro-server/waitsignal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>

#include "velkaro-server/notify.h"
#include "velkaro-server/reload.h"
#include "velkaro-server/server.h"
#include "velkaro/log.h"
#include "velkaro/signalname.h"
#include "velkaro/spawn.h"

namespace velkaro::server {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using SignalQueue = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs on a thread of its own, so that signals keep arriving into the queue while a reload runs
// in the main task. A hang-up never waits: with the slot taken it is dropped. A stop signal must
// not be lost, so it waits for the slot; a second one ends a graceful stop.
asio::awaitable<void> deliver(asio::signal_set &signals, SignalQueue &sigChan) {
  for (;;) {
    auto [error, signo] = co_await signals.async_wait(as_tuple(asio::use_awaitable));
    if (error)
      co_return;
    if (signo == SIGHUP) {
      sigChan.try_send(asio::error_code{}, signo);
      continue;
    }
    co_await sigChan.async_send(asio::error_code{}, signo, as_tuple(asio::use_awaitable));
  }
}

// The longest wait a shutdown_timeout can ask for; a larger one would overflow the clock.
constexpr std::chrono::seconds longestDrain{std::int64_t{1} << 32};

// A graceful stop: no new client from now on, and the open tunnels get up to grace to end by
// themselves. Returns the stop signal that cut the wait short, or 0.
asio::awaitable<int> stopGracefully(Server &server, SignalQueue &sigChan,
                                    std::chrono::seconds grace) {
  server.ports().closeAll();
  log::Printf("closed every port, {} connections still open, waiting up to {} s for them\n",
              server.connections().load(), grace.count());
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::min(grace, longestDrain);
  // The count is looked at every so often: the connections know nothing of the stop.
  constexpr std::chrono::milliseconds look{50};
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (server.connections().load() > 0 && Clock::now() < until) {
    tick.expires_after(std::min<Clock::duration>(look, until - Clock::now()));
    auto woke = co_await (sigChan.async_receive(as_tuple(asio::use_awaitable)) ||
                          tick.async_wait(as_tuple(asio::use_awaitable)));
    if (woke.index() == 0) {
      auto [error, signo] = std::get<0>(woke);
      if (!error && signo != SIGHUP) // a reload has nothing left to do
        co_return signo;
    }
  }
  co_return 0;
}

asio::awaitable<int> takeSignals(Server &server, SignalQueue &sigChan) {
  for (;;) {
    auto [error, signo] = co_await sigChan.async_receive(as_tuple(asio::use_awaitable));
    if (error)
      co_return 1;
    if (signo == SIGHUP) {
      notifyReloading();
      notifyReloaded(updatePasswd(server));
      continue;
    }
    notifyStopping();
    if (const std::int64_t grace = server.config()->ShutdownTimeout; grace > 0)
      if (int second = co_await stopGracefully(server, sigChan, std::chrono::seconds(grace));
          second != 0)
        signo = second;
    log::Printf("caught signal {}, exit", SignalName(signo));
    co_return 0;
  }
}

} // namespace

void holdSignals() {
  const sigset_t held = handledSignals();
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

int waitSignal(Server &server) {
  asio::io_context mainTask;
  SignalQueue sigChan(mainTask, 1);

  // Spawned before any signal can come: an io_context stops for good once its count of work
  // drops to zero, which a stop signal sent into the queue ahead of the loop would otherwise do.
  int status = 1;
  asio::co_spawn(mainTask, takeSignals(server, sigChan),
                 [&](std::exception_ptr failure, int result) {
                   if (failure)
                     LogFailure("signal wait", failure);
                   status = failure ? 1 : result;
                 });

  asio::io_context receiving;
  asio::signal_set signals(receiving, SIGHUP, SIGINT, SIGTERM);
  asio::co_spawn(receiving, deliver(signals, sigChan), Logged("signal delivery"));
  // Only the receiving thread takes the signals, so no reload ever has a system call of its own
  // interrupted by one.
  std::jthread receiver([&] {
    const sigset_t handled = handledSignals();
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr); // a pending signal arrives now
    receiving.run();
  });

  mainTask.run();
  receiving.stop();
  return status;
}

} // namespace velkaro::server
