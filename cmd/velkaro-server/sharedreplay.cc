/*
 * Asks the Redis nodes a fleet shares whether a client IV was seen before, and turns their answers
 * into errors and metrics. Start copies the settings and gives each I/O context its own
 * RedisNodes; without configured nodes it leaves bloom_ empty, and Check and WriteMetrics then do
 * nothing. Check finds the connections of the executor's context and sends a command to the node
 * that bloom_ located. The counters of all threads and nodes live in one array, which WriteMetrics
 * sums up.
 */
#include "velkaro-server/sharedreplay.h"

#include <csignal>

#include "velkaro/log.h"

namespace velkaro::server {

RedisNodes::RedisNodes(asio::io_context &context, const std::vector<RedisAddress> &addresses,
                       std::chrono::milliseconds timeout, std::span<RedisNodeCounters> counters,
                       std::span<std::atomic<int>> threadsDown)
    : context_(context) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    nodes_.push_back(
        std::make_unique<RedisNode>(context, addresses[i], timeout, counters[i], threadsDown[i]));
    nodes_.back()->Start();
  }
}

void SharedReplay::Start(const Config &settings, std::deque<asio::io_context> &contexts) {
  if (settings.ReplayRedis.empty())
    return;
  // hiredis writes with write(2): a node that went away must be an error, not SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  for (const std::string &text : settings.ReplayRedis) {
    addresses_.push_back(*ParseRedisAddress(text)); // checked when the file was read
    names_.push_back(text);
  }
  bloom_.emplace(settings.ReplayRedisSecret, static_cast<std::size_t>(settings.ReplayCapacity));
  window_ = static_cast<std::uint64_t>(settings.ReplayRedisWindow);
  failClosed_ = settings.ReplayRedisFailClosed;
  const std::chrono::milliseconds timeout(settings.ReplayRedisTimeout);
  // One entry for each pair of thread and node. With 4 contexts and 3 nodes there are 12, and
  // context 2 gets entries 6 to 8. The spans passed below point into both vectors, so neither may
  // be resized afterwards.
  counters_ = std::vector<RedisNodeCounters>(contexts.size() * addresses_.size());
  threadsDown_ = std::vector<std::atomic<int>>(addresses_.size());
  for (std::size_t t = 0; t < contexts.size(); ++t)
    threads_.push_back(std::make_unique<RedisNodes>(
        contexts[t], addresses_, timeout,
        std::span(counters_).subspan(t * addresses_.size(), addresses_.size()), threadsDown_));
}

std::shared_ptr<SharedCheck> SharedReplay::Check(const asio::any_io_executor &executor,
                                                 ConstBytes iv) {
  if (!bloom_ || iv.empty())
    return nullptr;
  auto &context = asio::query(executor, asio::execution::context);
  // The context's address tells which connections belong to this thread. An executor of a context
  // that Start was not given finds none, and the IV is then not sent to a node.
  auto here = std::find_if(threads_.begin(), threads_.end(),
                           [&](const auto &nodes) { return &nodes->context() == &context; });
  if (here == threads_.end())
    return nullptr;

  const SharedBloom::Probe probe = bloom_->Locate(iv, names_);
  // Wall-clock time, because servers that share the nodes have to arrive at the same generation,
  // and a steady clock differs from host to host.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // A generation is checked as the current one for a window and as the previous one for the
  // next, and then goes.
  const std::string command = bloom_->Check(probe, bloom_->Generation(now, window_), window_);
  auto check = std::make_shared<SharedCheck>(executor);
  (*here)->node(probe.node).Check(check, command);
  return check;
}

Error SharedReplay::Verdict(SharedAnswer answer) const {
  switch (answer) {
  case SharedAnswer::fresh:
    return {};
  case SharedAnswer::seen:
    return errc::repeated_iv;
  case SharedAnswer::timeout:
  case SharedAnswer::error:
    break;
  }
  // A timeout and an error are treated alike: the connection goes on unless the settings say to
  // fail closed.
  return failClosed_ ? Error(errc::replay_unavailable) : Error();
}

void SharedReplay::WriteMetrics(Exposition &out) const {
  if (!bloom_)
    return;
  const std::size_t nodes = addresses_.size();
  auto ofNode = [&](std::size_t node) {
    std::vector<const RedisNodeCounters *> perThread;
    // The entries of one node stand nodes apart: with 3 nodes and 2 threads, node 1 has entries 1
    // and 4.
    for (std::size_t i = node; i < counters_.size(); i += nodes)
      perThread.push_back(&counters_[i]);
    return perThread;
  };
  out.Family("velkaro_replay_redis_checks_total", "counter",
             "Client IVs checked against the shared replay memory, by node and answer.");
  for (std::size_t n = 0; n < nodes; ++n)
    for (std::size_t a = 0; a < sharedAnswerLabels.size(); ++a) {
      std::uint64_t total = 0;
      for (const RedisNodeCounters *c : ofNode(n))
        total += c->checks[a].Load();
      out.Sample({{"node", names_[n]}, {"result", sharedAnswerLabels[a]}}, total);
    }
  out.Family("velkaro_replay_redis_up", "gauge",
             "1 when every I/O thread is connected to the node and its script is loaded.");
  for (std::size_t n = 0; n < nodes; ++n) {
    // A single thread whose flag is not set makes the node's gauge 0.
    bool up = true;
    for (const RedisNodeCounters *c : ofNode(n))
      up = up && c->up.load(std::memory_order_relaxed);
    out.Sample({{"node", names_[n]}}, std::uint64_t{up});
  }
  HistogramTotals seconds;
  for (const RedisNodeCounters &c : counters_)
    c.seconds.AddTo(seconds);
  out.Histogram("velkaro_replay_redis_seconds",
                "Time from sending a check to the shared replay memory to its answer.", seconds);
}

} // namespace velkaro::server
