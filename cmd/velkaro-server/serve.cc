#include "velkaro-server/serve.h"

#include <cstdlib>

#include "velkaro-server/globals.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/listener.h"
#include "velkaro-server/metricsendpoint.h"
#include "velkaro-server/waitsignal.h"
#include "velkaro/log.h"

namespace velkaro::server {
namespace {

// The metrics endpoint when the configuration names one. An address that cannot be bound ends
// start-up with status 1, before any port opens.
std::unique_ptr<MetricsEndpoint> startMetrics(const std::string &address) {
  if (address.empty())
    return nullptr;
  // The configuration was checked when it was read.
  Result<HostPort> split = SplitHostPort(address);
  Result<std::unique_ptr<MetricsEndpoint>> endpoint = MetricsEndpoint::Listen(*split, metrics);
  if (!endpoint) {
    log::Printf("error listening metrics {}: {}\n", address, endpoint.error());
    std::_Exit(1);
  }
  log::Printf("metrics listening {} ...\n", address);
  return std::move(*endpoint);
}

} // namespace

int RunServer(std::int64_t core) {
  // The I/O threads inherit the held signals, so only the signal wait below ever takes them,
  // and a stop signal that comes while the ports are being bound is not lost. Each run has bound
  // and registered its port when it returns, so a hang-up taken by the wait finds every port of
  // start-up in the password manager.
  holdSignals();
  ioThreads().Start(core);
  const std::unique_ptr<MetricsEndpoint> endpoint = startMetrics(config.load()->Metrics);
  for (const auto &[port, password] : config.load()->PortPassword)
    run(port, password);
  const int status = waitSignal();
  // Connections may still run on the I/O threads, so the globals they use must not be torn down
  // under them: the process ends here, without static destructors. Logs are unbuffered.
  std::_Exit(status);
}

} // namespace velkaro::server
