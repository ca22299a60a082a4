#include "velkaro/datagram.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/cipher_hex.h"

namespace velkaro {
namespace {

using test::ByteVec;
using test::concat;
using test::fromHex;
using test::PatternBytes;
using test::toHex;

std::shared_ptr<Cipher> portCipher(const std::string &method) {
  auto made = NewCipher(method, "known answer");
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

DatagramCipher datagramCipher(const std::string &method) {
  auto made = DatagramCipher::Make(*portCipher(method));
  EXPECT_TRUE(made) << made.error().message();
  return std::move(*made);
}

ByteVec counting(std::size_t n) {
  ByteVec bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

ByteVec text(const std::string &s) { return ByteVec(s.begin(), s.end()); }

// A datagram for 127.0.0.1:53 with "hello datagram" behind it, under the IV 00 01 .. 0f; the
// ciphertext is `openssl enc -aes-256-cfb -K <key> -iv 000102030405060708090a0b0c0d0e0f` with the
// key of `openssl enc -aes-256-cfb -md md5 -nosalt -P -pass pass:"known answer"`.
TEST(DatagramCipherTest, OpensAnAesDatagramToItsKnownPlaintext) {
  DatagramCipher cipher = datagramCipher("aes-256-cfb");
  const ByteVec plain = concat(fromHex("017f000001 0035"), text("hello datagram"));
  for (int twice = 0; twice < 2; ++twice) {
    ByteVec datagram = concat(counting(16), fromHex("0f5f843365ab50dc3617e2d5dc481fa41e58df633a"));
    Result<Bytes> opened = cipher.Open(datagram);
    ASSERT_TRUE(opened);
    EXPECT_EQ(ByteVec(opened->begin(), opened->end()), plain);
  }
}

// The substitution of the password "known answer", as the table method's known answer has it:
// no IV, and the same bytes for every datagram both ways.
TEST(DatagramCipherTest, TableDatagramsMatchTheKnownSubstitutionBothWays) {
  DatagramCipher cipher = datagramCipher("table");
  ASSERT_EQ(cipher.ivLen(), 0u);
  const ByteVec plain = text("The quick brown fox jumps over the lazy dog");
  const std::string known =
      "d6e97c1741335b868b17182fdb10dc177ddbe2176d331f16e017db257c2f175fe97c1723b97204170adbb4";
  for (int twice = 0; twice < 2; ++twice) {
    ByteVec sealed = plain;
    ASSERT_FALSE(cipher.Seal(sealed));
    EXPECT_EQ(toHex(sealed), known);
    Result<Bytes> opened = cipher.Open(sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(ByteVec(opened->begin(), opened->end()), plain);
  }
}

// What the server seals, a connection's cipher on the datagram's IV opens: the same key and
// keystream as a stream, started afresh for every datagram. The rc4 keystream of a datagram is
// that of a connection's start every time. Spare bytes behind a datagram change none of its own.
TEST(DatagramCipherTest, EveryMethodSealsWhatAConnectionCipherOpens) {
  for (const auto &[method, info] : cipherMethod) {
    DatagramCipher cipher = datagramCipher(method);
    std::shared_ptr<Cipher> port = portCipher(method);
    ASSERT_EQ(cipher.ivLen(), port->ivLen());
    ByteVec previous;
    // Sizes as plaintexts of whole and ragged 64-byte blocks, with spare room for the rest of a
    // block, too little of it, or none.
    const std::vector<std::pair<std::size_t, std::size_t>> sizeAndSpare = {
        {1, 0}, {1, 100}, {64, 0}, {71, 100}, {1400, 0}, {1400, 3}, {1407, 100}};
    for (const auto &[size, spare] : sizeAndSpare) {
      SCOPED_TRACE(method + " " + std::to_string(size) + " spare " + std::to_string(spare));
      const ByteVec plain = PatternBytes(size, size);
      ByteVec buffer = concat(ByteVec(cipher.ivLen()), plain, ByteVec(spare, 0xee));
      const Bytes datagram = Bytes(buffer).first(cipher.ivLen() + size);
      ASSERT_FALSE(cipher.Seal(datagram, spare));
      std::shared_ptr<Cipher> reader = port->Copy();
      if (cipher.ivLen() > 0) {
        ASSERT_FALSE(reader->initDecrypt(ConstBytes(datagram).first(cipher.ivLen())));
      }
      const ConstBytes sealed = ConstBytes(datagram).subspan(cipher.ivLen());
      ByteVec decrypted(sealed.size());
      reader->decrypt(decrypted, sealed);
      EXPECT_EQ(decrypted, plain);

      Result<Bytes> opened = cipher.Open(datagram, spare);
      ASSERT_TRUE(opened);
      EXPECT_EQ(ByteVec(opened->begin(), opened->end()), plain);
      if (cipher.ivLen() > 0) {
        EXPECT_NE(ByteVec(datagram.begin(), datagram.begin() + cipher.ivLen()), previous);
      }
      previous.assign(datagram.begin(), datagram.begin() + cipher.ivLen());
    }
  }
}

TEST(DatagramCipherTest, RefusesADatagramShorterThanItsIV) {
  DatagramCipher cipher = datagramCipher("chacha20");
  ByteVec datagram(7);
  EXPECT_FALSE(cipher.Open(datagram));
  ByteVec empty;
  EXPECT_TRUE(cipher.Seal(empty));
}

} // namespace
} // namespace velkaro
