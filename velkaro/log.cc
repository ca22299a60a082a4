/*
 * Builds each log line completely in memory, then writes it to one shared descriptor under a
 * mutex, so lines from different threads of the process don't mix. SetLogOutput swaps the
 * descriptor and works out once, from JOURNAL_STREAM, whether later lines carry a priority in
 * front. WriteLogLine reads that answer for each line, so the environment isn't consulted again
 * while logging.
 */
#include "velkaro/log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace velkaro {

namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO; // guarded by logMutex
// Set with logFd; read unlocked, as a line is formatted before the lock is taken.
std::atomic<bool> logToJournal{false};

// Whether JOURNAL_STREAM, "device:inode" in decimal, names the file fd is open on.
bool isJournal(int fd) {
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr)
    return false;
  const std::string_view text(stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return false;
  auto number = [](std::string_view digits, std::uint64_t &out) {
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
  };
  std::uint64_t device = 0, inode = 0;
  // Both halves must be digits from end to end: "8:1234" gives device 8 and inode 1234, while
  // "8:", "8:12x" and "8:1:2" are refused.
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode))
    return false;
  struct stat file {};
  return ::fstat(fd, &file) == 0 && file.st_dev == device && file.st_ino == inode;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return; // nowhere left to report a failing log
    }
    // write may take only part of the bytes: if 60 of 100 go out, the next round sends the last
    // 40.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace

void SetLogOutput(int fd) {
  // Found out before the lock is taken, so writers don't wait for the fstat.
  const bool journal = isJournal(fd);
  std::lock_guard lock(logMutex);
  logFd = fd;
  logToJournal.store(journal, std::memory_order_relaxed);
}

void WriteLogLine(LogKind kind, std::string_view message, LogPriority priority) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  fmt::memory_buffer line;
  if (logToJournal.load(std::memory_order_relaxed))
    fmt::format_to(std::back_inserter(line), "<{}>",
                   static_cast<int>(kind == LogKind::debug ? LogPriority::debug : priority));
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  if (kind == LogKind::ordinary)
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
  else
    fmt::format_to(std::back_inserter(line), "[DEBUG] {:02}:{:02}:{:02} ", local.tm_hour,
                   local.tm_min, local.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n')
    line.push_back('\n');

  std::lock_guard lock(logMutex);
  WriteAll(logFd, {line.data(), line.size()});
}

} // namespace velkaro
