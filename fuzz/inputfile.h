#pragma once

// A file of the fuzzing process's own that every input rewrites, for targets that read a path.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "chunked.h"

namespace velkaro::fuzz {

class InputFile {
public:
  explicit InputFile(const std::string &prefix) : path_("/tmp/" + prefix + "-XXXXXX") {
    int fd = ::mkstemp(path_.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
  }
  ~InputFile() { ::unlink(path_.c_str()); }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Replaces the contents; the path to read them from.
  const std::string &Write(std::span<const std::uint8_t> contents) {
    std::FILE *file = std::fopen(path_.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(contents.data(), 1, contents.size(), file) == contents.size());
    FUZZ_CHECK(std::fclose(file) == 0);
    return path_;
  }

private:
  std::string path_;
};

} // namespace velkaro::fuzz
