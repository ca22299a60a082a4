#include "velkaro-server/serve.h"

#include <cstdlib>

#include "velkaro-server/globals.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/listener.h"
#include "velkaro-server/replaymemory.h"
#include "velkaro-server/waitsignal.h"

namespace velkaro::server {

int RunServer(std::int64_t core) {
  // The I/O threads inherit the held signals, so only the signal wait below ever takes them,
  // and a stop signal that comes while the ports are being bound is not lost. Each run has bound
  // and registered its port when it returns, so a hang-up taken by the wait finds every port of
  // start-up in the password manager.
  holdSignals();
  ioThreads().Start(core);
  for (const auto &[port, password] : config.load()->PortPassword)
    if (!run(port, password))
      // _Exit, not exit: the I/O threads still run and would race the destructors of the
      // globals they use. The log line is already written, unbuffered.
      std::_Exit(1);
  startSavingReplayFile();
  const int status = waitSignal();
  saveReplayFileAtStop();
  // Connections may still run on the I/O threads, so the globals they use must not be torn down
  // under them: the process ends here, without static destructors. Logs are unbuffered.
  std::_Exit(status);
}

} // namespace velkaro::server
