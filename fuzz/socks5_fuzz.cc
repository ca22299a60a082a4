// The SOCKS5 handshake of velkaro-client over an application whose bytes, and their split into
// reads, the fuzzer chooses.
#include <algorithm>
#include <string>
#include <vector>

#include "chunked.h"
#include "velkaro-client/socks5.h"

namespace velkaro::fuzz {
namespace {

using Byte = std::uint8_t;
using Wire = std::vector<Byte>;

Wire concat(Wire a, const Wire &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Wire reply(Byte code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// What a CONNECT at offset at of s holds, told apart from the reader: the length of its address
// part, or 0 when its address type is unknown or s ends first.
std::size_t addressPartLength(const Wire &s, std::size_t at) {
  if (s.size() < at + 4)
    return 0;
  switch (s[at + 3]) {
  case 1:
    return 1 + 4 + 2;
  case 4:
    return 1 + 16 + 2;
  case 3:
    return s.size() > at + 4 ? 1 + 1 + std::size_t{s[at + 4]} + 2 : 0;
  }
  return 0;
}

void check(const Delivery &d, const ChunkedConnection &app,
           const Result<client::Socks5Request> &r) {
  const Wire &s = d.stream;
  const Wire &written = app.written();
  const bool socks5 = s.size() >= 2 && s[0] == 5;
  const std::size_t greeting = socks5 ? 2 + std::size_t{s[1]} : 0;
  const bool offered = socks5 && s.size() >= greeting &&
                       std::find(s.begin() + 2, s.begin() + static_cast<std::ptrdiff_t>(greeting),
                                 Byte{0}) != s.begin() + static_cast<std::ptrdiff_t>(greeting);
  if (r) {
    FUZZ_CHECK(offered && written == (Wire{5, 0}));
    const std::size_t addressLen = addressPartLength(s, greeting);
    // A CONNECT or a UDP ASSOCIATE, each handed on with its command.
    FUZZ_CHECK(addressLen != 0 && s[greeting] == 5 &&
               (s[greeting + 1] == 1 || s[greeting + 1] == 3));
    FUZZ_CHECK(r->command == s[greeting + 1]);
    const std::size_t requestEnd = greeting + 3 + addressLen;
    FUZZ_CHECK(r->header == Wire(s.begin() + static_cast<std::ptrdiff_t>(greeting + 3),
                                 s.begin() + static_cast<std::ptrdiff_t>(requestEnd)));
    // The payload is what the reads brought behind the request, and nothing was read beyond.
    FUZZ_CHECK(app.consumed() == requestEnd + r->payload.size());
    FUZZ_CHECK(std::equal(r->payload.begin(), r->payload.end(),
                          s.begin() + static_cast<std::ptrdiff_t>(requestEnd)));
    FUZZ_CHECK(!r->host.empty());
    return;
  }
  // A refusal is answered as RFC 1928 says, or not at all.
  const Wire selected = {5, 0};
  FUZZ_CHECK(written.empty() || written == (Wire{5, 0xff}) || written == selected ||
             written == concat(selected, reply(7)) || written == concat(selected, reply(8)));
  if (written == (Wire{5, 0xff}))
    FUZZ_CHECK(socks5 && !offered);
  if (!socks5 && s.size() >= 2)
    FUZZ_CHECK(written.empty());
}

asio::awaitable<void> handshake(const Delivery &d, ChunkedConnection &app) {
  check(d, app, co_await client::socks5Handshake(app, std::chrono::nanoseconds::zero()));
}

} // namespace
} // namespace velkaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro::fuzz;
  InputReader in(std::span(data, size));
  const Delivery d = Delivery::Parse(in);
  ChunkedConnection app(d);
  RunTask(handshake(d, app));
  return 0;
}
