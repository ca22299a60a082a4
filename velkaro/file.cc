#include "velkaro/file.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkaro {
namespace {

// What a path that is not a regular file names, for the error.
const char *fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFIFO:
    return "a FIFO";
  case S_IFCHR:
    return "a character device";
  case S_IFBLK:
    return "a block device";
  case S_IFSOCK:
    return "a socket";
  }
  return "not a plain file";
}

} // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

Error SystemError() { return Error(std::error_code(errno, std::system_category())); }

// Only a regular file of bounded size: a FIFO would block start-up and every reload, and a
// device such as /dev/zero never ends. O_NONBLOCK keeps the open itself from waiting on a FIFO.
Result<std::string> ReadWholeFile(const std::string &path, std::size_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0)
    return SystemError();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return SystemError();
  if (S_ISDIR(status.st_mode))
    return Error(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode))
    return Error(fmt::format("not a regular file but {}", fileKind(status.st_mode)));
  auto tooLarge = [limit] {
    return Error(fmt::format("file larger than the limit of {} bytes", limit));
  };
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return tooLarge();
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return SystemError();
    }
    if (n == 0)
      return content;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > limit)
      return tooLarge();
    content.append(chunk, static_cast<size_t>(n));
  }
}

} // namespace velkaro
