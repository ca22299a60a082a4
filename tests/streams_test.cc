/*
 * Compares the RC4, RC4-MD5, ChaCha20 and Salsa20 streams with published vectors and with
 * keystreams computed directly by OpenSSL or libsodium. XORing zeros yields the bare keystream, so
 * most tests feed zeros and compare the output with reference bytes. A stream keeps its position
 * between calls, so a test that needs the beginning of a keystream again has to build a fresh
 * stream. The Salsa20 fixture also exposes the stream's byte counter, key and nonce, which lets
 * its tests check the position after whole, partial and empty calls.
 */
#include "velkaro/streams.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "support/cipher_hex.h"
#include "velkaro/leakybuf.h"
#include "velkaro/threadcontext.h"

namespace velkaro {
namespace {

using test::fromHex;
using test::PatternBytes;
using test::run;
using test::toHex;

// Moves the stream on by n bytes, so tests also call it and drop the result just to reach a
// position, such as 5 bytes into a block.
std::vector<std::uint8_t> keystream(CipherStream &stream, std::size_t n) {
  return run(stream, std::vector<std::uint8_t>(n));
}

// A failed construction records a test failure with the error's text and returns null, so callers
// assert on the pointer before they use it.
std::unique_ptr<CipherStream> streamOf(StreamConstructor newStream, ConstBytes key, ConstBytes iv) {
  auto stream = newStream(key, iv, Encrypt);
  EXPECT_TRUE(stream) << stream.error().message();
  return stream ? std::move(*stream) : nullptr;
}

// RFC 6229: keystream bytes at offsets 0 and 16 for a 40-bit and a 128-bit key.
TEST(Rc4Test, MatchesRfc6229) {
  struct Case {
    std::string key, first32;
  };
  const std::vector<Case> cases = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10",
       "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    auto streams = newRC4Cipher(fromHex(c.key));
    ASSERT_TRUE(streams) << streams.error().message();
    // The expected text goes through fromHex and back to drop the blank between its two 16-byte
    // groups; toHex writes none.
    EXPECT_EQ(toHex(keystream(*streams->enc, 32)), toHex(fromHex(c.first32)));
    // The decrypting stream is a duplicate of the keyed generator, not one that moved on.
    EXPECT_EQ(toHex(keystream(*streams->dec, 32)), toHex(fromHex(c.first32)));
  }
}

// MD5 then RC4, computed here straight with EVP.
std::vector<std::uint8_t> md5ThenRc4(const std::vector<std::uint8_t> &first,
                                     const std::vector<std::uint8_t> &second, std::size_t n) {
  // The order of the arguments decides the key: swapping them hashes other bytes, which the test
  // below uses as its counter-example.
  const std::vector<std::uint8_t> input = test::concat(first, second);
  // An MD5 digest is 16 bytes, which is also the default key length of EVP_rc4, so no key length
  // has to be set.
  unsigned char rc4Key[16];
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), rc4Key, nullptr, EVP_md5(), nullptr), 1);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_rc4(), rc4Key, nullptr, nullptr), 1);
  std::vector<std::uint8_t> out(n), zeros(n);
  int written = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(Rc4Md5Test, KeysRc4WithMd5OfKeyThenIV) {
  InitCrypto();
  const auto key = evpBytesToKey("rc4-md5 password", 16);
  const auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
  auto stream = streamOf(newRC4MD5Stream, key, iv);
  ASSERT_TRUE(stream);
  const auto got = keystream(*stream, 100);
  EXPECT_EQ(got, md5ThenRc4(key, iv, 100));
  // Shows that the order matters: hashing the IV before the key has to give a different keystream.
  EXPECT_NE(got, md5ThenRc4(iv, key, 100));

  // Same key with a second IV, again made for Encrypt by streamOf: the IV alone must be enough to
  // change the keystream.
  auto otherDirection = streamOf(newRC4MD5Stream, key, PatternBytes(16));
  ASSERT_TRUE(otherDirection);
  EXPECT_NE(keystream(*otherDirection, 100), got);
}

// draft-agl-tls-chacha20poly1305 section 7: ChaCha20 with a 64-bit nonce, counter from 0.
TEST(ChaCha20Test, MatchesSixtyFourBitNonceVectors) {
  struct Case {
    std::string key, nonce, stream;
  };
  // 64 hex digits make the 32-byte key. The second row swaps the last digit for 1, so its key
  // differs in the final byte alone.
  const std::string zeroKey(64, '0');
  const std::vector<Case> cases = {
      {zeroKey, "0000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {std::string(63, '0') + "1", "0000000000000000",
       "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41"
       "bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1c43fea817e9ad275ae546963"},
      {zeroKey, "0000000000000001",
       "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031"
       "e85a050278a7084527214f73efc7fa5b5277062eb7a0433e445f41e3"},
      {zeroKey, "0100000000000000",
       "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
       "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb0041b2f586b"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
       "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c1"
       "34a4547b733b46413042c9440049176905d3be59ea1c53f15916155c2be8241a"
       "38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd"
       "9a5acb1cc118be563eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c7"
       "9db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576fe064025"
       "d3ce042c566ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d7"
       "0eaf46f76dad3979e5c5360c3317166a1c894c94a371876a94df7628fe4eaaf2"
       "ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + " " + c.nonce);
    const auto expected = fromHex(c.stream);
    auto whole = streamOf(newChaCha20Stream, fromHex(c.key), fromHex(c.nonce));
    // A twin with the same key and nonce is read one byte per call, so every offset inside a block
    // and each step into the next must agree with the single long call. The 256-byte vector
    // crosses three 64-byte block boundaries this way.
    auto bytewise = streamOf(newChaCha20Stream, fromHex(c.key), fromHex(c.nonce));
    ASSERT_TRUE(whole && bytewise);
    EXPECT_EQ(toHex(keystream(*whole, expected.size())), c.stream);
    std::vector<std::uint8_t> pieces;
    for (std::size_t i = 0; i < expected.size(); ++i)
      pieces.push_back(keystream(*bytewise, 1)[0]);
    EXPECT_EQ(pieces, expected);
  }
}

// The block counter is 64 bits wide: EVP carries word 12 into word 13.
TEST(ChaCha20Test, BlockCounterCarriesIntoItsHighWord) {
  InitCrypto();
  const auto key = PatternBytes(32);
  // For ChaCha20, EVP takes a 16-byte IV: eight bytes of block counter, least significant byte
  // first, then the eight-byte nonce.
  auto blocks = [&](const std::string &counterThenNonce, std::size_t n) {
    const auto iv = fromHex(counterThenNonce);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_chacha20(), key.data(), iv.data(), nullptr), 1);
    std::vector<std::uint8_t> out(n), zeros(n);
    int written = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), static_cast<int>(n)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  };
  // The first block uses counter 0xffffffff and the second needs 0x100000000, so 128 bytes are
  // just enough to cross the carry.
  const auto acrossCarry = blocks("ffffffff00000000 0102030405060708", 128);
  // Starts directly at counter 0x100000000: low word 0, high word 1, each written least
  // significant byte first.
  const auto afterCarry = blocks("0000000001000000 0102030405060708", 64);
  // Bytes 64 to 127 are the block after the carry. If the low word wrapped without carrying, they
  // would belong to counter 0 and differ.
  EXPECT_EQ(std::vector<std::uint8_t>(acrossCarry.begin() + 64, acrossCarry.end()), afterCarry);
}

TEST(ChaCha20Test, RefusesOtherKeyAndNonceLengths) {
  // Each wrong length is paired with a valid partner, so a refusal can have one cause only; the
  // valid pair is then accepted.
  const std::vector<std::uint8_t> key32(32), key16(16), iv8(8), iv12(12);
  EXPECT_FALSE(newChaCha20Stream(key16, iv8, Encrypt));
  EXPECT_FALSE(newChaCha20Stream(key32, iv12, Encrypt));
  EXPECT_TRUE(newChaCha20Stream(key32, iv8, Encrypt));
}

// eSTREAM verified test vectors, Salsa20/20 256-bit key, set 1 vector 0: key 80 00 ... 00, IV 0.
const std::string salsaSet1Vector0Key = "80" + std::string(62, '0');
const std::string salsaSet1Vector0Stream =
    "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
    "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117";

TEST(Salsa20Test, MatchesEstreamVector) {
  auto whole =
      streamOf(newSalsa20Stream, fromHex(salsaSet1Vector0Key), fromHex("0000000000000000"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(toHex(keystream(*whole, 64)), salsaSet1Vector0Stream);
}

// The continuous keystream of (key, nonce) from block 0, straight from libsodium.
std::vector<std::uint8_t> salsaKeystream(const salsaStreamCipher &s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The result does not depend on s.counter, so the reference may be taken before or after the
  // stream has been read.
  crypto_stream_salsa20(out.data(), n, s.nonce.data(), s.key.data());
  return out;
}

class SalsaStreamTest : public ::testing::Test {
protected:
  // Tests also call this themselves to swap in a new stream at position 0. Key and nonce are the
  // same each time, so a reference computed from the earlier stream still holds.
  void SetUp() override {
    auto made = newSalsa20Stream(fromHex(salsaSet1Vector0Key), PatternBytes(8), Encrypt);
    ASSERT_TRUE(made);
    // The downcast relies on newSalsa20Stream creating a salsaStreamCipher. release gives up
    // ownership before reset takes it, so the object is deleted once.
    stream_.reset(static_cast<salsaStreamCipher *>(made->release()));
  }
  salsaStreamCipher &stream() { return *stream_; }

private:
  std::unique_ptr<salsaStreamCipher> stream_;
};

TEST_F(SalsaStreamTest, PiecesContinueTheOneKeystream) {
  // 12291 bytes are 192 blocks and 3 bytes, so the last piece is cut short for sizes 5, 63, 64 and
  // 65.
  const std::size_t total = 3 * 4097;
  const auto expected = salsaKeystream(stream(), total);
  // 63 and 65 drift across the 64-byte block boundary, 64 stays on it, and 4097 is one byte more
  // than 64 blocks.
  for (const std::size_t piece : {1, 5, 63, 64, 65, 4097}) {
    SCOPED_TRACE(piece);
    SetUp();
    std::vector<std::uint8_t> got;
    for (std::size_t at = 0; at < total; at += piece) {
      const auto part = keystream(stream(), std::min(piece, total - at));
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
    // The counter counts bytes, not blocks, so it must end at 12291 whatever the piece size.
    EXPECT_EQ(stream().counter, std::int64_t(total));
  }
}

TEST_F(SalsaStreamTest, ResumesAfterWholeAndPartBlocks) {
  const std::size_t k = 1024; // 64 KiB into the stream
  const auto expected = salsaKeystream(stream(), 64 * k + 5 + 200);
  keystream(stream(), 64 * k);
  EXPECT_EQ(stream().counter % 64, 0);
  EXPECT_EQ(keystream(stream(), 5),
            std::vector<std::uint8_t>(expected.begin() + 64 * k, expected.begin() + 64 * k + 5));
  EXPECT_EQ(stream().counter, std::int64_t(64 * k + 5));
  // Starts 5 bytes into a block: 59 bytes finish it, two whole blocks give 128 more, and the last
  // 13 come from a third.
  EXPECT_EQ(keystream(stream(), 200),
            std::vector<std::uint8_t>(expected.begin() + 64 * k + 5, expected.end()));
}

TEST_F(SalsaStreamTest, EmptyCallChangesNothing) {
  keystream(stream(), 7);
  std::vector<std::uint8_t> dst = {0xaa};
  // The stream stands inside a block and dst has room for a byte that src lacks, so a stray write
  // or a moved position would show.
  stream().XORKeyStream(dst, {});
  EXPECT_EQ(dst, std::vector<std::uint8_t>{0xaa});
  EXPECT_EQ(stream().counter, 7);
}

// A call that starts inside a block works that block's part on its own and the rest straight in
// dst; the output is the same wherever a call starts and however long it is, and no buffer is
// borrowed for it.
TEST_F(SalsaStreamTest, CallsFromInsideABlockGiveTheSameBytes) {
  struct Case {
    std::size_t before, n;
  };
  // 5 + 4091 ends exactly on a block boundary and 5 + 4092 one byte past it. 63 + 1 and 1 + 63
  // complete a single block, and 100 starts 36 bytes into the second.
  for (const Case c : {Case{5, 4091}, Case{5, 4092}, Case{64, 4096}, Case{0, 4097}, Case{63, 1},
                       Case{1, 63}, Case{1, 20000}, Case{100, 16384}}) {
    SCOPED_TRACE(std::to_string(c.before) + "+" + std::to_string(c.n));
    SetUp();
    const auto expected = salsaKeystream(stream(), c.before + c.n);
    keystream(stream(), c.before);
    // Read once the stream is in position, so the comparison covers just the call under test.
    const std::size_t idle = ThreadContext::buffers().idle();
    EXPECT_EQ(keystream(stream(), c.n),
              std::vector<std::uint8_t>(expected.begin() + c.before, expected.end()));
    EXPECT_EQ(ThreadContext::buffers().idle(), idle);
  }
}

TEST_F(SalsaStreamTest, WritesNothingPastTheBytesAskedFor) {
  const auto expected = salsaKeystream(stream(), 5 + 100 + 64);
  // The stream is not renewed between rounds, so they start at offsets 0, 5 and 105 and together
  // use up the 169 expected bytes.
  for (const std::size_t n : {5, 100, 64}) {
    // The 70 marker bytes are longer than a block, so even a whole block written too far would be
    // caught.
    std::vector<std::uint8_t> dst(n + 70, 0xee);
    // Taken before the call, because XORKeyStream moves the counter on by n.
    const std::size_t at = std::size_t(stream().counter);
    stream().XORKeyStream(dst, std::vector<std::uint8_t>(n));
    EXPECT_EQ(std::vector<std::uint8_t>(dst.begin(), dst.begin() + n),
              std::vector<std::uint8_t>(expected.begin() + at, expected.begin() + at + n));
    EXPECT_EQ(std::vector<std::uint8_t>(dst.begin() + n, dst.end()),
              std::vector<std::uint8_t>(70, 0xee));
  }
}

// In place, and with dst a few bytes past src in one buffer, aligned and inside a block.
TEST(StreamOverlapTest, OverlappingRangesGiveTheSameBytes) {
  const auto key = PatternBytes(32);
  const auto iv = PatternBytes(8);
  const auto plain = PatternBytes(300);
  for (const StreamConstructor newStream : {newSalsa20Stream, newChaCha20Stream}) {
    for (const std::size_t shift : {0, 3}) {
      for (const std::size_t before : {0, 7}) {
        SCOPED_TRACE(std::to_string(shift) + " " + std::to_string(before));
        auto reference = streamOf(newStream, key, iv);
        auto overlapping = streamOf(newStream, key, iv);
        ASSERT_TRUE(reference && overlapping);
        // Both streams advance equally, so they are at the same position when compared; 7 puts
        // that position inside a block.
        keystream(*reference, before);
        keystream(*overlapping, before);
        const auto expected = run(*reference, plain);
        std::vector<std::uint8_t> buf(plain.size() + shift);
        std::copy(plain.begin(), plain.end(), buf.begin());
        // With a shift of 3, output byte 0 lands on input byte 3, so a simple forward pass would
        // read input it had already overwritten. A shift of 0 is the in-place case.
        overlapping->XORKeyStream(Bytes(buf).subspan(shift), ConstBytes(buf).first(plain.size()));
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + shift, buf.end()), expected);
      }
    }
  }
}

TEST(Salsa20Test, UsesOnlyTheFirstEightIVBytesAndDiffersFromChaCha20) {
  const auto key = PatternBytes(32);
  const auto iv = PatternBytes(16);
  auto short8 = streamOf(newSalsa20Stream, key, ConstBytes(iv).first(8));
  auto long16 = streamOf(newSalsa20Stream, key, iv);
  auto chacha = streamOf(newChaCha20Stream, key, ConstBytes(iv).first(8));
  ASSERT_TRUE(short8 && long16 && chacha);
  const auto salsa = keystream(*short8, 128);
  EXPECT_EQ(keystream(*long16, 128), salsa);
  // Key and nonce are the same for both, so the difference must come from the algorithm.
  EXPECT_NE(keystream(*chacha, 128), salsa);
}

} // namespace
} // namespace velkaro
