// Conn over a peer that sends an arbitrary IV and ciphertext, for every method: what it reads
// must be the ciphertext decrypted under that IV, whatever the split into reads, and what it
// writes back must be this side's IV and ciphertext that a peer decrypts.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "chunked.h"
#include "velkaro/encrypt.h"
#include "velkaro/leakybuf.h"
#include "velkaro/threadcontext.h"

namespace velkaro::fuzz {
namespace {

struct Method {
  std::string name;
  std::shared_ptr<Cipher> cipher; // the port's template
};

const std::vector<Method> &methods() {
  static const std::vector<Method> all = [] {
    // A pool that holds a few idle buffers stays at that count over a connection's life.
    std::vector<Buffer> warm(4);
    for (Buffer &b : warm)
      b = ThreadContext::buffers().Get();
    for (Buffer &b : warm)
      ThreadContext::buffers().Put(std::move(b));
    std::vector<Method> made;
    for (const auto &[name, info] : cipherMethod) {
      Result<std::shared_ptr<Cipher>> cipher = NewCipher(name, "fuzz password");
      FUZZ_CHECK(cipher);
      made.push_back({name, *cipher});
    }
    return made;
  }();
  return all;
}

// Read sizes that cover one byte, a block, a relayed piece exactly and past it.
constexpr std::array<std::size_t, 8> readSizes = {1, 2, 7, 16, 255, 16383, 16384, 40000};

std::vector<std::uint8_t> decrypted(const Cipher &tmpl, ConstBytes iv, ConstBytes ciphertext) {
  std::shared_ptr<Cipher> peer = tmpl.Copy();
  if (!peer->hasDecrypter())
    FUZZ_CHECK(!peer->initDecrypt(iv));
  std::vector<std::uint8_t> plain(ciphertext.size());
  if (!plain.empty())
    peer->decrypt(plain, ciphertext);
  return plain;
}

void fuzzOne(InputReader &in) {
  const Method &method = methods()[in.Byte() % methods().size()];
  const std::size_t readSize = readSizes[in.Byte() % readSizes.size()];
  const Delivery d = Delivery::Parse(in);
  const std::size_t ivLen = method.cipher->ivLen();
  const std::size_t idleBefore = ThreadContext::buffers().idle();

  auto owned = std::make_unique<ChunkedConnection>(d);
  ChunkedConnection &wire = *owned;
  std::unique_ptr<Conn> conn = NewConn(std::move(owned), method.cipher->Copy());

  std::vector<std::uint8_t> plain;
  Error end;
  bool first = true;
  RunTask([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> b(readSize);
    for (int reads = 0; reads < 100'000; ++reads) {
      IoResult r = co_await Read(*conn, b);
      FUZZ_CHECK(r.n <= b.size());
      // A failed IV read decrypts nothing.
      FUZZ_CHECK(!(first && r.err && wire.consumed() < ivLen && r.n != 0));
      first = false;
      plain.insert(plain.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) {
        end = r.err;
        co_return;
      }
    }
    FUZZ_CHECK(false);
  });

  const std::vector<std::uint8_t> &s = d.stream;
  FUZZ_CHECK(wire.consumed() == s.size());
  if (d.reset)
    FUZZ_CHECK(end.code() == asio::error::connection_reset);
  else if (s.size() >= ivLen || s.empty())
    FUZZ_CHECK(end == errc::eof);
  else
    FUZZ_CHECK(end == errc::unexpected_eof);
  if (s.size() >= ivLen) {
    ConstBytes iv = ConstBytes(s).first(ivLen);
    FUZZ_CHECK(plain == decrypted(*method.cipher, iv, ConstBytes(s).subspan(ivLen)));
  } else {
    FUZZ_CHECK(plain.empty());
  }

  // Back the other way in two writes; the IV leaves with the first.
  const std::size_t firstPart = std::min(plain.size(), readSize);
  RunTask([&]() -> asio::awaitable<void> {
    IoResult w = co_await Write(*conn, ConstBytes(plain).first(firstPart));
    FUZZ_CHECK(!w.err && w.n == ivLen + firstPart);
    w = co_await Write(*conn, ConstBytes(plain).subspan(firstPart));
    FUZZ_CHECK(!w.err && w.n == plain.size() - firstPart);
  });
  ConstBytes wired = wire.written();
  FUZZ_CHECK(wired.size() == ivLen + plain.size());
  FUZZ_CHECK(decrypted(*method.cipher, wired.first(ivLen), wired.subspan(ivLen)) == plain);

  // The connection holds no buffer of the pool, however often it is closed.
  FUZZ_CHECK(!conn->Close());
  FUZZ_CHECK(ThreadContext::buffers().idle() == idleBefore);
  conn->Close();
  FUZZ_CHECK(ThreadContext::buffers().idle() == idleBefore);
}

} // namespace
} // namespace velkaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  velkaro::fuzz::InputReader in({data, size});
  velkaro::fuzz::fuzzOne(in);
  return 0;
}
