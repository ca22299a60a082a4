/*
 * Checks the table cipher, which replaces each byte by its entry in a 256-byte table. One test
 * goes through NewCipher with a password and compares against a table derived elsewhere; the
 * others call newTableCipher or fill a tableCipher directly, to check that the tables invert each
 * other, which key bytes matter and that the substitution keeps no position.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cipher_hex.h"
#include "velkaro/encrypt.h"
#include "velkaro/streams.h"

namespace velkaro {
namespace {

using test::EveryByteValue;
using test::fromHex;
using test::toHex;

std::vector<std::uint8_t> tableOf(const tableCipher &t) { return {t.table.begin(), t.table.end()}; }

// Derived independently: Python's stable sorted() with key a % (x + i) for i = 1 .. 1023, where a
// is the first 8 bytes of MD5("foobar") read little-endian.
TEST(TableCipherTest, MatchesIndependentDerivation) {
  // Encrypting the byte values in order reads the whole table out: 0x00 becomes 0xcd, 0x01 becomes
  // 0x10.
  const std::string expected = "cd101ff42ee561ed1a2555e3eb0124e9f89d1cb0c6311460022138b3299869dd"
                               "5afa959763423b463fb2da9f5ec886b7595fe0af336c050eb9c22f92a36ed5ce"
                               "d352d0d97a76f6ef8b6656df3581cf6a9bc77ed73089ac9a748ff193adf20c79"
                               "c3ae4fb843184bb42027c1901b4054ee00d1372b3d625c1e94e79e5865a24cdc"
                               "226dcc122a848c91a1ecb606268067f00ffc28327c3a49ca1d855dcb0a72232d"
                               "1707c5fde14145195048887b08b10339348a754409d2ff6bfee483aa96db3c82"
                               "0bf5d49c7ff35ba45399570d64ab11716f68152c16bca75136778edea0d8bf13"
                               "d64aba0447bd3e4dc4a8fb4e8778b5f9c9e8e27073e68d7da9eac0bebba5a6f7";
  auto cipher = NewCipher("table", "foobar");
  ASSERT_TRUE(cipher);
  std::vector<std::uint8_t> encrypted(256);
  (*cipher)->encrypt(encrypted, EveryByteValue());
  EXPECT_EQ(toHex(encrypted), expected);
  std::vector<std::uint8_t> decrypted(256);
  (*cipher)->decrypt(decrypted, encrypted);
  EXPECT_EQ(decrypted, EveryByteValue());
}

TEST(TableCipherTest, DecryptTableInvertsAPermutation) {
  for (const std::string password : {"secret", "a much longer password than sixteen bytes"}) {
    SCOPED_TRACE(password);
    const tablePair tables = newTableCipher(
        md5sum({reinterpret_cast<const std::uint8_t *>(password.data()), password.size()}));
    // Marks each output value met; 256 marks after 256 inputs mean that no two inputs share an
    // output.
    std::array<bool, 256> seen{};
    for (int b = 0; b < 256; ++b) {
      seen[tables.enc.table[b]] = true;
      EXPECT_EQ(tables.dec.table[tables.enc.table[b]], b);
      EXPECT_EQ(tables.enc.table[tables.dec.table[b]], b);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    // The identity table would pass the checks above as well, so it is ruled out here.
    EXPECT_NE(tableOf(tables.enc), EveryByteValue());
  }
}

TEST(TableCipherTest, OnlyTheFirstEightKeyBytesCount) {
  // With eight zero bytes in front, a is 0 and so is every sort key a % (x + i); a stable sort
  // then leaves the identity table, although the second half of the key is not zero.
  const tablePair zero = newTableCipher(fromHex("0000000000000000 0123456789abcdef"));
  EXPECT_EQ(tableOf(zero.enc), EveryByteValue());
  EXPECT_EQ(tableOf(zero.dec), EveryByteValue());

  const tablePair one = newTableCipher(fromHex("0102030405060708 0000000000000000"));
  const tablePair other = newTableCipher(fromHex("0102030405060708 ffffffffffffffff"));
  EXPECT_EQ(tableOf(one.enc), tableOf(other.enc));
  EXPECT_NE(tableOf(one.enc), EveryByteValue());
}

TEST(TableCipherTest, SubstitutesInPlaceAndInPieces) {
  tableCipher enc;
  // 167 is odd, so b * 167 + 13 modulo 256 takes each value once: 0 gives 13, 1 gives 180, 2 gives
  // 347 - 256 = 91.
  for (int b = 0; b < 256; ++b)
    enc.table[b] = static_cast<std::uint8_t>(b * 167 + 13);
  const auto plain = test::PatternBytes(300);
  std::vector<std::uint8_t> once(plain.size());
  enc.XORKeyStream(once, plain);
  std::vector<std::uint8_t> inPlace = plain;
  // Source and destination are the same span here. 300 bytes in steps of 7 make 42 full pieces and
  // a last one of 6, which the min provides for.
  for (std::size_t at = 0; at < inPlace.size(); at += 7) {
    const Bytes piece = Bytes(inPlace).subspan(at, std::min<std::size_t>(7, inPlace.size() - at));
    enc.XORKeyStream(piece, piece);
  }
  EXPECT_EQ(inPlace, once);
  for (std::size_t j = 0; j < plain.size(); ++j)
    EXPECT_EQ(once[j], enc.table[plain[j]]);
}

} // namespace
} // namespace velkaro
