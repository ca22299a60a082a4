/*
 * Parses a PROXY header from the bytes that have arrived so far. Nothing is kept between calls:
 * the caller passes the data from its first byte each time, and an Incomplete result says how many
 * bytes to have before the next try. The first byte chooses between the text parser, which looks
 * for the end of the line before it splits it, and the binary one, which judges the fixed part
 * before it waits for the addresses.
 */
#include "velkaro-server/proxyheader.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "velkaro/portnumber.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::array<std::uint8_t, 12> v2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyParse invalid(std::string reason) {
  return {ProxyParse::Invalid, 0, std::nullopt, std::move(reason)};
}

// A need of 0 means the end is not known yet. At least have + 1 is asked for, as a caller that
// waits for length bytes would otherwise wake at once with nothing new: 20 bytes without a line
// end ask for 21.
ProxyParse incomplete(std::size_t have, std::size_t need) {
  return {ProxyParse::Incomplete, std::max(need, have + 1), std::nullopt, {}};
}

// Whether data, as far as it goes, agrees with the start of prefix.
template <class Prefix> bool startsLike(ConstBytes data, const Prefix &prefix) {
  // Only the shorter length is compared, so a partial "PRO" agrees with "PROXY " and is not
  // refused too early.
  const std::size_t n = std::min(data.size(), std::size(prefix));
  return std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
                    std::begin(prefix));
}

// A port of at most five digits, as the header's grammar allows.
std::optional<std::uint16_t> headerPort(std::string_view text) {
  Result<std::uint16_t> port = ParsePort(text);
  if (text.size() > 5 || !port)
    return std::nullopt;
  return *port;
}

// "PROXY TCP4 src dst sport dport" or "PROXY TCP6 ...", or "PROXY UNKNOWN" and anything.
ProxyParse parseV1Line(std::string_view line, std::size_t length) {
  // The line must start with the whole prefix, which ParseProxyHeader has matched; the prefix
  // holds no CR, so cutting the line at its CR leaves it intact.
  line.remove_prefix(v1Prefix.size());
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  // Takes at most five fields; text behind the fifth stays in line, and the check below refuses
  // it.
  while (count < fields.size()) {
    const std::size_t blank = line.find(' ');
    fields[count++] = line.substr(0, blank);
    if (blank == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(blank + 1);
  }
  // Tested before the fields are counted, since UNKNOWN may stand alone. The length still covers
  // the whole line, so whatever follows the word is taken with the header.
  if (fields[0] == "UNKNOWN")
    return {ProxyParse::Complete, length, std::nullopt, {}};
  if (fields[0] != "TCP4" && fields[0] != "TCP6")
    return invalid(fmt::format("unknown protocol {:?}", fields[0]));
  if (count < fields.size() || !line.empty())
    return invalid("want protocol, two addresses and two ports");
  asio::error_code ec;
  const asio::ip::address source = asio::ip::make_address(std::string(fields[1]), ec);
  // The protocol word fixes the family of the source, and the source that of the destination: TCP4
  // with ::1 is refused.
  if (ec || source.is_v4() != (fields[0] == "TCP4"))
    return invalid(fmt::format("bad source address {:?}", fields[1]));
  const asio::ip::address destination = asio::ip::make_address(std::string(fields[2]), ec);
  if (ec || destination.is_v4() != source.is_v4())
    return invalid(fmt::format("bad destination address {:?}", fields[2]));
  const std::optional<std::uint16_t> sourcePort = headerPort(fields[3]);
  // The destination's address and port are checked but not returned; only the source is passed on.
  if (!sourcePort || !headerPort(fields[4]))
    return invalid("bad port");
  return {ProxyParse::Complete, length, tcp::endpoint(source, *sourcePort), {}};
}

ProxyParse parseV1(ConstBytes data) {
  // Bytes past the longest header may belong to the client's stream, so a CR there must not count.
  // The last CR that fits is at index 105, with its LF at 106.
  const std::size_t window = std::min(data.size(), proxyV1MaxLength);
  const std::string_view text(reinterpret_cast<const char *>(data.data()), window);
  const std::size_t cr = text.find('\r');
  if (cr == std::string_view::npos) {
    if (window == proxyV1MaxLength)
      return invalid("version 1 header without CRLF in 107 bytes");
    return incomplete(data.size(), 0);
  }
  if (cr + 1 == window)
    return window == proxyV1MaxLength ? invalid("version 1 header without CRLF in 107 bytes")
                                      : incomplete(data.size(), 0);
  if (text[cr + 1] != '\n')
    return invalid("CR without LF in version 1 header");
  // The length takes in the CRLF that the line leaves out: "PROXY UNKNOWN" has its CR at 13 and
  // gives 15.
  return parseV1Line(text.substr(0, cr), cr + 2);
}

// Needs at least two bytes and ignores those beyond: 0x01 0xBB gives 443.
std::uint16_t bigEndian16(ConstBytes at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

ProxyParse parseV2(ConstBytes data) {
  if (data.size() < proxyV2FixedLength)
    return incomplete(data.size(), proxyV2FixedLength);
  const std::uint8_t versionCommand = data[12];
  const std::uint8_t familyProtocol = data[13];
  // The two bytes at 14 count what follows the fixed part, so the whole is between 16 and 65551
  // bytes.
  const std::size_t length = proxyV2FixedLength + bigEndian16(data.subspan(14, 2));
  if (versionCommand >> 4 != 2)
    return invalid(fmt::format("version {} in a version 2 signature", versionCommand >> 4));
  const unsigned command = versionCommand & 0x0F;
  if (command > 1)
    return invalid(fmt::format("unknown command {}", command));
  const unsigned family = familyProtocol >> 4;
  const unsigned protocol = familyProtocol & 0x0F;
  if (family > 3 || protocol > 2)
    return invalid(fmt::format("unknown address family or protocol 0x{:02x}", familyProtocol));
  constexpr std::size_t addressLength[] = {0, 12, 36, 216};
  // The family check above keeps this index in range. Passing here, and having the whole header
  // below, keeps the address reads inside the data. A longer block is accepted: its extra bytes
  // count in length but are not read.
  if (length - proxyV2FixedLength < addressLength[family])
    return invalid("addresses longer than the header");
  if (data.size() < length)
    return incomplete(data.size(), length);

  ProxyParse complete{ProxyParse::Complete, length, std::nullopt, {}};
  // LOCAL is the balancer's own connection, a health check: its peer stands, as for UNSPEC,
  // UNIX and datagram addresses.
  constexpr unsigned proxyCommand = 1, inet = 1, inet6 = 2, stream = 1;
  if (command != proxyCommand || protocol != stream)
    return complete;
  // Both addresses come before both ports, so the source port is at 8 for IPv4 (4 + 4) and at 32
  // for IPv6 (16 + 16).
  const ConstBytes addresses = data.subspan(proxyV2FixedLength);
  if (family == inet) {
    std::array<std::uint8_t, 4> ip;
    std::copy_n(addresses.begin(), 4, ip.begin());
    complete.source = tcp::endpoint(asio::ip::address_v4(ip), bigEndian16(addresses.subspan(8)));
  } else if (family == inet6) {
    std::array<std::uint8_t, 16> ip;
    std::copy_n(addresses.begin(), 16, ip.begin());
    complete.source = tcp::endpoint(asio::ip::address_v6(ip), bigEndian16(addresses.subspan(32)));
  }
  return complete;
}

} // namespace

ProxyParse ParseProxyHeader(ConstBytes data) {
  if (data.empty())
    return incomplete(0, 0);
  if (data[0] == 'P') {
    if (!startsLike(data, v1Prefix))
      return invalid("no PROXY header");
    // parseV1 may only run once the whole prefix is there, as parseV1Line strips it unchecked.
    return data.size() < v1Prefix.size() ? incomplete(data.size(), v1Prefix.size()) : parseV1(data);
  }
  if (!startsLike(data, v2Signature))
    return invalid("no PROXY header");
  return parseV2(data);
}

} // namespace velkaro::server
