#include "velkaro-server/serve.h"

#include <csignal>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>

#include "velkaro-server/globals.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/listener.h"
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
      continue; // no reload yet: the ports stay as they are
    log::Printf("caught signal {}, exit", signalName(signo));
    co_return 0;
  }
}

} // namespace

int RunServer(std::int64_t core) {
  // The I/O threads inherit the blocked hang-up from start-up, so only the signal wait below
  // ever takes it.
  ioThreads().Start(core);
  for (const auto &[port, password] : config.load()->PortPassword)
    run(port, password);

  asio::io_context io;
  asio::signal_set signals(io, SIGHUP, SIGINT, SIGTERM);
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangUp, nullptr); // a pending hang-up now reaches the set

  int status = 1;
  asio::co_spawn(io, waitSignal(signals), [&](std::exception_ptr, int result) { status = result; });
  io.run();
  // Connections may still run on the I/O threads, so the globals they use must not be torn down
  // under them: the process ends here, without static destructors. Logs are unbuffered.
  std::_Exit(status);
}

} // namespace velkaro::server
