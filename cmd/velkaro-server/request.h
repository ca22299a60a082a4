#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "velkaro/conn.h"
#include "velkaro/error.h"

namespace velkaro::server {

inline constexpr std::uint8_t addrTypeIPv4 = 1;
inline constexpr std::uint8_t addrTypeDomain = 3;
inline constexpr std::uint8_t addrTypeIPv6 = 4;

// One more than the longest header, a 255-byte domain name.
inline constexpr std::size_t requestBufSize = 260;

// The destination a client asked for, and the payload that came with its header.
struct Request {
  std::string host;     // host:port text, for the logs
  std::string hostName; // the host part exactly as sent, without brackets
  std::uint16_t port = 0;
  std::vector<std::uint8_t> buf; // holds the header and, behind it, extra
  std::size_t reqLen = 0;        // header length
  std::size_t n = 0;             // bytes read into buf

  ConstBytes extra() const { return ConstBytes(buf).subspan(reqLen, n - reqLen); }
};

// Reads exactly the request header from a fresh client connection; bytes that came behind it in
// the same read stay in buf as extra, and nothing further is read.
asio::awaitable<Result<Request>> getRequest(Connection &conn);

} // namespace velkaro::server
