#include "support/process.h"
#include "support/binaries.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velkaro::test {
namespace {

[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::system_category(), what);
}

void closeFd(int &fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// The end-to-end suite runs again with the server's I/O threads polling on after each event, when
// the environment sets VELKARO_TEST_BUSY_POLL_US=N: a key of the file only, so a server started
// without a file of its own finds one in its working directory that sets busy_poll_us alone.
void busyPollConfig(const std::vector<std::string> &args, const std::string &workingDir) {
  const char *micros = std::getenv("VELKARO_TEST_BUSY_POLL_US");
  if (micros == nullptr || *micros == '\0')
    return;
  // With a file, "-m table" reads as no method and so as the default one.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-c" || args[i].starts_with("-c=") || args[i] == "-m=table" ||
        (args[i] == "-m" && i + 1 < args.size() && args[i + 1] == "table"))
      return;
  const std::filesystem::path config = std::filesystem::path(workingDir) / "config.json";
  if (std::filesystem::exists(config))
    return;
  std::ofstream(config) << "{\"busy_poll_us\": " << micros << "}\n";
}

} // namespace

Process::Process(const std::string &program, const std::vector<std::string> &args,
                 const std::string &workingDir, std::optional<unsigned> openFileLimit) {
  std::vector<std::string> words = {program};
  // The thread-sanitizer run wants the server on several I/O threads in every test; a -core of
  // the test's own comes later and wins.
  if (const char *core = std::getenv("VELKARO_TEST_CORE");
      core != nullptr && *core != '\0' && program == ServerBinary())
    words.push_back(std::string("-core=") + core);
  if (program == ServerBinary())
    busyPollConfig(args, workingDir);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2], err[2], exec[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    fail("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    fail("pipe");
  }
  if (::pipe2(exec, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    fail("pipe");
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signo : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
      ::signal(signo, SIG_DFL);
    const rlimit limit{openFileLimit.value_or(0), openFileLimit.value_or(0)};
    if ((!openFileLimit || ::setrlimit(RLIMIT_NOFILE, &limit) == 0) &&
        ::chdir(workingDir.c_str()) == 0 && devNull >= 0 && ::dup2(devNull, 0) == 0 &&
        ::dup2(out[1], 1) == 1 && ::dup2(err[1], 2) == 2) {
      // The test's own sockets are not the child's: they would count against its descriptor
      // limit and in its descriptor figures.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(program.c_str(), argv.data());
    }
    int error = errno;
    (void)!::write(exec[1], &error, sizeof error);
    ::_exit(127);
  }
  int forkError = errno;
  ::close(out[1]), ::close(err[1]), ::close(exec[1]);
  if (devNull >= 0)
    ::close(devNull);
  if (pid_ < 0) {
    ::close(out[0]), ::close(err[0]), ::close(exec[0]);
    errno = forkError;
    fail("fork");
  }

  // The exec pipe closes unread on a successful exec; otherwise it carries the child's errno.
  int childError = 0;
  ssize_t n;
  do
    n = ::read(exec[0], &childError, sizeof childError);
  while (n < 0 && errno == EINTR);
  ::close(exec[0]);
  if (n > 0) {
    ::waitpid(pid_, nullptr, 0);
    ::close(out[0]), ::close(err[0]);
    errno = childError;
    fail("exec");
  }

  out_.fd = out[0];
  err_.fd = err[0];
  out_.reader = std::thread([this] { read(out_); });
  err_.reader = std::thread([this] { read(err_); });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  out_.reader.join();
  err_.reader.join();
  closeFd(out_.fd);
  closeFd(err_.fd);
}

void Process::read(Stream &stream) {
  char chunk[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
    }
    pollfd ready{stream.fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, 50); // wakes now and then to notice stopping_
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled == 0)
      continue;
    ssize_t n = polled < 0 ? -1 : ::read(stream.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    std::lock_guard lock(mutex_);
    if (n <= 0)
      break;
    stream.text.append(chunk, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  stream.ended = true;
  changed_.notify_all();
}

bool Process::waitFor(const Stream &stream, std::string_view text, Duration timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout,
                    [&] { return stream.text.find(text) != std::string::npos || stream.ended; });
  return stream.text.find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, Duration timeout) {
  return waitFor(out_, text, timeout);
}

bool Process::WaitForStderr(std::string_view text, Duration timeout) {
  return waitFor(err_, text, timeout);
}

std::string Process::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

bool Process::Signal(int signo) { return !status_ && ::kill(pid_, signo) == 0; }

std::optional<ExitStatus> Process::WaitExit(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int wstatus = 0;
    pid_t reaped = ::waitpid(pid_, &wstatus, WNOHANG);
    if (reaped == pid_) {
      status_ = WIFEXITED(wstatus) ? ExitStatus{WEXITSTATUS(wstatus), 0}
                                   : ExitStatus{-1, WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0};
      break;
    }
    if (reaped < 0 && errno != EINTR)
      return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(Duration(5));
  }
  // The child's output is whole once both pipes have ended; allow a moment for that even when
  // the child ended right at the deadline.
  deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return out_.ended && err_.ended; });
  return status_;
}

std::string Which(std::string_view name) {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return {};
}

} // namespace velkaro::test
