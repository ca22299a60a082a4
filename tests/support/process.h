#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace velkaro::test {

// How a child process ended: exitCode when it exited (termSignal 0), termSignal when a signal
// killed it (exitCode -1).
struct ExitStatus {
  int exitCode = -1;
  int termSignal = 0;
};

// A child process started with fork/exec whose standard output and error are read live, each by
// a background thread, so that a test can wait for a line as it appears. Standard input is
// /dev/null and the child starts with no blocked signals. The destructor kills the child with
// SIGKILL if it still runs, reaps it and joins the readers.
class Process {
public:
  using Duration = std::chrono::milliseconds;

  // Runs program with argv[0] = program and the given arguments, in workingDir; with
  // openFileLimit, the child may hold at most that many descriptors. The server binary gets
  // -core=N ahead of args when the environment sets VELKARO_TEST_CORE=N, and with
  // VELKARO_TEST_BUSY_POLL_US=N and no -c a config.json in workingDir that sets busy_poll_us.
  // Throws std::system_error when the child cannot be made or the program cannot be executed.
  Process(const std::string &program, const std::vector<std::string> &args,
          const std::string &workingDir, std::optional<unsigned> openFileLimit = std::nullopt);
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // True once the stream holds text; false when the time-out passes or the stream ends first.
  bool WaitForStdout(std::string_view text, Duration timeout);
  bool WaitForStderr(std::string_view text, Duration timeout);

  // Everything read so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Sends a signal to the child; false once it has been reaped.
  bool Signal(int signo);

  // Waits for the child to end and then for both streams to be read to their end; nullopt when
  // the time-out passes first (the child then still runs).
  std::optional<ExitStatus> WaitExit(Duration timeout);

private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool ended = false;
    std::thread reader;
  };

  void read(Stream &stream);
  bool waitFor(const Stream &stream, std::string_view text, Duration timeout);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Stream out_;
  Stream err_;
};

// The path of a program on PATH, as a shell finds it; empty when there is none.
std::string Which(std::string_view name);

} // namespace velkaro::test
