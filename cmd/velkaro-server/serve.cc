#include "velkaro-server/serve.h"

#include <csignal>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <pthread.h>

#include "velkaro/log.h"

namespace velkaro::server {
namespace {

const char *signalName(int signo) {
  switch (signo) {
  case SIGINT:
    return "interrupt";
  case SIGTERM:
    return "terminated";
  }
  return "unknown signal";
}

asio::awaitable<int> waitSignal(asio::signal_set &signals) {
  for (;;) {
    auto [error, signo] =
        co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (error)
      co_return 1;
    if (signo == SIGHUP)
      continue; // nothing to reload while no port is served
    log::Printf("caught signal {}, exit", signalName(signo));
    co_return 0;
  }
}

} // namespace

int RunServer(std::int64_t) {
  asio::io_context io;
  asio::signal_set signals(io, SIGHUP, SIGINT, SIGTERM);
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr); // a pending hang-up now reaches the set

  int status = 1;
  asio::co_spawn(io, waitSignal(signals), [&](std::exception_ptr, int result) { status = result; });
  io.run();
  return status;
}

} // namespace velkaro::server
