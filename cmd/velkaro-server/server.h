#pragma once

#include <memory>
#include <string>

#include "velkaro-server/conncount.h"
#include "velkaro-server/firsttoshed.h"
#include "velkaro-server/iothreads.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/port.h"
#include "velkaro-server/portregistry.h"
#include "velkaro-server/replaymemory.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

// The command's state: made by start-up and handed to the reload and the stop. Ports reach what
// they share through PortServices, and a connection's set-up only what its Handover gives it.
class Server {
public:
  // The configuration starts empty until start-up applies its own.
  Server(std::string configFile, DebugLog debug);
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  // Stops the I/O threads before anything their connections use goes.
  ~Server();

  IoThreads &ioThreads() { return ioThreads_; }
  PortRegistry &ports() { return ports_; }
  ReplayMemory &replayMemory() { return replayMemory_; }
  // What the ports carry and how reloads went, for the metrics endpoint.
  Metrics &metrics() { return metrics_; }
  // Path of the configuration file (-c); every reload reads it again.
  const std::string &configFile() const { return configFile_; }
  // The command's debug switch (-d).
  DebugLog debug() const { return debug_; }

  // The current configuration. Ports on other threads read it while a reload replaces it whole,
  // so readers always see one complete record.
  std::shared_ptr<const Config> config() const { return config_.load(); }
  // Makes config current: each connection accepted from now on keeps it, with its time-outs.
  void applyConfig(std::shared_ptr<const Config> config) { config_.store(std::move(config)); }

  // Connections whose set-up has started and whose tunnel has not yet finished.
  ConnCount &connections() { return connections_; }
  // What gives its descriptors up before any client's: the metrics endpoint's connections.
  FirstToShed &firstToShed() { return firstToShed_; }

private:
  const std::string configFile_;
  const DebugLog debug_;
  CurrentConfig config_;
  ConnCount connections_;
  FirstToShed firstToShed_;
  ReplayMemory replayMemory_;
  Metrics metrics_;
  // Members go in reverse: the ports before the contexts of their listeners, and the contexts,
  // with the connections left in them, before the state those connections use.
  IoThreads ioThreads_;
  PortRegistry ports_;
};

} // namespace velkaro::server
