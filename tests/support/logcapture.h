#pragma once

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "velkaro/log.h"

namespace velkaro::test {

// Captures both logs by pointing them at a pipe; what they wrote is read back by Drain. A test
// writes less than a pipe holds.
class LogCapture {
public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    SetLogOutput(fds_[1]);
  }
  ~LogCapture() {
    SetLogOutput(STDERR_FILENO);
    ::close(fds_[0]);
    if (fds_[1] >= 0)
      ::close(fds_[1]);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // The descriptor both logs write to.
  int fd() const { return fds_[1]; }

  std::string Drain() {
    SetLogOutput(STDERR_FILENO);
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }

private:
  int fds_[2] = {-1, -1};
};

} // namespace velkaro::test
