#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "velkaro-server/metrics.h"

namespace velkaro::server {

// The server's count of connections whose set-up has started and whose tunnel has not yet
// finished (connCnt), and the threshold of its log line.
class ConnCount {
public:
  // Counts one more; returns the threshold that the count has just reached, to be logged, or 0.
  // Each threshold is returned once, 100 higher than the one before.
  std::int64_t count();
  void uncount() { connCnt_.fetch_sub(1); }
  std::int64_t load() const { return connCnt_.load(); }

private:
  std::atomic<std::int64_t> connCnt_{0};
  std::mutex countMutex_;
  std::int64_t nextLogConnCnt_ = 100; // guarded by countMutex_
};

// One accepted connection's place in the counts, made where it runs: the port's count of closed
// connections, and the server's ConnCount once the set-up counted it there. Both are given back
// when it ends or goes, however the connection ended, by an exception too.
class ConnectionTally {
public:
  explicit ConnectionTally(std::shared_ptr<PortCounters> counted) : counted_(std::move(counted)) {}
  ~ConnectionTally() { end(); }
  ConnectionTally(ConnectionTally &&other) noexcept
      : counted_(std::move(other.counted_)), connections_(std::exchange(other.connections_, {})) {}
  ConnectionTally &operator=(ConnectionTally &&) = delete;

  // Counts the connection in connections too; the threshold reached, as ConnCount::count.
  std::int64_t countIn(ConnCount &connections) {
    connections_ = &connections;
    return connections.count();
  }
  // The counters of the connection's port and thread.
  PortCounters &counters() const { return *counted_; }
  // Gives the counts back now; later calls do nothing.
  void end() {
    if (connections_ != nullptr)
      std::exchange(connections_, nullptr)->uncount();
    if (counted_ != nullptr)
      std::exchange(counted_, nullptr)->closed.Add(1);
  }

private:
  std::shared_ptr<PortCounters> counted_;
  ConnCount *connections_ = nullptr;
};

} // namespace velkaro::server
