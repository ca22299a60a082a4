#include "velkaro-server/request.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "velkaro/addr.h"

namespace velkaro::server {

asio::awaitable<Result<Request>> getRequest(Connection &conn, std::chrono::nanoseconds limit) {
  Request req;
  req.buf.resize(requestBufSize);
  Bytes buf(req.buf);

  // One deadline for the whole header, the client's IV included; the relay arms its own.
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
  case addrTypeIPv4: {
    asio::ip::address_v4::bytes_type ip;
    std::copy_n(&buf[1], ip.size(), ip.begin());
    req.address = asio::ip::address_v4(ip);
    break;
  }
  case addrTypeDomain:
    req.hostName.assign(reinterpret_cast<const char *>(&buf[2]), buf[1]);
    break;
  default: {
    asio::ip::address_v6::bytes_type ip;
    std::copy_n(&buf[1], ip.size(), ip.begin());
    const asio::ip::address_v6 v6(ip);
    // The mapped form names an IPv4 destination, which it is connected to and written as.
    if (v6.is_v4_mapped())
      req.address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    else
      req.address = v6;
    break;
  }
  }
  req.port = static_cast<std::uint16_t>(buf[req.reqLen - 2] << 8 | buf[req.reqLen - 1]);
  // The relay arms no deadline without a read time-out, so the header's must not stay behind.
  if (bounded)
    conn.SetReadDeadline(TimePoint{});
  co_return req;
}

std::string Request::host() const {
  if (address)
    return AddrText(asio::ip::tcp::endpoint(*address, port));
  return JoinHostPort(hostName, std::to_string(port));
}

} // namespace velkaro::server
