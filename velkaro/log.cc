#include "velkaro/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>

#include <unistd.h>

namespace velkaro {

DebugLog Debug;

namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return; // nowhere left to report a failing log
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace

void SetLogOutput(int fd) {
  std::lock_guard lock(logMutex);
  logFd = fd;
}

void WriteLogLine(LogKind kind, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  fmt::memory_buffer line;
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
