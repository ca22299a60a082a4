/*
 * Makes a uniquely named directory when the object is built and deletes the whole tree when it
 * goes, so its lifetime bounds that of the files below it.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkaro::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "velkaro") {
    std::string pattern =
        std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX");
    // mkdtemp replaces the six X characters in pattern itself, so path_ has to be taken from it
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

} // namespace velkaro::test
