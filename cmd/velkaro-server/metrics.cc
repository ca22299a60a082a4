/*
 * Collects the server's counters and renders them as one text page of metrics. The I/O threads
 * count into blocks of their own, which they reach through OfThisThread; nothing is summed until
 * Scrape asks. Scrape adds the blocks up into plain totals while it holds mutex_, then formats
 * those totals after letting it go. The same mutex guards the port table, the up flags and the
 * registered sources, while the reload counters and timestamp are read outside it.
 */
#include "velkaro-server/metrics.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "velkaro-server/iothreads.h"
#include "velkaro/exposition.h"
#include "velkaro/process.h"
#include "velkaro/util.h"

namespace velkaro::server {
namespace {

// A port's counts added up over the threads.
struct PortTotals {
  std::string port;
  std::uint64_t accepted = 0;
  std::uint64_t active = 0;
  std::uint64_t tunnelsOpened = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // Sized by the label table, as the other arrays here are: slot i belongs to label i, so a new
  // label gets its slot and its sample without a change to the loops.
  std::array<std::uint64_t, requestReasonLabels.size()> requestErrors{};
  std::array<std::uint64_t, dialReasonLabels.size()> dialErrors{};
  std::uint64_t udpDatagramsUp = 0;
  std::uint64_t udpDatagramsDown = 0;
  std::uint64_t udpBytesUp = 0;
  std::uint64_t udpBytesDown = 0;
  std::uint64_t udpAssociations = 0;
  std::array<std::uint64_t, udpDropReasonLabels.size()> udpDropped{};
  std::array<std::uint64_t, relayReasonLabels.size()> relayErrors{};
};

PortTotals addUp(std::string port, const PortStats &stats) {
  PortTotals totals{.port = std::move(port)};
  // Every close is read before any accept: a close seen implies its accept is seen too, even
  // when another thread counted it, so active never comes out below zero.
  std::uint64_t closed = 0;
  // Follows the same order as closed: ends are read in this first pass, openings in the second.
  std::uint64_t associationsEnded = 0;
  for (const PortCounters &counters : stats.perThread()) {
    closed += counters.closed.Load();
    associationsEnded += counters.udpAssociationsEnded.Load();
  }
  // A connection accepted and closed between the two passes adds to accepted but not to closed, so
  // active may read slightly high for one scrape.
  std::uint64_t associationsOpened = 0;
  for (const PortCounters &counters : stats.perThread()) {
    totals.accepted += counters.accepted.Load();
    totals.tunnelsOpened += counters.tunnelsOpened.Load();
    totals.up += counters.up.Load();
    totals.down += counters.down.Load();
    for (std::size_t i = 0; i < totals.requestErrors.size(); ++i)
      totals.requestErrors[i] += counters.requestErrors[i].Load();
    for (std::size_t i = 0; i < totals.dialErrors.size(); ++i)
      totals.dialErrors[i] += counters.dialErrors[i].Load();
    totals.udpDatagramsUp += counters.udpDatagramsUp.Load();
    totals.udpDatagramsDown += counters.udpDatagramsDown.Load();
    totals.udpBytesUp += counters.udpBytesUp.Load();
    totals.udpBytesDown += counters.udpBytesDown.Load();
    associationsOpened += counters.udpAssociationsOpened.Load();
    for (std::size_t i = 0; i < totals.udpDropped.size(); ++i)
      totals.udpDropped[i] += counters.udpDropped[i].Load();
    for (std::size_t i = 0; i < totals.relayErrors.size(); ++i)
      totals.relayErrors[i] += counters.relayErrors[i].Load();
  }
  // The subtraction is unsigned, so the min keeps it from wrapping: 10 accepted and 7 closed give
  // 3, while 10 and 12 would give 0 rather than a huge number.
  totals.active = totals.accepted - std::min(closed, totals.accepted);
  totals.udpAssociations = associationsOpened - std::min(associationsEnded, associationsOpened);
  return totals;
}

// Ports are walked once per family instead of once overall, because the text format wants all
// samples of a family together under its heading. A port without UDP traffic still gets its
// samples, at zero.
void writeUdp(Exposition &out, const std::vector<PortTotals> &ports) {
  out.Family("velkaro_udp_datagrams_total", "counter",
             "Datagrams relayed: up is client to destination, down destination to client.");
  for (const PortTotals &p : ports) {
    out.Sample({{"port", p.port}, {"direction", "up"}}, p.udpDatagramsUp);
    out.Sample({{"port", p.port}, {"direction", "down"}}, p.udpDatagramsDown);
  }
  out.Family("velkaro_udp_bytes_total", "counter", "Payload bytes of the datagrams relayed.");
  for (const PortTotals &p : ports) {
    out.Sample({{"port", p.port}, {"direction", "up"}}, p.udpBytesUp);
    out.Sample({{"port", p.port}, {"direction", "down"}}, p.udpBytesDown);
  }
  out.Family("velkaro_udp_associations", "gauge", "Client addresses with a UDP association.");
  for (const PortTotals &p : ports)
    out.Sample({{"port", p.port}}, p.udpAssociations);
  out.Family("velkaro_udp_dropped_total", "counter",
             "Datagrams dropped, by reason; evicted counts associations ended to make room.");
  for (const PortTotals &p : ports)
    for (std::size_t i = 0; i < udpDropReasonLabels.size(); ++i)
      out.Sample({{"port", p.port}, {"reason", udpDropReasonLabels[i]}}, p.udpDropped[i]);
}

// Finishes each family for all ports before starting the next, so a new metric needs its own
// Family call and its own loop right after it.
void writePorts(Exposition &out, const std::vector<PortTotals> &ports) {
  out.Family("velkaro_connections_accepted_total", "counter",
             "Client connections accepted on the port.");
  for (const PortTotals &p : ports)
    out.Sample({{"port", p.port}}, p.accepted);
  out.Family("velkaro_connections_active", "gauge", "Client connections open on the port.");
  for (const PortTotals &p : ports)
    out.Sample({{"port", p.port}}, p.active);
  out.Family("velkaro_tunnels_opened_total", "counter", "Tunnels whose destination was connected.");
  for (const PortTotals &p : ports)
    out.Sample({{"port", p.port}}, p.tunnelsOpened);
  out.Family("velkaro_bytes_total", "counter",
             "Plaintext bytes relayed: up is client to destination, down destination to client.");
  for (const PortTotals &p : ports) {
    out.Sample({{"port", p.port}, {"direction", "up"}}, p.up);
    out.Sample({{"port", p.port}, {"direction", "down"}}, p.down);
  }
  out.Family("velkaro_request_errors_total", "counter",
             "Client connections whose request header could not be read, by reason.");
  // Each reason is written even at zero, so its series exists before the first error and an
  // increase from 0 to 1 can be seen.
  for (const PortTotals &p : ports)
    for (std::size_t i = 0; i < requestReasonLabels.size(); ++i)
      out.Sample({{"port", p.port}, {"reason", requestReasonLabels[i]}}, p.requestErrors[i]);
  out.Family("velkaro_dial_errors_total", "counter",
             "Destinations that could not be connected, by reason.");
  for (const PortTotals &p : ports)
    for (std::size_t i = 0; i < dialReasonLabels.size(); ++i)
      out.Sample({{"port", p.port}, {"reason", dialReasonLabels[i]}}, p.dialErrors[i]);
  writeUdp(out, ports);
  out.Family("velkaro_relay_errors_total", "counter",
             "Tunnels that ended in an error rather than the end of both streams, by reason.");
  for (const PortTotals &p : ports)
    for (std::size_t i = 0; i < relayReasonLabels.size(); ++i)
      out.Sample({{"port", p.port}, {"reason", relayReasonLabels[i]}}, p.relayErrors[i]);
}

// The lookups and dials of every I/O thread added up.
struct DialTotals {
  std::array<std::uint64_t, lookupResultLabels.size()> lookups{};
  HistogramTotals lookupSeconds;
  HistogramTotals connectSeconds;

  // Adds to what is already there, so one DialTotals takes the threads one after another and must
  // start out fresh for each scrape.
  void add(const DialStats &thread) {
    for (std::size_t i = 0; i < lookups.size(); ++i)
      lookups[i] += thread.lookups[i].Load();
    thread.lookupSeconds.AddTo(lookupSeconds);
    thread.connectSeconds.AddTo(connectSeconds);
  }
};

void writeDial(Exposition &out, const DialTotals &dial) {
  out.Family("velkaro_dns_lookups_total", "counter",
             "Names of destinations looked up, by how the lookup ended.");
  for (std::size_t i = 0; i < lookupResultLabels.size(); ++i)
    out.Sample({{"result", lookupResultLabels[i]}}, dial.lookups[i]);
  out.Histogram("velkaro_dns_lookup_seconds",
                "Time taken by the lookups of names that the cache did not answer.",
                dial.lookupSeconds);
  out.Histogram("velkaro_connect_seconds",
                "Time from a dial's start to its winning connect, its name's lookup included.",
                dial.connectSeconds);
}

// The tunnels of every I/O thread added up.
struct TunnelTotals {
  HistogramTotals setupSeconds;
  LifetimeTotals lifeSeconds;

  void add(const TunnelStats &thread) {
    thread.setupSeconds.AddTo(setupSeconds);
    thread.lifeSeconds.AddTo(lifeSeconds);
  }
};

// Uses the wall clock, not the steady one, because the value is published as a timestamp; the
// duration in double keeps fractions of a second.
double secondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// Construction counts as the first successful read of the configuration, so the timestamp is set
// before any reload.
Metrics::Metrics() : lastReloadOk_(secondsSinceEpoch()) {}

void Metrics::countReload(bool ok) {
  (ok ? reloadsOk_ : reloadsError_).Add(1);
  // A failed reload leaves the old time standing, since the earlier configuration stays the last
  // good one.
  if (ok)
    lastReloadOk_.store(secondsSinceEpoch());
}

// The result points at one block but shares ownership of the whole PortStats, so a connection can
// go on counting after its port was dropped. With 4 blocks, thread 2 gets block 2 and an index of
// 6 would get block 3.
std::shared_ptr<PortCounters> PortStats::OfThisThread(const std::shared_ptr<PortStats> &stats) {
  // Ports are made once the I/O threads run, so every thread has its own block; the bound only
  // guards a port made before them.
  return {stats, &stats->perThread_[std::min(IoThreads::current(), stats->perThread_.size() - 1)]};
}

// Finds or creates: asking again for a known port returns the same counts, and threads matters
// only on the first call. At least one block is asked for, as OfThisThread subtracts one from the
// number of blocks.
std::shared_ptr<PortStats> Metrics::port(const std::string &port, std::size_t threads) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<PortStats> &stats = ports_[port];
  if (stats == nullptr)
    stats = std::make_shared<PortStats>(std::max<std::size_t>(1, threads));
  return stats;
}

// Only the table's reference goes. Holders of the stats keep them alive, but their counts no
// longer show in a scrape, and a later port() of the same name starts from new ones.
void Metrics::drop(const std::string &port) {
  std::lock_guard lock(mutex_);
  ports_.erase(port);
}

// The flag lives apart from the stats, so drop does not remove it; it is reported until
// forgetPortUp.
void Metrics::setPortUp(const std::string &port, bool up) {
  std::lock_guard lock(mutex_);
  portUp_[port] = up;
}

void Metrics::forgetPortUp(const std::string &port) {
  std::lock_guard lock(mutex_);
  portUp_.erase(port);
}

// Replaces the whole list and owns none of it: the pointees must live as long as they are
// registered. Scrape reads them under the same lock, so once this returns no scrape uses the
// former list.
void Metrics::setTunnelStats(std::vector<const TunnelStats *> threads) {
  std::lock_guard lock(mutex_);
  tunnelStats_ = std::move(threads);
}

// Scrape calls this function with mutex_ held, so it should be quick and must not call back into a
// method here that takes the lock.
void Metrics::setReplayFilterEntries(std::function<std::uint64_t()> entries) {
  std::lock_guard lock(mutex_);
  replayFilterEntries_ = std::move(entries);
}

// Unlike the entries function, this one is copied and called after the lock is released. A scrape
// under way may therefore still run the former writer after a replacement, and whatever it
// captures must outlive that.
void Metrics::setReplayRedis(std::function<void(Exposition &)> write) {
  std::lock_guard lock(mutex_);
  replayRedis_ = std::move(write);
}

void Metrics::setDialStats(std::vector<const DialStats *> threads) {
  std::lock_guard lock(mutex_);
  dialStats_ = std::move(threads);
}

std::string Metrics::Scrape() const {
  std::vector<PortTotals> ports;
  std::uint64_t replayFilterEntries = 0;
  std::function<void(Exposition &)> replayRedis;
  DialTotals dial;
  TunnelTotals tunnels;
  std::map<std::string, bool> portUp;
  {
    // The lock covers the adding up, so no port can be dropped while its blocks are walked.
    // Formatting waits until the block ends, so that it does not hold up reloads or new ports.
    std::lock_guard lock(mutex_);
    replayRedis = replayRedis_;
    ports.reserve(ports_.size());
    for (const auto &[port, stats] : ports_)
      ports.push_back(addUp(port, *stats));
    // An unset function would throw when called; without one the gauge stays at 0.
    if (replayFilterEntries_)
      replayFilterEntries = replayFilterEntries_();
    for (const DialStats *thread : dialStats_)
      dial.add(*thread);
    for (const TunnelStats *thread : tunnelStats_)
      tunnels.add(*thread);
    portUp = portUp_;
  }

  Exposition out;
  writePorts(out, ports);
  out.Family("velkaro_reloads_total", "counter", "Reloads of the configuration, by result.");
  out.Sample({{"result", "ok"}}, reloadsOk_.Load());
  out.Sample({{"result", "error"}}, reloadsError_.Load());
  out.Family("velkaro_reload_last_success_timestamp_seconds", "gauge",
             "When the configuration in force was read: the start, or the last good reload.");
  out.Sample({}, lastReloadOk_.load());
  out.Family("velkaro_ports", "gauge", "Ports listening for clients.");
  // Taken from the same snapshot as the samples above, so the number matches the ports listed
  // there.
  out.Sample({}, static_cast<std::uint64_t>(ports.size()));
  out.Family("velkaro_port_up", "gauge",
             "Whether a configured port listens: 0 when a reload could not open it.");
  for (const auto &[port, up] : portUp)
    out.Sample({{"port", port}}, std::uint64_t{up ? 1u : 0u});
  out.Histogram("velkaro_tunnel_setup_seconds",
                "Time from a client's accept to the first byte its tunnel relayed.",
                tunnels.setupSeconds);
  out.Histogram("velkaro_tunnel_duration_seconds",
                "Time from a client's accept to the end of its tunnel, both ways.",
                tunnels.lifeSeconds);
  out.Family("velkaro_replay_filter_entries", "gauge", "IVs the replay filter remembers.");
  out.Sample({}, replayFilterEntries);
  // With no writer registered its families are left out altogether, where the filter's gauge above
  // is written as 0.
  if (replayRedis)
    replayRedis(out);
  writeDial(out, dial);
  out.Family("velkaro_build_info", "gauge", "The server's version, as a label; always 1.");
  out.Sample({{"version", version}}, std::uint64_t{1});
  WriteProcessMetrics(out);
  return out.Take();
}

} // namespace velkaro::server
