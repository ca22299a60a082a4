#include "velkaro-server/serve.h"

#include <cstdlib>

#include "velkaro-server/listener.h"
#include "velkaro-server/server.h"
#include "velkaro-server/waitsignal.h"

namespace velkaro::server {

void RunServer(Server &server, std::int64_t core) {
  // The I/O threads inherit the held signals, so only the signal wait below ever takes them,
  // and a stop signal that comes while the ports are being bound is not lost. Each run has bound
  // and registered its port when it returns, so a hang-up taken by the wait finds every port of
  // start-up in the password manager.
  holdSignals();
  server.ioThreads().Start(core);
  for (const auto &[port, password] : server.config()->PortPassword)
    if (!run(server, port, password))
      endProcess(1);
  server.replayMemory().StartSaving();
  const int status = waitSignal(server);
  server.replayMemory().SaveAtStop();
  endProcess(status);
}

void endProcess(int status) {
  // Connections may still run on the I/O threads, so the state they use must not be torn down
  // under them. Logs are unbuffered, so nothing written is lost.
  std::_Exit(status);
}

} // namespace velkaro::server
