/*
 * Turns a method name and a password into a port's keyed template, and the template into the
 * cipher of each connection. NewCipher looks the method up, derives the key once and prepares what
 * the method needs: a shared ContextKey, a pair of tables or a pair of RC4 generators. Copy then
 * gives a connection its own state, or the template itself for table. Where the method takes an
 * IV, the copy has no streams yet, so initEncrypt or initDecrypt has to run before bytes pass in
 * that direction.
 */
#include "velkaro/encrypt.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/provider.h>
#include <sodium.h>

#include "velkaro/cipherpool.h"
#include "velkaro/evpstream.h"
#include "velkaro/randombatch.h"
#include "velkaro/streams.h"

namespace velkaro {

const Error errEmptyPassword("empty key");

// A row with an evp method gets its streams from the ContextKey, which initStream tries before
// newStream; rc4-md5 and salsa20 have no such method and build a stream from key and IV each time.
const std::map<std::string, cipherInfo, std::less<>> cipherMethod = {
    {"rc4", {16, 0, nullptr}},
    {"table", {16, 0, nullptr}},
    {"aes-128-cfb", {16, 16, newAESStream, &aesMethod}},
    {"aes-192-cfb", {24, 16, newAESStream, &aesMethod}},
    {"aes-256-cfb", {32, 16, newAESStream, &aesMethod}},
    {"des-cfb", {8, 8, newDESStream, &desMethod}},
    {"bf-cfb", {16, 8, newBlowFishStream, &blowfishMethod}},
    {"cast5-cfb", {16, 8, newCast5Stream, &cast5Method}},
    {"rc4-md5", {16, 16, newRC4MD5Stream}},
    {"chacha20", {32, 8, newChaCha20Stream, &chacha20Method}},
    {"salsa20", {32, 8, newSalsa20Stream}},
};

namespace {

Error unsupportedMethod(std::string_view method) {
  return Error(fmt::format("Unsupported encryption method: {}", method));
}

} // namespace

// The work sits in the initialiser of a local static, so it runs once even when several threads
// make the first call together.
void InitCrypto() {
  struct libraries {
    OSSL_PROVIDER *legacy;
    OSSL_PROVIDER *defaults;
  };
  // Loading one provider by hand turns off the implicit default, so both are loaded. A failure
  // shows later as the keying error of the ciphers that need the provider. The handles are kept
  // for the life of the process, which keeps the providers loaded; marked used, so that the
  // optimiser keeps them and a leak checker sees them held.
  [[maybe_unused, gnu::used]] static const libraries loaded = [] {
    const libraries providers{OSSL_PROVIDER_load(nullptr, "legacy"),
                              OSSL_PROVIDER_load(nullptr, "default")};
    // Only its choice of the fastest Salsa20 code is needed, and the portable code serves when
    // that fails.
    [[maybe_unused]] const int sodiumStatus = sodium_init();
    return providers;
  }();
}

std::vector<std::uint8_t> md5sum(ConstBytes d) {
  InitCrypto();
  std::vector<std::uint8_t> digest(16);
  if (EVP_Digest(d.data(), d.size(), digest.data(), nullptr, EVP_md5(), nullptr) != 1)
    cryptoFailure("md5");
  return digest;
}

// Chains MD5 digests: the first is of the password, each later one of the digest before it
// followed by the password. A keyLen of 24 gives cnt = 23 / 16 + 1 = 2, so 32 bytes are made and
// the last 8 cut off.
std::vector<std::uint8_t> evpBytesToKey(std::string_view password, std::int64_t keyLen) {
  const ConstBytes pass(reinterpret_cast<const std::uint8_t *>(password.data()), password.size());
  const std::int64_t cnt = (keyLen - 1) / 16 + 1;
  std::vector<std::uint8_t> m = md5sum(pass);
  m.reserve(static_cast<std::size_t>(cnt) * 16);
  std::vector<std::uint8_t> previousThenPassword(16 + pass.size());
  std::copy(pass.begin(), pass.end(), previousThenPassword.begin() + 16);
  for (std::int64_t i = 2; i <= cnt; ++i) {
    // Only the first 16 bytes change from round to round; the password stays in place behind them.
    std::copy(m.end() - 16, m.end(), previousThenPassword.begin());
    const std::vector<std::uint8_t> d = md5sum(previousThenPassword);
    m.insert(m.end(), d.begin(), d.end());
  }
  m.resize(static_cast<std::size_t>(keyLen));
  return m;
}

Error CheckCipherMethod(std::string_view method) {
  // NewCipher reads an empty name the same way, and the two must agree for this check to accept
  // what can be built.
  if (method.empty())
    method = "table";
  if (!cipherMethod.contains(method))
    return unsupportedMethod(method);
  return {};
}

std::string KnownMethodsLine() {
  std::string line = "the methods are:";
  for (const auto &[name, info] : cipherMethod)
    line += " " + name;
  return line;
}

Result<std::shared_ptr<Cipher>> NewCipher(std::string_view method, std::string_view password) {
  if (password.empty())
    return errEmptyPassword;
  if (method.empty())
    method = "table";
  const auto row = cipherMethod.find(method);
  if (row == cipherMethod.end())
    return unsupportedMethod(method);
  InitCrypto();

  auto cipher = std::make_shared<Cipher>();
  // Copies leave this false, so that a closing connection does not retire the contexts its port
  // still uses.
  cipher->isTemplate = true;
  cipher->key = std::make_shared<const std::vector<std::uint8_t>>(
      evpBytesToKey(password, row->second.keyLen));
  // Points into the constant map, whose rows stay where they are, so every copy can hold the same
  // pointer.
  cipher->info = &row->second;
  if (row->second.evp != nullptr) {
    auto contexts = ContextKey::New(*row->second.evp, *cipher->key,
                                    static_cast<std::size_t>(row->second.ivLen));
    if (!contexts)
      return contexts.error();
    cipher->contexts = std::move(*contexts);
  } else if (row->first == "table") {
    tablePair tables = newTableCipher(*cipher->key);
    cipher->enc = std::make_unique<tableCipher>(std::move(tables.enc));
    cipher->dec = std::make_unique<tableCipher>(std::move(tables.dec));
  } else if (row->first == "rc4") {
    auto streams = newRC4Cipher(*cipher->key);
    if (!streams)
      return streams.error();
    cipher->enc = std::move(streams->enc);
    cipher->dec = std::move(streams->dec);
  }
  return cipher;
}

Cipher::~Cipher() {
  if (isTemplate && contexts != nullptr)
    contexts->Retire();
}

Error Cipher::initStream(ConstBytes iv, DecOrEnc doe) {
  // An rc4 copy has no info and the table row has no constructor, so both are refused here.
  if (info == nullptr || info->newStream == nullptr)
    return Error("cipher method takes no IV");
  if (contexts != nullptr) {
    Result<PooledContext> ctx = contexts->Context(iv, doe);
    if (!ctx)
      return ctx.error();
    (doe == Encrypt ? pooledEnc : pooledDec) = std::move(*ctx);
    return {};
  }
  auto stream = info->newStream(*key, iv, doe);
  if (!stream)
    return stream.error();
  (doe == Encrypt ? enc : dec) = std::move(*stream);
  return {};
}

// The IV is handed out only after the stream is keyed on it, so a failure leaves the caller no IV
// to send.
Result<IV> Cipher::initEncrypt() {
  IV iv(ivLen());
  if (Error err = randomBatch().Fill(std::span(iv.data(), iv.size())))
    return err;
  if (Error err = initStream(iv, Encrypt))
    return err;
  return iv;
}

Error Cipher::initDecrypt(ConstBytes iv) { return initStream(iv, Decrypt); }

std::shared_ptr<Cipher> Cipher::Copy() const {
  if (const auto *rc4 = dynamic_cast<const rc4Stream *>(enc.get())) {
    // The template's own generators never run, so both copies start at the keyed state.
    auto copy = std::make_shared<Cipher>();
    copy->enc = rc4->Clone();
    copy->dec = rc4->Clone();
    return copy;
  }
  // Connections share the template, which must be owned by a shared_ptr for shared_from_this to
  // work. In a template whose method takes an IV, enc is null, both casts give null and control
  // goes on below.
  if (dynamic_cast<const tableCipher *>(enc.get()) != nullptr)
    return std::const_pointer_cast<Cipher>(shared_from_this());
  auto copy = std::make_shared<Cipher>();
  copy->contexts = contexts;
  copy->key = key;
  copy->info = info;
  return copy;
}

} // namespace velkaro
