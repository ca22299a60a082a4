/*
 * Drives one load test from start to result. RunClient picks a framing, spreads the sessions over
 * workers, starts one thread per worker and then either holds idle tunnels or measures a time
 * window. Both paths join the threads before the workers' statistics are read, and RunClient needs
 * that, since it sums their errors afterwards. Results gather in one JSON object printed at the
 * end, and the exit status tells whether any error was counted.
 */
#include "client.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include "sessions.h"
#include "worker.h"

namespace velkaro::bench {
namespace {

// Covers the CPU time of the whole process, worker threads included.
double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds a process has used so far (user and system), from /proc; nullopt once it is gone.
std::optional<double> WatchedCpuSeconds(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line))
    return std::nullopt;
  // The command name may hold spaces and parentheses: the fields follow its last ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  // After the name come fields 3 to 13 of the line; skipping these eleven leaves utime and stime,
  // fields 14 and 15, next in the stream.
  for (int i = 0; i < 11; ++i) // state .. cmajflt
    fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime))
    return std::nullopt;
  // Both are in clock ticks: at 100 ticks a second, 250 + 50 gives 3 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Needs ascending input in nanoseconds and returns microseconds. With 4 samples and q 0.5 it takes
// index 2, the third; the cap keeps q = 1 inside the vector.
double Percentile(const std::vector<std::uint32_t> &sorted, double q) {
  if (sorted.empty())
    return 0;
  auto i =
      std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i] / 1e3;
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A sum of relaxed loads taken while workers run, good for polling progress but not an exact
// snapshot.
std::uint64_t Established(const std::vector<std::unique_ptr<Worker>> &workers) {
  std::uint64_t n = 0;
  for (auto &worker : workers)
    n += worker->established.load(std::memory_order_relaxed);
  return n;
}

// Holds the idle tunnels: until the driver closes our standard input, or for hold seconds.
void HoldIdle(const ClientOptions &options) {
  if (options.hold > 0) {
    std::this_thread::sleep_for(Seconds(options.hold));
    return;
  }
  char ignored[256];
  // The input itself is discarded; end of file or a read error ends the wait.
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
}

// plain wins when socks is set as well. Returns null once the error is on stderr, and RunClient
// then exits with 1.
std::unique_ptr<FramingMaker> MakeFraming(const ClientOptions &options) {
  if (options.plain)
    return NewPlainFramingMaker();
  if (options.socks)
    return NewSocksFramingMaker(options.destination);
  auto made =
      NewTunnelFramingMaker(options.method, options.password, options.destination, options.name);
  if (!made) {
    fmt::print(stderr, "tunnel-bench: {}\n", made.error().message());
    return nullptr;
  }
  return std::move(*made);
}

// Shared by the steps of one run. The threads use the workers, and a std::thread destroyed
// unjoined terminates the process, so both HoldTunnels and Measure join them before this goes out
// of scope.
struct Run {
  Clock::time_point start;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::string error; // of the run as a whole, beside the connections' own
};

// Opens the idle tunnels, tells the driver once all have made their round trip and holds them.
void HoldTunnels(const ClientOptions &options, Run &run, nlohmann::json &result) {
  // Bounded: a tunnel that never answers must not hang the driver.
  auto giveUp = run.start + Seconds(30 + options.conns / 200.0);
  auto target = static_cast<std::uint64_t>(options.conns);
  // Polls every 10 ms. With 1000 tunnels the deadline is 30 + 5 = 35 seconds after the start.
  while (Established(run.workers) < target && Clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto established = Established(run.workers);
  auto setup = std::chrono::duration<double>(Clock::now() - run.start).count();
  fmt::print("{}\n", nlohmann::json{{"ready", established == target},
                                    {"established", established},
                                    {"setup_s", setup}}
                         .dump());
  // Standard output into a pipe is buffered, so without the flush the driver would not see the
  // line while the tunnels are held.
  std::fflush(stdout);
  if (established == target)
    HoldIdle(options);
  else
    run.error = fmt::format("only {} of {} tunnels made their round trip", established, target);
  // The idle window has no end, so the flag must be set before the joins or they would wait on
  // workers with no reason to finish.
  run.stop = true;
  for (auto &thread : run.threads)
    thread.join();
  result["established"] = established;
}

// Waits out the window and sums up what the workers counted in it.
void Measure(const ClientOptions &options, const Window &window, Run &run, nlohmann::json &result) {
  bool up = options.test == Test::up;
  std::this_thread::sleep_until(window.from);
  // The readings are taken at both edges of the window and before the joins, which keeps warm-up
  // and teardown out of the CPU figures.
  double cpuFrom = ProcessCpuSeconds();
  auto watchedFrom = options.watch ? WatchedCpuSeconds(options.watch) : std::nullopt;
  auto sinkFrom = up ? ReadCounter(options.stats) : std::nullopt;
  std::this_thread::sleep_until(window.end);
  auto sinkTo = up ? ReadCounter(options.stats) : std::nullopt;
  auto watchedTo = options.watch ? WatchedCpuSeconds(options.watch) : std::nullopt;
  double cpu = ProcessCpuSeconds() - cpuFrom;
  // The workers' counters and latencies are read below without locks, which is sound once their
  // threads have ended.
  for (auto &thread : run.threads)
    thread.join();

  std::uint64_t bytes = 0, ops = 0;
  // An upload is counted where it arrives, as the growth of the sinks' counter, so bytes still in
  // flight do not count as delivered.
  if (up && (!sinkFrom || !sinkTo))
    run.error = "cannot read the sinks' counter";
  else if (up)
    bytes = *sinkTo - *sinkFrom;
  std::vector<std::uint32_t> latencies;
  for (auto &worker : run.workers) {
    bytes += worker->stats.bytes;
    ops += worker->stats.ops;
    latencies.insert(latencies.end(), worker->stats.latencyNs.begin(),
                     worker->stats.latencyNs.end());
  }
  // Samples of the workers are merged before sorting, so the percentiles describe the whole run
  // and not an average of per-worker ones.
  std::sort(latencies.begin(), latencies.end());
  result["seconds"] = options.seconds;
  result["mb_per_s"] = static_cast<double>(bytes) / options.seconds / 1e6;
  result["ops_per_s"] = static_cast<double>(ops) / options.seconds;
  result["p50_us"] = Percentile(latencies, 0.50);
  result["p99_us"] = Percentile(latencies, 0.99);
  result["client_cpu"] = cpu / options.seconds; // in cores: near threads means we are the limit
  if (options.watch && (!watchedFrom || !watchedTo))
    run.error = fmt::format("cannot read the CPU time of process {}", options.watch);
  else if (options.watch)
    result["relay_cpu"] = (*watchedTo - *watchedFrom) / options.seconds; // in cores
}

} // namespace

int RunClient(const ClientOptions &options) {
  auto framing = MakeFraming(options);
  if (!framing)
    return 1;

  bool idle = options.test == Test::idle;
  Run run;
  run.start = Clock::now();
  // With the defaults the window runs from 0.5 to 3.5 seconds after the start.
  Window window{run.start + Seconds(options.warmup),
                run.start + Seconds(options.warmup + options.seconds)};
  if (idle)
    window = {run.start, Clock::time_point::max()};

  // No more threads than connections: 8 threads for 3 connections become 3. The inner max keeps
  // clamp's upper bound at 1 or more when conns is 0.
  int threadCount = std::clamp(options.threads, 1, std::max(1, options.conns));
  for (int i = 0; i < threadCount; ++i)
    run.workers.push_back(std::make_unique<Worker>(options, *framing, window, run.stop, i));
  for (int i = 0; i < options.conns; ++i) {
    // Round robin: 5 connections on 2 workers split into 3 and 2. Sessions are added before the
    // threads start, so Add does not race with Run.
    auto &worker = *run.workers[static_cast<std::size_t>(i % threadCount)];
    worker.Add(NewSession(options.test, worker));
  }
  // A burst of thousands of connects would overflow the listener's backlog.
  std::size_t maxConnecting = idle ? 64 : static_cast<std::size_t>(options.conns);
  // The lambda refers to an element of run.workers, so that vector must not grow from here on. The
  // connecting limit applies per worker.
  for (auto &worker : run.workers)
    run.threads.emplace_back([&worker, maxConnecting] { worker->Run(maxConnecting); });

  nlohmann::json result{{"test", testNames[static_cast<int>(options.test)]},
                        {"plain", options.plain},
                        {"conns", options.conns},
                        {"threads", threadCount}};
  if (idle)
    HoldTunnels(options, run, result);
  else
    Measure(options, window, run, result);

  // An error of the run as a whole counts as one and takes precedence as the message; otherwise
  // the first worker with an error supplies it.
  std::uint64_t errors = run.error.empty() ? 0 : 1;
  std::string firstError = run.error;
  for (auto &worker : run.workers) {
    if (worker->stats.errors > 0 && firstError.empty())
      firstError = worker->stats.firstError;
    errors += worker->stats.errors;
  }
  result["errors"] = errors;
  result["first_error"] = firstError;
  fmt::print("{}\n", result.dump());
  return errors == 0 ? 0 : 1;
}

} // namespace velkaro::bench
