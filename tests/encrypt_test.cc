#include "velkaro/encrypt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cipher_hex.h"
#include "velkaro/streams.h"

namespace velkaro {
namespace {

using test::fromHex;
using test::PatternBytes;
using test::run;
using test::toHex;

std::unique_ptr<CipherStream> streamOf(StreamConstructor newStream, ConstBytes key, ConstBytes iv,
                                       DecOrEnc doe) {
  auto stream = newStream(key, iv, doe);
  EXPECT_TRUE(stream) << stream.error().message();
  return stream ? std::move(*stream) : nullptr;
}

// One known answer per method: what the password "known answer" makes of the plaintext under the
// IV 00 01 02 .. (as long as the method's IV). A wrong key length, IV length or stream constructor
// in the method table changes it. Each key is `openssl enc -<cipher> -md md5 -nosalt -P -pass
// pass:"known answer"` (aes-256-cfb's for chacha20 and salsa20, rc4's for rc4-md5), and each
// ciphertext comes from an independent tool:
// - the cfb methods and rc4: `openssl enc -<method> -K <key> -iv <iv>` (-provider legacy for des,
//   bf, cast5 and rc4);
// - rc4-md5: `openssl enc -rc4` keyed with `openssl dgst -md5` of the key followed by the IV;
// - chacha20: `openssl enc -chacha20` with the IV behind a zero 64-bit block counter;
// - salsa20: a Python transcription of the Salsa20 algorithm that gives eSTREAM set 1
//   vector 0;
// - table: Python's stable sort as in TableCipherTest.MatchesIndependentDerivation.
TEST(CipherMethodTest, EveryMethodMatchesItsKnownAnswer) {
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  struct Row {
    std::string method;
    std::size_t ivLen;
    std::string cipher;
  };
  const std::vector<Row> rows = {
      {"aes-128-cfb", 16,
       "a960805c20891221d95dc29a754070f3386166ffe13cd09e5852d6b43926ee9778bc12b6f1cf1a45705838"},
      {"aes-192-cfb", 16,
       "3886c73393969ea5ebe4f78816de4b31a29ffbf3c0bb36cf03dd9b07513c82a0299a61e6ea505d0d767940"},
      {"aes-256-cfb", 16,
       "5a48e11315de0cd7385becc8935b10f016ee489fc6aaf4190a96bd80473a3d14c3020261ff65765ee8189f"},
      {"des-cfb", 8,
       "24ca33d6fb89a4d48776c866f88ff82ac2d32f78ffdd175058a0a9a716a089dc042d7b77b5f5334bb77fa1"},
      {"bf-cfb", 8,
       "a4a4add0caecaa459c3a2766300c9d43963f35e7970af56eb971faf1bd75c3d84b41dc9764658973d59873"},
      {"cast5-cfb", 8,
       "8cbd780b4d6900925ce5a2de3623cc483f8e69c424eb925f2a3963599627c508b666c5525e3fc863e05233"},
      {"rc4", 0,
       "d9dcb3e13ee8e7a230aaa86b4a64c3f307ba5f6964e6ab3066780d9f78e683a8be6a3408f0d329bb558825"},
      {"rc4-md5", 16,
       "970de7d135c566930a639446632733a89b42b2476e528e12386703db4544ed67fe49d95ffe385e17a56d2b"},
      {"chacha20", 8,
       "8d3d6830130f5536f85702f318eac7f4d94cdf7ae57cc09c04e6466bf91eeb3d7668c1e227aa0409cf5478"},
      {"salsa20", 8,
       "f2be1a97994a8fff14bb73ba9635cd50ee8053c994ab82aa2fdcbd139efbd573fdbba9c7e973407939d86f"},
      {"table", 0,
       "d6e97c1741335b868b17182fdb10dc177ddbe2176d331f16e017db257c2f175fe97c1723b97204170adbb4"},
  };
  EXPECT_EQ(cipherMethod.size(), rows.size()) << "a method without its known answer";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.method);
    auto made = NewCipher(row.method, "known answer");
    ASSERT_TRUE(made) << made.error().message();
    // The first connection's stream is fresh; the next ones get the context the one before let
    // go, left inside a block, and must give the same bytes once keyed with the IV alone.
    for (int connection = 0; connection < 3; ++connection) {
      SCOPED_TRACE(connection);
      std::shared_ptr<Cipher> cipher = (*made)->Copy();
      ASSERT_EQ(cipher->ivLen(), row.ivLen);
      if (row.ivLen > 0) {
        std::vector<std::uint8_t> iv(row.ivLen);
        for (std::size_t i = 0; i < iv.size(); ++i)
          iv[i] = static_cast<std::uint8_t>(i);
        ASSERT_FALSE(cipher->initDecrypt(iv));
      }
      const std::vector<std::uint8_t> wire = fromHex(row.cipher);
      std::vector<std::uint8_t> decrypted(wire.size());
      cipher->decrypt(decrypted, wire);
      EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), plain);
    }
  }
}

TEST(Md5sumTest, MatchesRfc1321) {
  EXPECT_EQ(toHex(md5sum({})), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string abc = "abc";
  EXPECT_EQ(toHex(md5sum({reinterpret_cast<const std::uint8_t *>(abc.data()), abc.size()})),
            "900150983cd24fb0d6963f7d28e17f72");
}

// Expected keys from `openssl enc -<cipher> -md md5 -nosalt -P -pass pass:<password>` with a
// cipher of each key length (des-cfb, aes-128-cfb, aes-192-cfb, aes-256-cfb).
TEST(EvpBytesToKeyTest, MatchesOpenSSLCommandLine) {
  struct Case {
    std::string password;
    std::int64_t keyLen;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"foobar", 8, "3858f62230ac3c91"},
      {"foobar", 16, "3858f62230ac3c915f300c664312c63f"},
      {"foobar", 24, "3858f62230ac3c915f300c664312c63f568378529614d22d"},
      {"foobar", 32, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"},
      {"correct horse battery staple", 24, "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de685"},
      {"correct horse battery staple", 32,
       "9cc2ae8a1ba7a93da39b46fc1019c481f5eed4f36a1de6859cad92c665562831"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password + " " + std::to_string(c.keyLen));
    EXPECT_EQ(toHex(evpBytesToKey(c.password, c.keyLen)), c.key);
  }
}

// NIST SP 800-38A F.3.13 to F.3.18: CFB128 with AES-128, AES-192 and AES-256.
TEST(CfbStreamTest, AesMatchesNistVectors) {
  const auto iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const auto plain = fromHex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    std::string key;
    std::string cipher;
  };
  const std::vector<Case> cases = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a4174 67ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9 c05f9f9ca9834fa042ae8fba584b09ff"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = fromHex(c.key);
    const auto cipher = fromHex(c.cipher);
    auto enc = streamOf(newAESStream, key, iv, Encrypt);
    auto dec = streamOf(newAESStream, key, iv, Decrypt);
    // Every value other than Encrypt selects the decrypter.
    auto other = streamOf(newAESStream, key, iv, static_cast<DecOrEnc>(7));
    ASSERT_TRUE(enc && dec && other);
    EXPECT_EQ(run(*enc, plain), cipher);
    EXPECT_EQ(run(*dec, cipher), plain);
    EXPECT_EQ(run(*other, cipher), plain);
  }
}

// The first CFB block is the IV encrypted, so zeros under IV = P give the block cipher's E(P).
// DES: FIPS 81 (64-bit CFB example); Blowfish: Schneier's reference vectors (ECB and CFB64);
// CAST5: RFC 2144 B.1.
TEST(CfbStreamTest, DesBlowfishCast5MatchPublishedVectors) {
  struct Case {
    std::string name;
    StreamConstructor newStream;
    std::string key, iv, plain, cipher;
  };
  const std::vector<Case> cases = {
      {"des", newDESStream, "0123456789abcdef", "1234567890abcdef",
       "4e6f77206973207468652074696d6520666f7220616c6c20",
       "f3096249c7f46e51a69e839b1a92f78403467133898ea622"},
      {"bf ecb", newBlowFishStream, "00000000000000000000000000000000", "0000000000000000",
       "0000000000000000", "4ef997456198dd78"},
      {"bf cfb64", newBlowFishStream, "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
       "37363534333231204e6f77206973207468652074696d6520666f722000",
       "e73214a2822139caf26ecf6d2eb9e76e3da3de04d1517200519d57a6c3"},
      {"cast5", newCast5Stream, "0123456712345678234567893456789a", "0123456789abcdef",
       "0000000000000000", "238b4fe5847e44b2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = fromHex(c.key);
    const auto iv = fromHex(c.iv);
    auto enc = streamOf(c.newStream, key, iv, Encrypt);
    auto dec = streamOf(c.newStream, key, iv, Decrypt);
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(toHex(run(*enc, fromHex(c.plain))), toHex(fromHex(c.cipher)));
    EXPECT_EQ(toHex(run(*dec, fromHex(c.cipher))), toHex(fromHex(c.plain)));
  }
}

TEST(CfbStreamTest, RefusesKeysAndIVsOfTheWrongLength) {
  const std::vector<std::uint8_t> key16(16), key20(20), iv8(8), iv16(16);
  EXPECT_EQ(newAESStream(key20, iv16, Encrypt).error().message(), "aes: invalid key size 20");
  EXPECT_EQ(newAESStream(key16, iv8, Encrypt).error().message(), "aes: invalid IV size 8");
  EXPECT_EQ(newDESStream(key16, iv8, Encrypt).error().message(), "des: invalid key size 16");
  EXPECT_EQ(newCast5Stream(key16, iv16, Decrypt).error().message(), "cast5: invalid IV size 16");
}

TEST(NewCipherTest, ReportsTheFixedMessages) {
  struct Case {
    std::string method, password, message;
  };
  const std::vector<Case> cases = {
      {"aes-256-cfb", "", "empty key"},
      {"no-such-method", "", "empty key"},
      {"", "", "empty key"},
      {"no-such-method", "secret", "Unsupported encryption method: no-such-method"},
      {"AES-256-CFB", "secret", "Unsupported encryption method: AES-256-CFB"},
      {"aes-256-cfb ", "secret", "Unsupported encryption method: aes-256-cfb "},
      {"Table", "secret", "Unsupported encryption method: Table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("'" + c.method + "'");
    auto cipher = NewCipher(c.method, c.password);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().message(), c.message);
  }
}

TEST(CheckCipherMethodTest, AcceptsEveryRowAndTheEmptyNameOnly) {
  for (const auto &[name, info] : cipherMethod)
    EXPECT_FALSE(CheckCipherMethod(name)) << name;
  EXPECT_FALSE(CheckCipherMethod(""));
  EXPECT_EQ(CheckCipherMethod("Rc4").message(), "Unsupported encryption method: Rc4");
  EXPECT_EQ(CheckCipherMethod("rc4 ").message(), "Unsupported encryption method: rc4 ");
}

TEST(NewCipherTest, EmptyMethodIsTable) {
  auto empty = NewCipher("", "secret");
  auto table = NewCipher("table", "secret");
  ASSERT_TRUE(empty && table);
  const auto all = test::EveryByteValue();
  std::vector<std::uint8_t> viaEmpty(256), viaTable(256);
  (*empty)->encrypt(viaEmpty, all);
  (*table)->encrypt(viaTable, all);
  EXPECT_EQ(viaEmpty, viaTable);
  EXPECT_NE(viaEmpty, all);
  EXPECT_EQ((*empty)->ivLen(), 0u);
  EXPECT_TRUE((*empty)->hasEncrypter() && (*empty)->hasDecrypter());
}

// One connection each way: a client copy encrypts, a server copy decrypts with the client's IV.
TEST(CipherTest, EveryMethodDecryptsWhatItEncrypts) {
  const auto plain = PatternBytes(5000);
  for (const auto &[name, info] : cipherMethod) {
    SCOPED_TRACE(name);
    auto tmpl = NewCipher(name, "a password");
    ASSERT_TRUE(tmpl) << tmpl.error().message();
    auto client = (*tmpl)->Copy();
    auto server = (*tmpl)->Copy();
    ASSERT_EQ(client->ivLen(), name == "rc4" || name == "table" ? 0u : std::size_t(info.ivLen));
    if (client->ivLen() > 0) {
      EXPECT_FALSE(client->hasEncrypter() || server->hasDecrypter());
      auto iv = client->initEncrypt();
      ASSERT_TRUE(iv) << iv.error().message();
      ASSERT_EQ(iv->size(), std::size_t(info.ivLen));
      ASSERT_FALSE(server->initDecrypt(*iv));
    }
    ASSERT_TRUE(client->hasEncrypter() && server->hasDecrypter());
    std::vector<std::uint8_t> wire(plain.size()), back(plain.size());
    for (std::size_t at = 0; at < plain.size(); at += 1000) {
      client->encrypt(Bytes(wire).subspan(at, 1000), ConstBytes(plain).subspan(at, 1000));
      server->decrypt(Bytes(back).subspan(at, 1000), ConstBytes(wire).subspan(at, 1000));
    }
    EXPECT_NE(wire, plain);
    EXPECT_EQ(back, plain);
  }
}

TEST(CipherTest, EncryptsInPlace) {
  const auto plain = PatternBytes(300);
  for (const std::string method : {"aes-128-cfb", "bf-cfb", "rc4-md5", "chacha20", "salsa20"}) {
    SCOPED_TRACE(method);
    auto tmpl = NewCipher(method, "pw");
    ASSERT_TRUE(tmpl);
    auto client = (*tmpl)->Copy();
    auto server = (*tmpl)->Copy();
    auto iv = client->initEncrypt();
    ASSERT_TRUE(iv);
    ASSERT_FALSE(server->initDecrypt(*iv));
    std::vector<std::uint8_t> data = plain;
    client->encrypt(data, data);
    EXPECT_NE(data, plain);
    server->decrypt(data, data);
    EXPECT_EQ(data, plain);
  }
}

// Splitting the data into calls must not change the bytes: streams keep their place inside a block.
TEST(CipherStreamTest, PiecesGiveTheSameBytesAsOneCall) {
  const auto plain = PatternBytes(3 * 4097 + 11);
  const auto key = evpBytesToKey("pieces", 32);
  const auto iv = PatternBytes(16);
  for (const auto &[name, info] : cipherMethod) {
    auto one = NewCipher(name, "pieces");
    ASSERT_TRUE(one);
    for (const DecOrEnc doe : {Encrypt, Decrypt}) {
      for (const std::size_t piece : {1, 63, 64, 65, 4097}) {
        SCOPED_TRACE(name + " " + std::to_string(doe) + " " + std::to_string(piece));
        std::unique_ptr<CipherStream> whole, split;
        if (info.newStream != nullptr) {
          const ConstBytes k = ConstBytes(key).first(std::size_t(info.keyLen));
          const ConstBytes v = ConstBytes(iv).first(std::size_t(info.ivLen));
          whole = streamOf(info.newStream, k, v, doe);
          split = streamOf(info.newStream, k, v, doe);
          ASSERT_TRUE(whole && split);
        }
        auto a = (*one)->Copy();
        auto b = (*one)->Copy();
        auto transform = [&](std::unique_ptr<CipherStream> &stream, Cipher &cipher, Bytes dst,
                             ConstBytes src) {
          if (stream)
            stream->XORKeyStream(dst, src);
          else if (doe == Encrypt)
            cipher.encrypt(dst, src);
          else
            cipher.decrypt(dst, src);
        };
        std::vector<std::uint8_t> once(plain.size()), pieces(plain.size());
        transform(whole, *a, once, plain);
        for (std::size_t at = 0; at < plain.size(); at += piece) {
          const std::size_t n = std::min(piece, plain.size() - at);
          transform(split, *b, Bytes(pieces).subspan(at, n), ConstBytes(plain).subspan(at, n));
        }
        EXPECT_EQ(once, pieces);
      }
    }
  }
}

TEST(CipherTest, CopiesOfOneTemplateAreIndependent) {
  auto tmpl = NewCipher("aes-256-cfb", "independent");
  ASSERT_TRUE(tmpl);
  auto first = (*tmpl)->Copy();
  auto second = (*tmpl)->Copy();
  EXPECT_NE(first, second);
  auto firstIV = first->initEncrypt();
  auto secondIV = second->initEncrypt();
  ASSERT_TRUE(firstIV && secondIV);
  EXPECT_NE(*firstIV, *secondIV);
  EXPECT_FALSE((*tmpl)->hasEncrypter());

  const auto plain = PatternBytes(100);
  std::vector<std::uint8_t> out(plain.size());
  first->encrypt(out, plain);
  first->encrypt(out, plain);
  // second has not moved: its output decrypts with a fresh stream on its own IV.
  second->encrypt(out, plain);
  auto reader = (*tmpl)->Copy();
  ASSERT_FALSE(reader->initDecrypt(*secondIV));
  std::vector<std::uint8_t> back(plain.size());
  reader->decrypt(back, out);
  EXPECT_EQ(back, plain);
}

TEST(CipherTest, CopyOfTableIsTheTemplateItself) {
  auto tmpl = NewCipher("table", "shared");
  ASSERT_TRUE(tmpl);
  EXPECT_EQ((*tmpl)->Copy(), *tmpl);
  EXPECT_EQ((*tmpl)->Copy()->Copy(), *tmpl);
}

TEST(CipherTest, Rc4CopiesStartAtTheKeyedState) {
  auto tmpl = NewCipher("rc4", "rc4 port");
  ASSERT_TRUE(tmpl);
  const auto zeros = std::vector<std::uint8_t>(64);
  auto first = (*tmpl)->Copy();
  EXPECT_EQ(first->ivLen(), 0u);
  std::vector<std::uint8_t> firstOut(64), again(64), reply(64);
  first->encrypt(firstOut, zeros);
  first->encrypt(again, zeros);
  first->decrypt(reply, zeros);
  EXPECT_NE(firstOut, again);

  auto second = (*tmpl)->Copy();
  std::vector<std::uint8_t> secondEnc(64), secondDec(64);
  second->encrypt(secondEnc, zeros);
  second->decrypt(secondDec, zeros);
  EXPECT_EQ(secondEnc, firstOut);
  // Both directions start alike: a client's first reply bytes use its own first keystream bytes.
  EXPECT_EQ(secondDec, firstOut);
}

} // namespace
} // namespace velkaro
