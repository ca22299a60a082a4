#include "velkaro-server/request.h"

#include <chrono>
#include <span>

#include "velkaro/addr.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {

asio::awaitable<Result<Request>> getRequest(Connection &conn) {
  Request req;
  req.buf.resize(requestBufSize);
  Bytes buf(req.buf);

  // One deadline for the whole header, the client's IV included; the relay arms its own.
  const std::chrono::nanoseconds limit = requestTimeout.load(std::memory_order_relaxed);
  const bool bounded = limit != std::chrono::nanoseconds::zero();
  if (bounded)
    conn.SetReadDeadline(std::chrono::steady_clock::now() + limit);

  // Whatever the client has sent, up to the whole buffer: a header with its first payload costs
  // a single read.
  IoResult first = co_await ReadAtLeast(conn, buf, 2);
  if (first.err)
    co_return first.err;
  req.n = first.n;

  switch (buf[0]) {
  case addrTypeIPv4:
    req.reqLen = 1 + 4 + 2;
    break;
  case addrTypeDomain:
    req.reqLen = 1 + 1 + std::size_t{buf[1]} + 2;
    break;
  case addrTypeIPv6:
    req.reqLen = 1 + 16 + 2;
    break;
  default:
    co_return Error(errc::addr_type, fmt::format("addr type {} not supported", buf[0]));
  }

  if (req.n < req.reqLen) {
    const std::size_t missing = req.reqLen - req.n;
    IoResult rest = co_await ReadFull(conn, buf.subspan(req.n, missing));
    if (rest.err)
      co_return rest.err;
    req.n = req.reqLen;
  }

  switch (buf[0]) {
  case addrTypeIPv4:
    req.hostName = IPv4Text(buf.subspan<1, 4>());
    break;
  case addrTypeDomain:
    req.hostName.assign(reinterpret_cast<const char *>(&buf[2]), buf[1]);
    break;
  default:
    req.hostName = IPv6Text(buf.subspan<1, 16>());
    break;
  }
  req.port = static_cast<std::uint16_t>(buf[req.reqLen - 2] << 8 | buf[req.reqLen - 1]);
  req.host = JoinHostPort(req.hostName, std::to_string(req.port));
  // The relay arms no deadline without a read time-out, so the header's must not stay behind.
  if (bounded)
    conn.SetReadDeadline(TimePoint{});
  co_return req;
}

} // namespace velkaro::server
