#pragma once

#include <cstddef>
#include <string>

#include "velkaro/error.h"

namespace velkaro {

// A descriptor closed when this goes away.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

private:
  int fd_;
};

// The error of the last failed system call.
Error SystemError();

// The whole file at path, when it is a regular file of at most limit bytes; opening it never
// blocks. A missing file fails with the code std::errc::no_such_file_or_directory, a directory
// with std::errc::is_a_directory.
Result<std::string> ReadWholeFile(const std::string &path, std::size_t limit);

} // namespace velkaro
