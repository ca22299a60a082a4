#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace velkaro::test {

// The HTTP server of support/httpd.py on 127.0.0.1 and ::1 at one port: it serves the files of
// folder, and answers a PUT with the SHA-256 of the body in hex. Killed when this goes away.
class HttpDestination {
public:
  explicit HttpDestination(const std::filesystem::path &folder);

  std::uint16_t port() const { return port_; }

private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// The SHA-256 of a file's bytes in lower-case hex, as sha256sum writes it.
std::string Sha256Hex(const std::filesystem::path &file);

} // namespace velkaro::test
