/*
 * Checks how ParseProxyHeader judges the first bytes of a connection: a complete header, an
 * incomplete one or an invalid one. Text turns version 1 lines into bytes and V2 builds binary
 * version 2 headers, which two tables of cases hand to the parser. The first table expects the
 * header's exact length and the client's address, or no address, and then tries the same header
 * cut off at each shorter length. The second expects a refusal whose reason contains a given
 * phrase.
 */
#include "velkaro-server/proxyheader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkaro/addr.h"

namespace velkaro::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A version 2 header: signature, version and command, family and protocol, then the body.
Bytes V2(std::uint8_t versionCommand, std::uint8_t familyProtocol, const Bytes &body) {
  Bytes header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  header.push_back(versionCommand);
  header.push_back(familyProtocol);
  // High byte first: a body of 216 bytes gives 0x00 0xD8. The field is taken from the body itself,
  // so the two agree as long as the body stays below 65536 bytes.
  header.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  header.push_back(static_cast<std::uint8_t>(body.size()));
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

// 203.0.113.7:51000 -> 198.51.100.1:8388
const Bytes inet4 = {203, 0, 113, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x20, 0xC4};

Bytes Inet6() {
  // Two addresses of 16 bytes and two ports of 2 bytes make 36; bytes not set below stay zero.
  Bytes body(36, 0);
  body[0] = 0x20, body[1] = 0x01, body[2] = 0x0d, body[3] = 0xb8, body[15] = 9; // 2001:db8::9
  body[31] = 1;                                                                 // ::1
  body[32] = 0x01, body[33] = 0xBB;                                             // 443
  body[34] = 0x20, body[35] = 0xC4;
  return body;
}

struct Good {
  const char *name;
  Bytes header;
  const char *source; // "" when the connection's own peer stands
};

TEST(ProxyHeaderTest, ReadsValidHeadersAndTheClientTheyName) {
  Bytes withTLV = inet4;
  // Type, two-byte length 3 and three bytes of value bring the body from 12 to 18 bytes, so the
  // expected header length is 16 + 18 = 34.
  for (std::uint8_t b : Bytes{0x04, 0x00, 0x03, 'a', 'b', 'c'}) // a TLV the server skips
    withTLV.push_back(b);
  const Good cases[] = {
      {"v1 TCP4", Text("PROXY TCP4 203.0.113.7 198.51.100.1 51000 8388\r\n"), "203.0.113.7:51000"},
      {"v1 TCP6", Text("PROXY TCP6 2001:db8::9 ::1 443 8388\r\n"), "[2001:db8::9]:443"},
      {"v1 UNKNOWN", Text("PROXY UNKNOWN\r\n"), ""},
      {"v1 UNKNOWN with addresses", Text("PROXY UNKNOWN ff:: :: 1 2\r\n"), ""},
      {"v1 longest",
       Text("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
            "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
      {"v2 PROXY TCP over IPv4", V2(0x21, 0x11, inet4), "203.0.113.7:51000"},
      {"v2 PROXY TCP over IPv6", V2(0x21, 0x21, Inet6()), "[2001:db8::9]:443"},
      {"v2 with TLVs behind the addresses", V2(0x21, 0x11, withTLV), "203.0.113.7:51000"},
      {"v2 LOCAL (health check)", V2(0x20, 0x00, {}), ""},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, inet4), ""},
      {"v2 UDP over IPv4", V2(0x21, 0x12, inet4), ""},
      {"v2 UNSPEC", V2(0x21, 0x00, {}), ""},
      {"v2 UNIX", V2(0x21, 0x31, Bytes(216, 0)), ""},
  };
  for (const Good &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.header;
    // They begin with another CR LF, and a length that counted any of them would fail the check
    // below.
    const Bytes iv = {0x0D, 0x0A, 0xAA, 'P', 0x00}; // the client's first bytes follow at once
    data.insert(data.end(), iv.begin(), iv.end());
    ProxyParse parsed = ParseProxyHeader(data);
    ASSERT_EQ(parsed.status, ProxyParse::Complete) << parsed.reason;
    EXPECT_EQ(parsed.length, c.header.size());
    if (*c.source == '\0')
      EXPECT_FALSE(parsed.source);
    else
      EXPECT_EQ(parsed.source ? AddrText(*parsed.source) : "none", c.source);

    // Every part of it, as it may arrive, asks for more and never for less than it has.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      ProxyParse part = ParseProxyHeader(ConstBytes(c.header).first(n));
      ASSERT_EQ(part.status, ProxyParse::Incomplete) << n << " bytes: " << part.reason;
      // The length of an incomplete result is a total to read up to, not the number of missing
      // bytes. It must exceed n, or a reader would make no progress, and must not pass the
      // header's end, or it would take client data. With 15 of the 16 bytes of the bare LOCAL
      // header, only 16 passes.
      EXPECT_GT(part.length, n);
      EXPECT_LE(part.length, c.header.size());
    }
  }
}

struct Bad {
  const char *name;
  Bytes data;
  const char *inReason;
};

TEST(ProxyHeaderTest, RefusesAnythingElse) {
  // A wrong start is refused without waiting for more: the almost-signature case differs only in
  // its fifth byte. The case past 107 bytes has 14 + 92 + 2 = 108, one too many.
  const Bad cases[] = {
      {"encrypted client", {0x8F, 0x12, 0x00}, "no PROXY header"},
      {"lower case", Text("proxy TCP4"), "no PROXY header"},
      {"almost the v2 signature", {0x0D, 0x0A, 0x0D, 0x0A, 0x01}, "no PROXY header"},
      {"v1 unknown protocol", Text("PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n"), "unknown protocol"},
      {"v1 TCP4 with IPv6", Text("PROXY TCP4 ::1 ::1 1 2\r\n"), "bad source address"},
      {"v1 mixed families", Text("PROXY TCP4 1.2.3.4 ::1 1 2\r\n"), "bad destination address"},
      {"v1 port too large", Text("PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n"), "bad port"},
      {"v1 port not a number", Text("PROXY TCP4 1.2.3.4 1.2.3.4 -1 2\r\n"), "bad port"},
      {"v1 field missing", Text("PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n"), "want protocol"},
      {"v1 field too many", Text("PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n"), "want protocol"},
      {"v1 double blank", Text("PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n"), "want protocol"},
      {"v1 CR without LF", Text("PROXY UNKNOWN\rX"), "CR without LF"},
      {"v1 without CRLF", Text("PROXY UNKNOWN " + std::string(100, 'x')), "without CRLF"},
      {"v1 CRLF past 107 bytes", Text("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
       "without CRLF"},
      {"v2 version 1", V2(0x11, 0x11, inet4), "version 1 in a version 2"},
      {"v2 unknown command", V2(0x22, 0x11, inet4), "unknown command"},
      {"v2 unknown family", V2(0x21, 0x41, inet4), "unknown address family"},
      {"v2 unknown protocol", V2(0x21, 0x13, inet4), "unknown address family"},
      {"v2 addresses cut short", V2(0x21, 0x21, inet4), "addresses longer"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse parsed = ParseProxyHeader(c.data);
    ASSERT_EQ(parsed.status, ProxyParse::Invalid);
    EXPECT_NE(parsed.reason.find(c.inReason), std::string::npos) << parsed.reason;
  }
}

} // namespace
} // namespace velkaro::server
