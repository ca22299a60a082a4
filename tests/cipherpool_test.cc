#include "velkaro/cipherpool.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "velkaro/encrypt.h"
#include "velkaro/threadcontext.h"

namespace velkaro {
namespace {

using test::PatternBytes;

// Every method whose connections take their streams from the port's kept contexts.
std::vector<std::string> pooledMethods() {
  std::vector<std::string> methods;
  for (const auto &[name, info] : cipherMethod)
    if (info.evp != nullptr)
      methods.push_back(name);
  return methods;
}

// What a stream made afresh from the key and iv makes of plain.
std::vector<std::uint8_t> freshly(const std::string &method, const std::string &password,
                                  ConstBytes iv, DecOrEnc doe, ConstBytes plain) {
  const cipherInfo &info = cipherMethod.find(method)->second;
  auto stream = info.newStream(evpBytesToKey(password, info.keyLen), iv, doe);
  EXPECT_TRUE(stream) << stream.error().message();
  std::vector<std::uint8_t> out(plain.size());
  if (stream)
    (*stream)->XORKeyStream(out, plain);
  return out;
}

// A connection that encrypts plain under a fresh IV; the IV and what went on the wire.
struct Sent {
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> wire;
};
Sent encryptOn(Cipher &port, ConstBytes plain) {
  std::shared_ptr<Cipher> connection = port.Copy();
  Result<IV> iv = connection->initEncrypt();
  EXPECT_TRUE(iv) << iv.error().message();
  if (!iv)
    return {};
  Sent sent{{iv->begin(), iv->end()}, std::vector<std::uint8_t>(plain.size())};
  connection->encrypt(sent.wire, plain);
  return sent;
}

TEST(CipherPoolTest, KeptContextsEncryptAsAFreshStreamOnTheNewIV) {
  const auto plain = PatternBytes(1000, 7);
  for (const std::string &method : pooledMethods()) {
    SCOPED_TRACE(method);
    auto port = NewCipher(method, "kept");
    ASSERT_TRUE(port);
    for (int connection = 0; connection < 4; ++connection) {
      // Each connection leaves its context inside a block, at a place of its own.
      const Sent sent =
          encryptOn(**port, ConstBytes(plain).first(plain.size() - 17 * std::size_t(connection)));
      EXPECT_EQ(sent.wire, freshly(method, "kept", sent.iv, Encrypt,
                                   ConstBytes(plain).first(sent.wire.size())));
    }
    // One context went round: every connection after the first took the one before's. The
    // contexts of the method before, whose port's cipher went, are no longer kept.
    EXPECT_EQ(ThreadContext::ciphers().idle(), 1u);
  }
}

TEST(CipherPoolTest, KeepsOnlyContextsOfClosedConnectionsUpToItsBound) {
  auto port = NewCipher("aes-256-cfb", "bound");
  ASSERT_TRUE(port);
  // The first context given back of a new key lets go of those of keys that went before.
  encryptOn(**port, {});
  ASSERT_EQ(ThreadContext::ciphers().idle(), 1u);
  std::vector<std::shared_ptr<Cipher>> open;
  for (std::size_t i = 0; i < CipherPools::maxIdle + 10; ++i) {
    open.push_back((*port)->Copy());
    ASSERT_TRUE(open.back()->initEncrypt());
  }
  EXPECT_EQ(ThreadContext::ciphers().idle(), 0u);
  open.clear();
  EXPECT_EQ(ThreadContext::ciphers().idle(), CipherPools::maxIdle);
}

// A reload that changes a port's password makes its cipher anew and lets the old one go, while
// connections of the old key may still run; none of the new key's connections may get a context
// keyed with the old one, and the old key's contexts are not kept once its port's cipher went.
TEST(CipherPoolTest, APortMadeAnewNeverGetsAContextOfTheOldKey) {
  const auto plain = PatternBytes(500, 3);
  for (const std::string &method : pooledMethods()) {
    SCOPED_TRACE(method);
    auto old = NewCipher(method, "old password");
    ASSERT_TRUE(old);
    std::shared_ptr<Cipher> stillOpen = (*old)->Copy();
    ASSERT_TRUE(stillOpen->initEncrypt());
    encryptOn(**old, plain);
    ASSERT_EQ(ThreadContext::ciphers().idle(), 1u);
    old->reset();

    auto renewed = NewCipher(method, "new password");
    ASSERT_TRUE(renewed);
    for (int connection = 0; connection < 3; ++connection) {
      const Sent sent = encryptOn(**renewed, plain);
      EXPECT_EQ(sent.wire, freshly(method, "new password", sent.iv, Encrypt, plain));
    }
    EXPECT_EQ(ThreadContext::ciphers().idle(), 1u);
    // The connection of the old key closes after the reload: its context is dropped too.
    stillOpen.reset();
    EXPECT_EQ(ThreadContext::ciphers().idle(), 1u);
  }
}

// The bytes of src through the connection's stream of one direction.
void through(Cipher &connection, DecOrEnc doe, Bytes dst, ConstBytes src) {
  if (doe == Encrypt)
    connection.encrypt(dst, src);
  else
    connection.decrypt(dst, src);
}

// What a connection's stream of one direction makes of plain when it parks behind every piece,
// at places of every kind inside a block, and takes a context again: the one it gave back, one
// that another connection moved on meanwhile, or a fresh one while another holds the pool's.
std::vector<std::uint8_t> parkingBetweenPieces(Cipher &port, Cipher &connection, DecOrEnc doe,
                                               ConstBytes plain) {
  static constexpr std::size_t pieces[] = {1, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 100, 513};
  const auto elsewhere = PatternBytes(IV::maxLen, 1); // an IV, then bytes to move a stream on
  std::vector<std::uint8_t> out(plain.size());
  std::shared_ptr<Cipher> holder;
  for (std::size_t at = 0, i = 0; at < plain.size(); ++i) {
    const std::size_t n = std::min(pieces[i % std::size(pieces)], plain.size() - at);
    through(connection, doe, Bytes(out).subspan(at, n), plain.subspan(at, n));
    at += n;
    holder.reset();
    const std::size_t idle = ThreadContext::ciphers().idle();
    connection.Park();
    EXPECT_EQ(ThreadContext::ciphers().idle(), idle + 1) << "parked at " << at;
    if (i % 3 == 0)
      continue;
    holder = port.Copy();
    if (doe == Encrypt)
      EXPECT_TRUE(holder->initEncrypt());
    else
      EXPECT_FALSE(holder->initDecrypt(ConstBytes(elsewhere).first(port.ivLen())));
    std::vector<std::uint8_t> scratch(13);
    through(*holder, doe, scratch, ConstBytes(elsewhere).first(scratch.size()));
    if (i % 3 == 1)
      holder.reset(); // back to the pool inside a block of another stream
  }
  return out;
}

TEST(CipherPoolTest, ParkedStreamsGoOnAsTheStreamWouldHaveBothWays) {
  const auto plain = PatternBytes(3000, 5);
  for (const std::string &method : pooledMethods()) {
    SCOPED_TRACE(method);
    auto port = NewCipher(method, "parked");
    ASSERT_TRUE(port);
    encryptOn(**port, {}); // the key's pool is there, so each park adds one context to it
    {
      std::shared_ptr<Cipher> connection = (*port)->Copy();
      Result<IV> iv = connection->initEncrypt();
      ASSERT_TRUE(iv);
      EXPECT_EQ(parkingBetweenPieces(**port, *connection, Encrypt, plain),
                freshly(method, "parked", *iv, Encrypt, plain));
    }
    const auto iv = PatternBytes((*port)->ivLen(), 9);
    const auto wire = freshly(method, "parked", iv, Encrypt, plain);
    std::shared_ptr<Cipher> connection = (*port)->Copy();
    ASSERT_FALSE(connection->initDecrypt(iv));
    EXPECT_EQ(parkingBetweenPieces(**port, *connection, Decrypt, wire), plain);
  }
}

} // namespace
} // namespace velkaro
