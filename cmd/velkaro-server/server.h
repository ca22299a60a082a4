#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "velkaro-server/iothreads.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/passwdmanager.h"
#include "velkaro-server/replaymemory.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

// The command's state: made by start-up and handed to every listener, connection and reload,
// which reach it through this object alone.
class Server {
public:
  // The configuration starts empty until start-up applies its own.
  Server(std::string configFile, DebugLog debug);
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  // Stops the I/O threads before anything their connections use goes.
  ~Server();

  IoThreads &ioThreads() { return ioThreads_; }
  PasswdManager &passwdManager() { return passwdManager_; }
  ReplayMemory &replayMemory() { return replayMemory_; }
  // What the ports carry and how reloads went, for the metrics endpoint.
  Metrics &metrics() { return metrics_; }
  // Path of the configuration file (-c); every reload reads it again.
  const std::string &configFile() const { return configFile_; }
  // The command's debug switch (-d).
  DebugLog debug() const { return debug_; }

  // The current configuration. Listener tasks on other threads read it while a reload replaces
  // it whole, so readers always see one complete record.
  std::shared_ptr<const Config> config() const { return config_.load(); }
  // Makes config current, and its time-outs those that deadlines are armed from now on: the
  // request's is the read time-out unless the record gives its own.
  void applyConfig(std::shared_ptr<const Config> config);

  // Counts one more connection; returns the threshold that the count has just reached, to be
  // logged, or 0. Each threshold is returned once, 100 higher than the one before.
  std::int64_t countConnection();
  // Counts a connection out once its handler finished.
  void uncountConnection() { connCnt_.fetch_sub(1); }
  // Connections whose handler has started and not yet finished.
  std::int64_t connCnt() const { return connCnt_.load(); }

  // What gives its descriptors up before any client when the process has none left: the
  // metrics endpoint's connections. Set at start-up, before the ports open.
  void shedFirstWith(std::function<std::size_t()> shed);
  // From any thread: closes those; how many, their descriptors free on return.
  std::size_t shedFirst();

private:
  const std::string configFile_;
  const DebugLog debug_;
  std::atomic<std::shared_ptr<const Config>> config_;
  std::atomic<std::int64_t> connCnt_{0};
  std::mutex countMutex_;
  std::int64_t nextLogConnCnt_ = 100; // guarded by countMutex_
  std::mutex shedMutex_;
  std::function<std::size_t()> shedFirst_; // guarded by shedMutex_
  ReplayMemory replayMemory_;
  Metrics metrics_;
  // Members go in reverse: the listeners before the contexts of their acceptors, and the
  // contexts, with the connections left in them, before the state those connections use.
  IoThreads ioThreads_;
  PasswdManager passwdManager_;
};

} // namespace velkaro::server
