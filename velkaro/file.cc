#include "velkaro/file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velkaro {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

Error SystemError() { return Error(std::error_code(errno, std::system_category())); }

Result<std::string> ReadWholeFile(const std::string &path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return SystemError();
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return SystemError(); // a directory fails here with EISDIR
    }
    if (n == 0)
      return content;
    content.append(chunk, static_cast<size_t>(n));
  }
}

} // namespace velkaro
