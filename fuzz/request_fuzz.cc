// getRequest over a peer whose bytes, and their split into reads, the fuzzer chooses.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "chunked.h"
#include "velkaro-server/request.h"

namespace velkaro::fuzz {
namespace {

using server::Request;

// The header length its first two bytes announce, or 0 for an unknown type.
std::size_t headerLength(const std::vector<std::uint8_t> &s) {
  switch (s[0]) {
  case server::addrTypeIPv4:
    return 7;
  case server::addrTypeDomain:
    return std::size_t{s[1]} + 4;
  case server::addrTypeIPv6:
    return 19;
  default:
    return 0;
  }
}

// The host text the header names, built independently of the reader.
std::string expectedHostName(const std::vector<std::uint8_t> &s) {
  char text[INET6_ADDRSTRLEN] = {};
  if (s[0] == server::addrTypeIPv4) {
    FUZZ_CHECK(inet_ntop(AF_INET, &s[1], text, sizeof text) != nullptr);
    return text;
  }
  if (s[0] == server::addrTypeDomain)
    return std::string(reinterpret_cast<const char *>(&s[2]), s[1]);
  static constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), &s[1])) {
    FUZZ_CHECK(inet_ntop(AF_INET, &s[13], text, sizeof text) != nullptr);
    return text;
  }
  // glibc writes the first longest run of two or more zero groups as "::", like the reader,
  // except that it prints a few IPv4-compatible forms with a dotted tail.
  FUZZ_CHECK(inet_ntop(AF_INET6, &s[1], text, sizeof text) != nullptr);
  std::string glibc = text;
  return glibc.find('.') == std::string::npos ? glibc : std::string();
}

void checkSuccess(const Delivery &d, const ChunkedConnection &conn, const Request &req) {
  const std::vector<std::uint8_t> &s = d.stream;
  const std::size_t reqLen = headerLength(s);
  FUZZ_CHECK(reqLen != 0 && req.reqLen == reqLen);
  FUZZ_CHECK(req.n >= reqLen && req.n <= server::requestBufSize);
  // Nothing is read past what the first reads brought and the rest of the header.
  FUZZ_CHECK(conn.consumed() == req.n);
  FUZZ_CHECK(
      std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(req.n), req.buf.begin()));
  ConstBytes extra = req.extra();
  // 256 at most, behind an empty domain name.
  FUZZ_CHECK(extra.size() == req.n - reqLen && extra.size() <= server::requestBufSize - 4);
  FUZZ_CHECK(extra.empty() || extra.data() == req.buf.data() + reqLen);

  // A name stays as sent; an address stays binary, and becomes text only for a log line.
  const bool named = s[0] == server::addrTypeDomain;
  FUZZ_CHECK(named ? !req.address &&
                         req.hostName == std::string(reinterpret_cast<const char *>(&s[2]), s[1])
                   : req.address && req.hostName.empty());
  const auto port = static_cast<std::uint16_t>(s[reqLen - 2] << 8 | s[reqLen - 1]);
  FUZZ_CHECK(req.port == port);
  const std::string hostName = expectedHostName(s);
  if (hostName.empty() && !named)
    return;
  const bool bracketed = hostName.find_first_of(":%") != std::string::npos;
  const std::string host = bracketed ? "[" + hostName + "]:" + std::to_string(port)
                                     : hostName + ":" + std::to_string(port);
  FUZZ_CHECK(req.host() == host);
}

void checkFailure(const Delivery &d, const Error &err) {
  const std::vector<std::uint8_t> &s = d.stream;
  const std::string message = err.message();
  if (s.size() >= 2 && headerLength(s) == 0) {
    FUZZ_CHECK(message == "addr type " + std::to_string(s[0]) + " not supported");
    return;
  }
  // A whole header always arrives, however it was split.
  FUZZ_CHECK(s.size() < 2 || s.size() < headerLength(s));
  if (d.reset)
    FUZZ_CHECK(err.code() == asio::error::connection_reset);
  else if (s.empty())
    FUZZ_CHECK(err == errc::eof);
  else
    FUZZ_CHECK(err == errc::eof || err == errc::unexpected_eof);
}

void fuzzOne(InputReader &in) {
  const Delivery d = Delivery::Parse(in);
  ChunkedConnection conn(d);
  std::optional<Result<Request>> outcome;
  RunTask([&]() -> asio::awaitable<void> {
    outcome.emplace(co_await server::getRequest(conn, std::chrono::nanoseconds::zero()));
  });
  if (*outcome)
    checkSuccess(d, conn, **outcome);
  else
    checkFailure(d, outcome->error());
}

} // namespace
} // namespace velkaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  velkaro::fuzz::InputReader in({data, size});
  velkaro::fuzz::fuzzOne(in);
  return 0;
}
