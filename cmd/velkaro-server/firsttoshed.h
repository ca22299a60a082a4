#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace velkaro::server {

// What gives its descriptors up before any client's when the process has none left: the metrics
// endpoint's connections. Set at start-up, before the ports open; shed from any thread.
class FirstToShed {
public:
  void Set(std::function<std::size_t()> shed) {
    std::lock_guard lock(mutex_);
    shed_ = std::move(shed);
  }
  // Closes them; how many, their descriptors free on return.
  std::size_t Shed() {
    std::lock_guard lock(mutex_);
    return shed_ ? shed_() : 0;
  }

private:
  std::mutex mutex_;
  std::function<std::size_t()> shed_; // guarded by mutex_
};

} // namespace velkaro::server
