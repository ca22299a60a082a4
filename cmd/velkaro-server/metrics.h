#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velkaro-server/dialstats.h"
#include "velkaro-server/reasons.h"
#include "velkaro-server/tunnelstats.h"
#include "velkaro/counter.h"
#include "velkaro/exposition.h"

namespace velkaro::server {

// What one I/O thread counts for one port. Only that thread writes it, so counting takes no lock
// and no locked instruction, and threads never share a cache line of counters; a scrape adds the
// threads up.
struct alignas(64) PortCounters {
  Counter accepted;
  Counter closed; // accepted connections that have ended
  Counter tunnelsOpened;
  Counter up;   // plaintext relayed client to destination
  Counter down; // plaintext relayed destination to client
  std::array<Counter, requestReasonLabels.size()> requestErrors;
  std::array<Counter, dialReasonLabels.size()> dialErrors;
  std::array<Counter, relayReasonLabels.size()> relayErrors;

  // Datagrams: up is client to destination, down destination to client; bytes are payload.
  Counter udpDatagramsUp;
  Counter udpDatagramsDown;
  Counter udpBytesUp;
  Counter udpBytesDown;
  Counter udpAssociationsOpened;
  Counter udpAssociationsEnded;
  std::array<Counter, udpDropReasonLabels.size()> udpDropped;

  void countRequestError(const Error &err) { requestErrors[index(requestReason(err))].Add(1); }
  void countDrop(UdpDropReason reason) { udpDropped[index(reason)].Add(1); }
  void countDialError(DialReason reason) { dialErrors[index(reason)].Add(1); }
  void countRelayError(const Error &err) { relayErrors[index(relayReason(err))].Add(1); }
};

// One port's counts: a PortCounters for each I/O thread.
class PortStats {
public:
  explicit PortStats(std::size_t threads) : perThread_(threads) {}

  // The counters of the calling thread, keeping the whole port's counts alive for as long as a
  // connection holds them, as connections outlive a port that a reload removed.
  static std::shared_ptr<PortCounters> OfThisThread(const std::shared_ptr<PortStats> &stats);

  const std::vector<PortCounters> &perThread() const { return perThread_; }

private:
  std::vector<PortCounters> perThread_;
};

// The server's metrics: every listening port's counts and the reloads. Connections only touch
// the counters of their port and thread; the registry's lock is taken when a port opens or goes
// and by a scrape.
class Metrics {
public:
  // The configuration in force counts as read well now, when the server starts.
  Metrics();

  // The port's counts, made when the port first opens with a block for each of threads; a port
  // that reopens with another password keeps its counts.
  std::shared_ptr<PortStats> port(const std::string &port, std::size_t threads);
  // A port that a reload removed, or whose bind failed: its counts end with it.
  void drop(const std::string &port);
  // Whether a configured port listens (velkaro_port_up); forgotten when the port goes.
  void setPortUp(const std::string &port, bool up);
  void forgetPortUp(const std::string &port);

  // Called by the reload, which runs in one task at a time.
  void countReload(bool ok);

  // Where the replay filter's size comes from; without it the series reads 0.
  void setReplayFilterEntries(std::function<std::uint64_t()> entries);
  // What writes the series of the shared replay memory; without it there are none.
  void setReplayRedis(std::function<void(Exposition &)> write);

  // Where the lookups and dials of each I/O thread are counted; none until this is called.
  void setDialStats(std::vector<const DialStats *> threads);
  // Where the tunnels' set-up times and lives are, one per I/O thread.
  void setTunnelStats(std::vector<const TunnelStats *> threads);

  // Every series in the Prometheus text format, the process's own included.
  std::string Scrape() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PortStats>> ports_; // guarded by mutex_
  std::function<std::uint64_t()> replayFilterEntries_;      // guarded by mutex_
  std::function<void(Exposition &)> replayRedis_;           // guarded by mutex_
  std::vector<const DialStats *> dialStats_;                // guarded by mutex_
  std::vector<const TunnelStats *> tunnelStats_;            // guarded by mutex_
  std::map<std::string, bool> portUp_;                      // guarded by mutex_
  Counter reloadsOk_;
  Counter reloadsError_;
  std::atomic<double> lastReloadOk_; // seconds since the epoch
};

} // namespace velkaro::server
