#include "velkaro/cipherpool.h"

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>
#include <openssl/err.h>

namespace velkaro {
namespace {

std::atomic<std::uint64_t> lastKeyID{0};

int direction(DecOrEnc doe) { return doe == Encrypt ? 1 : 0; }

} // namespace

Result<std::shared_ptr<const ContextKey>> ContextKey::New(const evpMethod &method, ConstBytes key,
                                                          std::size_t ivLen) {
  const EVP_CIPHER *cipher = method.cipher(key.size());
  if (cipher == nullptr)
    return Error(fmt::format("{}: invalid key size {}", method.name, key.size()));
  const evpMethod::IVBuffer zeroes{};
  if (ivLen > zeroes.size())
    return Error(fmt::format("{}: invalid IV size {}", method.name, ivLen));
  // The checks of a fresh context, once per port; every later context takes the same lengths.
  evpMethod::IVBuffer evpIV{};
  auto probe = newEVPContext(cipher, method.name, key,
                             method.toEVP(ConstBytes(zeroes).first(ivLen), evpIV), true);
  if (!probe)
    return probe.error();
  return std::make_shared<const ContextKey>(method, cipher, key, ivLen);
}

ContextKey::ContextKey(const evpMethod &method, const EVP_CIPHER *cipher, ConstBytes key,
                       std::size_t ivLen)
    : method_(method), cipher_(cipher), key_(key.begin(), key.end()), ivLen_(ivLen),
      id_(lastKeyID.fetch_add(1, std::memory_order_relaxed) + 1) {}

bool ContextKey::key(EVP_CIPHER_CTX *ctx, ConstBytes iv, DecOrEnc doe, bool fresh) const {
  evpMethod::IVBuffer evpIV{};
  const ConstBytes made = method_.toEVP(iv, evpIV);
  return EVP_CipherInit_ex2(ctx, fresh ? cipher_ : nullptr, fresh ? key_.data() : nullptr,
                            made.data(), direction(doe), nullptr) == 1;
}

PooledContext &PooledContext::operator=(PooledContext &&other) noexcept {
  if (this != &other) {
    giveBack();
    ctx_ = std::move(other.ctx_);
    key_ = other.key_;
    doe_ = other.doe_;
  }
  return *this;
}

void PooledContext::giveBack() {
  if (ctx_ != nullptr)
    cipherPools().Put(*key_, doe_, std::move(ctx_));
}

Result<PooledContext> ContextKey::Context(ConstBytes iv, DecOrEnc doe) const {
  if (iv.size() != ivLen_)
    return Error(fmt::format("{}: invalid IV size {}", method_.name, iv.size()));
  evpCipherCtx ctx = cipherPools().Take(*this, doe);
  const bool fresh = ctx == nullptr;
  if (fresh)
    ctx.reset(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || !key(ctx.get(), iv, doe, fresh))
    return opensslError(method_.name);
  return PooledContext(*this, doe, std::move(ctx));
}

CipherPools::~CipherPools() {
  closing_ = true;
  entries_.clear();
  entries_.shrink_to_fit();
}

CipherPools::Entry *CipherPools::find(const ContextKey &key) {
  for (Entry &entry : entries_)
    if (entry.id == key.id())
      return &entry;
  return nullptr;
}

evpCipherCtx CipherPools::Take(const ContextKey &key, DecOrEnc doe) {
  Entry *entry = find(key);
  if (entry == nullptr || entry->retired->load(std::memory_order_relaxed))
    return nullptr;
  std::vector<evpCipherCtx> &idle = entry->idle[direction(doe)];
  if (idle.empty())
    return nullptr;
  evpCipherCtx ctx = std::move(idle.back());
  idle.pop_back();
  return ctx;
}

void CipherPools::Put(const ContextKey &key, DecOrEnc doe, evpCipherCtx ctx) {
  if (closing_)
    return;
  if (key.retired()->load(std::memory_order_relaxed)) {
    sweep();
    return;
  }
  Entry *entry = find(key);
  if (entry == nullptr) {
    // A new key is the moment to let go of the keys that went, which happens on a reload.
    sweep();
    entry = &entries_.emplace_back(Entry{key.id(), key.retired(), {}});
  }
  std::vector<evpCipherCtx> &idle = entry->idle[direction(doe)];
  if (idle.size() < maxIdle)
    idle.push_back(std::move(ctx));
}

void CipherPools::sweep() {
  std::erase_if(entries_,
                [](const Entry &entry) { return entry.retired->load(std::memory_order_relaxed); });
}

std::size_t CipherPools::idle() const {
  std::size_t n = 0;
  for (const Entry &entry : entries_)
    n += entry.idle[0].size() + entry.idle[1].size();
  return n;
}

CipherPools &cipherPools() {
  thread_local CipherPools pools;
  return pools;
}

} // namespace velkaro
