#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "velkaro/config.h"

namespace velkaro::server {

// The configuration a reload replaces whole while the ports and their connections read it: a
// reader always gets one complete record, which it keeps for as long as it needs it. The lock is
// held for the copy of a pointer only. (libstdc++'s atomic shared_ptr is not used: its load lets
// go of its lock without a release, so a store that follows is not ordered after the read.)
class CurrentConfig {
public:
  explicit CurrentConfig(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  CurrentConfig(const CurrentConfig &) = delete;
  CurrentConfig &operator=(const CurrentConfig &) = delete;

  std::shared_ptr<const Config> load() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void store(std::shared_ptr<const Config> config) {
    std::lock_guard lock(mutex_);
    config_.swap(config);
    // The record replaced goes once the lock is let go, outside it.
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Config> config_;
};

} // namespace velkaro::server
