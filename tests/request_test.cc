/*
 * Feeds getRequest scripted bytes and checks the host text it forms, where it splits header from
 * payload, how much it asks for in each read and which error an early end gives. A scripted
 * connection hands out its pieces from memory, and a helper runs the coroutine to its end on an
 * io_context of its own, so each test reads as a plain call. The recorded read sizes and the bytes
 * left unread show that payload is not consumed beyond what the first reads happen to bring.
 */
#include "velkaro-server/request.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/fakeconn.h"

namespace velkaro::server {
namespace {

using test::ByteVec;
using test::concat;
using test::PatternBytes;

// Delivers scripted pieces, one piece (or the part of it that fits) per Read, and then the end of
// the stream. It records how much every Read asked for.
class ScriptedConnection : public test::FakeConnection {
public:
  explicit ScriptedConnection(std::vector<ByteVec> pieces)
      : pieces_(pieces.begin(), pieces.end()) {}

  // A piece larger than the buffer is split: of 1007 bytes, a read of 260 takes the first 260 and
  // leaves 747 at the front for the next read.
  IoResult TryRead(Bytes b) override {
    // Recorded ahead of the check for the end, so a read that meets the end of the stream counts
    // too.
    asked.push_back(b.size());
    if (pieces_.empty())
      return IoResult{0, errc::eof};
    ByteVec &piece = pieces_.front();
    const std::size_t n = std::min(piece.size(), b.size());
    std::copy_n(piece.begin(), n, b.begin());
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // A used-up piece goes at once; left in the queue, it would make the next read return zero
    // bytes without an error.
    if (piece.empty())
      pieces_.pop_front();
    return IoResult{n, {}};
  }

  std::size_t unread() const {
    std::size_t total = 0;
    for (const ByteVec &piece : pieces_)
      total += piece.size();
    return total;
  }

  std::vector<std::size_t> asked;

private:
  std::deque<ByteVec> pieces_;
};

Result<Request> runGetRequest(ScriptedConnection &conn) {
  asio::io_context ctx;
  // Empty until the coroutine has finished; the dereference below relies on run() returning only
  // after that.
  std::optional<Result<Request>> req;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        req.emplace(co_await getRequest(conn, std::chrono::nanoseconds::zero()));
      },
      asio::detached);
  ctx.run();
  return std::move(*req);
}

// Lays out type, length, name and the port with its high byte first, which makes four bytes beside
// the name: "localhost" gives 13. The name may have at most 255 bytes, since its length is cut to
// one byte.
ByteVec domainHeader(const std::string &name, std::uint8_t portHi, std::uint8_t portLo) {
  ByteVec header(name.size() + 4);
  header[0] = addrTypeDomain;
  header[1] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), header.begin() + 2);
  header[name.size() + 2] = portHi;
  header[name.size() + 3] = portLo;
  return header;
}

// One byte a piece forces a short read at every step of the header.
std::vector<ByteVec> onePerRead(const ByteVec &bytes) {
  std::vector<ByteVec> pieces;
  for (std::uint8_t b : bytes)
    pieces.push_back({b});
  return pieces;
}

// Seven bytes: the type, four of address and the port 0x0050, which is 80.
const ByteVec ipv4Header = {addrTypeIPv4, 192, 0, 2, 1, 0x00, 0x50};

struct HeaderCase {
  const char *name;
  ByteVec header;
  std::string host;
};

class GetRequestHost : public testing::TestWithParam<HeaderCase> {};

TEST_P(GetRequestHost, FormsHostTextWithoutExtra) {
  const HeaderCase &c = GetParam();
  ScriptedConnection conn({c.header});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->host(), c.host);
  EXPECT_EQ(req->reqLen, c.header.size());
  EXPECT_TRUE(req->extra().empty());
  // A header that arrives whole is done after one read; a second one would wait for bytes the
  // client need not send.
  EXPECT_EQ(conn.asked, std::vector<std::size_t>{requestBufSize});
}

const std::string name255(255, 'x');

// A host with a colon gets brackets, so that the port stays separable. In IPv6 text the longest
// run of zero groups becomes "::", the first one on a tie, while a lone zero group is written out.
// An IPv4-mapped address comes out as plain IPv4.
INSTANTIATE_TEST_SUITE_P(
    Headers, GetRequestHost,
    testing::Values(
        HeaderCase{"IPv4", ipv4Header, "192.0.2.1:80"},
        HeaderCase{"PortMax", {addrTypeIPv4, 10, 0, 0, 1, 0xff, 0xff}, "10.0.0.1:65535"},
        HeaderCase{"PortZero", {addrTypeIPv4, 0, 0, 0, 0, 0x00, 0x00}, "0.0.0.0:0"},
        HeaderCase{"EmptyDomain", domainHeader("", 0x01, 0xbb), ":443"},
        HeaderCase{"LongestDomain", domainHeader(name255, 0x00, 0x50), name255 + ":80"},
        HeaderCase{"DomainWithColon", domainHeader("a:b", 0x00, 0x50), "[a:b]:80"},
        HeaderCase{"DomainWithPercent", domainHeader("fe80::1%lo", 0x00, 0x50), "[fe80::1%lo]:80"},
        HeaderCase{"Domain", domainHeader("example.com", 0x1f, 0x90), "example.com:8080"},
        HeaderCase{"IPv6Loopback",
                   {addrTypeIPv6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb},
                   "[::1]:443"},
        HeaderCase{
            "IPv6FirstLongestRun",
            {addrTypeIPv6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x01, 0xbb},
            "[2001:db8::1:0:0:1]:443"},
        HeaderCase{
            "IPv6LongerLaterRun",
            {addrTypeIPv6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb},
            "[2001:db8:0:1::1]:443"},
        HeaderCase{
            "IPv6LoneZeroGroup",
            {addrTypeIPv6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0x01, 0xbb},
            "[2001:db8:0:1:1:1:1:1]:443"},
        HeaderCase{"IPv6AllZeros",
                   {addrTypeIPv6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x50},
                   "[::]:80"},
        HeaderCase{"IPv6TrailingRun",
                   {addrTypeIPv6, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x50},
                   "[fe80::]:80"},
        HeaderCase{"IPv6HexLowerCase",
                   {addrTypeIPv6, 0xAB, 0xCD, 0x00, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0xff,
                    0x00, 0x50},
                   "[abcd:e::fff]:80"},
        HeaderCase{
            "IPv4Mapped",
            {addrTypeIPv6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0x01, 0xbb},
            "192.0.2.1:443"}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

TEST(GetRequest, ReadsAtLeastTwoBytesThenExactlyTheMissingPart) {
  ScriptedConnection conn(onePerRead(concat(ipv4Header, PatternBytes(3))));
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->host(), "192.0.2.1:80");
  EXPECT_TRUE(req->extra().empty());
  // The first two reads bring one byte each and offer the rest of the buffer, 260 and then 259.
  // With two bytes the length of 7 is known, so the reads ask for 5 and count down, and the three
  // payload bytes stay behind.
  EXPECT_EQ(conn.asked, (std::vector<std::size_t>{260, 259, 5, 4, 3, 2, 1}));
  EXPECT_EQ(conn.unread(), 3u);
}

TEST(GetRequest, CompletesADomainHeaderThatArrivesInPieces) {
  const ByteVec header = domainHeader("localhost", 0x1f, 0x90);
  ScriptedConnection conn({{header[0]},
                           {header.begin() + 1, header.begin() + 5},
                           {header.begin() + 5, header.end()},
                           PatternBytes(10)});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->host(), "localhost:8080");
  EXPECT_TRUE(req->extra().empty());
  // The header has 13 bytes. After 1 + 4 of them the last read asks for just the 8 missing, which
  // keeps the payload out of the buffer.
  EXPECT_EQ(conn.asked, (std::vector<std::size_t>{260, 259, 8}));
  EXPECT_EQ(conn.unread(), 10u);
}

TEST(GetRequest, KeepsPayloadOfTheFirstReadAsExtra) {
  const ByteVec body = PatternBytes(100);
  ScriptedConnection conn({concat(ipv4Header, body)});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  // The Request has been moved out of the helper by now, so extra() has to refer to the buffer of
  // this object.
  EXPECT_EQ(ByteVec(req->extra().begin(), req->extra().end()), body);
  // In place behind the header, not copied out.
  EXPECT_EQ(req->extra().data(), req->buf.data() + ipv4Header.size());
}

TEST(GetRequest, LeavesPayloadBeyondTheBufferInTheConnection) {
  const ByteVec body = PatternBytes(1000);
  ScriptedConnection conn({concat(ipv4Header, body)});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  // The 260-byte buffer less the 7 of the header.
  ASSERT_EQ(req->extra().size(), 253u);
  EXPECT_TRUE(std::equal(req->extra().begin(), req->extra().end(), body.begin()));
  EXPECT_EQ(conn.unread(), 1000u - 253u);
  EXPECT_EQ(conn.asked, std::vector<std::size_t>{260});
}

TEST(GetRequest, LongestDomainFillsTheBufferWithOneByteToSpare) {
  const ByteVec header = domainHeader(name255, 0x00, 0x50);
  ScriptedConnection conn({concat(header, PatternBytes(5))});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  // 1 type byte, 1 length byte, 255 of name and 2 of port make 259, so one of the five payload
  // bytes still fits.
  EXPECT_EQ(req->reqLen, 259u);
  EXPECT_EQ(req->extra().size(), 1u);
  EXPECT_EQ(conn.unread(), 4u);
}

TEST(GetRequest, KeepsANulByteInTheDomainName) {
  // The explicit length keeps the bytes behind the NUL, where a string built from the literal
  // alone would end.
  ScriptedConnection conn({domainHeader(std::string("a\0b", 3), 0x00, 0x50)});
  Result<Request> req = runGetRequest(conn);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->hostName, std::string("a\0b", 3));
}

TEST(GetRequest, RejectsUnknownAddressTypesAfterTheFirstRead) {
  for (std::uint8_t type : {0, 2, 5, 255}) {
    ScriptedConnection conn({{type, 1}, PatternBytes(20)});
    Result<Request> req = runGetRequest(conn);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), fmt::format("addr type {} not supported", type));
    // The type is judged as soon as two bytes are in, so the 20 bytes of the second piece are
    // never asked for.
    EXPECT_EQ(conn.asked, std::vector<std::size_t>{260}) << "type " << int{type};
  }
}

struct EndCase {
  const char *name;
  std::vector<ByteVec> pieces;
  errc want;
};

class GetRequestEnd : public testing::TestWithParam<EndCase> {};

TEST_P(GetRequestEnd, ReportsTheEndOfTheStream) {
  ScriptedConnection conn(GetParam().pieces);
  Result<Request> req = runGetRequest(conn);
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error() == GetParam().want) << req.error().message();
}

// An end that falls between two reads is a plain eof: nothing came at all, or the type and length
// came and then nothing more. An end inside a read that already got some bytes is unexpected_eof:
// one of the two bytes needed first, or 3 of the 17 an IPv6 header still lacks after them.
INSTANTIATE_TEST_SUITE_P(
    Ends, GetRequestEnd,
    testing::Values(
        EndCase{"Nothing", {}, errc::eof},
        EndCase{"OneHeaderByte", {{addrTypeIPv4}}, errc::unexpected_eof},
        EndCase{"DomainTypeAndLengthOnly", {{addrTypeDomain, 9}}, errc::eof},
        EndCase{"PartOfTheMissingBytes", {{addrTypeIPv6, 0}, {1, 2, 3}}, errc::unexpected_eof}),
    [](const testing::TestParamInfo<EndCase> &info) { return info.param.name; });

// How often random bytes, a scanner's probe or a stream under the wrong key, decode into a
// valid header, and would so enter the replay filter: of probes of 1 to 300 bytes, about one in
// a hundred; a type byte alone is right 3 times in 256.
TEST(GetRequest, RandomBytesRarelyMakeAValidHeader) {
  constexpr int probes = 30'000;
  int valid = 0;
  for (int i = 0; i < probes; ++i) {
    const auto seed = static_cast<std::uint32_t>(i);
    // The index serves as the seed, so each run tries the same probes, and the lengths cycle
    // through 1 to 300.
    ScriptedConnection conn({PatternBytes(1 + seed % 300, seed)});
    valid += runGetRequest(conn) ? 1 : 0;
  }
  RecordProperty("valid_per_million", valid * 1'000'000 / probes);
  // The limit is 351 + 150 = 501: what the type byte alone would let through, and a margin of one
  // probe in 200.
  EXPECT_LT(valid, probes * 3 / 256 + probes / 200);
  EXPECT_GT(valid, 0) << "the probes do reach the header's end";
}

} // namespace
} // namespace velkaro::server
