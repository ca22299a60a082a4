#include "velkaro-server/serve.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "velkaro-server/dialstats.h"
#include "velkaro-server/metricsendpoint.h"
#include "velkaro-server/notify.h"
#include "velkaro-server/server.h"
#include "velkaro-server/tunnelstats.h"
#include "velkaro-server/waitsignal.h"
#include "velkaro/log.h"

namespace velkaro::server {
namespace {

// What each I/O thread counts in a service of its context, for a scrape to add up.
template <class Service> std::vector<const Service *> ofEachThread(Server &server) {
  std::vector<const Service *> threads;
  for (asio::io_context &context : server.ioThreads().contexts())
    threads.push_back(&asio::use_service<Service>(context));
  return threads;
}

// The metrics endpoint when the configuration names one. An address that cannot be bound ends
// start-up with status 1, before any port opens.
std::unique_ptr<MetricsEndpoint> startMetrics(Server &server) {
  const std::string address = server.config()->Metrics;
  if (address.empty())
    return nullptr;
  if (std::shared_ptr<ReplayFilter> filter = server.replayMemory().filter())
    server.metrics().setReplayFilterEntries([filter] { return filter->Entries(); });
  if (SharedReplay &shared = server.replayMemory().shared(); shared.enabled())
    server.metrics().setReplayRedis([&shared](Exposition &out) { shared.WriteMetrics(out); });
  server.metrics().setDialStats(ofEachThread<DialStats>(server));
  server.metrics().setTunnelStats(ofEachThread<TunnelStats>(server));
  // The configuration was checked when it was read.
  Result<HostPort> split = SplitHostPort(address);
  const std::shared_ptr<const Config> settings = server.config();
  Result<std::unique_ptr<MetricsEndpoint>> endpoint = MetricsEndpoint::Listen(
      *split, server.metrics(),
      {.requestTimeout = std::chrono::seconds(settings->MetricsRequestTimeout),
       .connections = static_cast<std::size_t>(settings->MetricsConnections)});
  if (!endpoint) {
    log::Errorf("error listening metrics {}: {}\n", address, endpoint.error());
    endProcess(1);
  }
  server.firstToShed().Set([metrics = endpoint->get()] { return metrics->Shed(); });
  log::Printf("metrics listening {} ...\n", address);
  return std::move(*endpoint);
}

} // namespace

void RunServer(Server &server, std::int64_t core) {
  // The I/O threads inherit the held signals, so only the signal wait below ever takes them,
  // and a stop signal that comes while the ports are being bound is not lost. Every port of
  // start-up is bound and registered before the wait, so a hang-up it takes finds them all.
  holdSignals();
  server.ioThreads().Start(core, std::chrono::microseconds(server.config()->BusyPollUs));
  server.replayMemory().shared().Start(*server.config(), server.ioThreads().contexts());
  const std::unique_ptr<MetricsEndpoint> endpoint = startMetrics(server);
  if (!server.ports().start(*server.config()))
    endProcess(1);
  server.replayMemory().StartSaving();
  notifyReady();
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
