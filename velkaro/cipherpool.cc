/*
 * Hands out keyed cipher contexts and recycles them per thread. ContextKey::Context goes through
 * Keyed, which takes an idle context from the thread's CipherPools or makes one, and wraps the
 * result in a PooledContext that gives it back when dropped, replaced or parked. Resume goes
 * through Keyed again with the byte count kept so far. The pools match contexts by key id and
 * direction, and a retired flag shared with the key stops reuse once the key goes.
 */
#include "velkaro/cipherpool.h"
#include "velkaro/threadcontext.h"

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
  // The call to first(ivLen) below needs ivLen to fit the buffer, so this test has to precede it.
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

PooledContext::PooledContext(const ContextKey &key, DecOrEnc doe, evpCipherCtx ctx, ConstBytes iv)
    : ctx_(std::move(ctx)), key_(&key), doe_(doe) {
  std::copy_n(iv.begin(), std::min(iv.size(), iv_.size()), iv_.begin());
}

PooledContext &PooledContext::operator=(PooledContext &&other) noexcept {
  if (this != &other) {
    // The context held so far goes back under the old key_ and doe_, so this must come before they
    // are overwritten.
    giveBack();
    ctx_ = std::move(other.ctx_);
    key_ = other.key_;
    doe_ = other.doe_;
    iv_ = other.iv_;
    done_ = other.done_;
  }
  return *this;
}

void PooledContext::giveBack() {
  // The move leaves ctx_ null, so a second call does nothing.
  if (ctx_ != nullptr)
    ThreadContext::ciphers().Put(*key_, doe_, std::move(ctx_));
}

void PooledContext::Park() {
  // The key saves the register into iv_ first; only if that worked may the context go, since its
  // next user will overwrite its state.
  if (ctx_ != nullptr && key_->Park(ctx_.get(), iv_))
    giveBack();
}

void PooledContext::Resume() {
  Result<evpCipherCtx> ctx = key_->Keyed(ConstBytes(iv_).first(key_->ivLen()), done_, doe_);
  if (!ctx)
    cryptoFailure(ctx.error().message());
  ctx_ = std::move(*ctx);
}

Result<PooledContext> ContextKey::Context(ConstBytes iv, DecOrEnc doe) const {
  if (iv.size() != ivLen_)
    return Error(fmt::format("{}: invalid IV size {}", method_.name, iv.size()));
  Result<evpCipherCtx> ctx = Keyed(iv, 0, doe);
  if (!ctx)
    return ctx.error();
  return PooledContext(*this, doe, std::move(*ctx), iv);
}

Result<evpCipherCtx> ContextKey::Keyed(ConstBytes iv, std::uint64_t done, DecOrEnc doe) const {
  evpCipherCtx ctx = ThreadContext::ciphers().Take(*this, doe);
  const bool fresh = ctx == nullptr;
  if (fresh)
    ctx.reset(EVP_CIPHER_CTX_new());
  if (ctx == nullptr)
    return opensslError(method_.name);
  // With 64-byte blocks and 150 bytes done, a counter mode starts at block 150 / 64 = 2 and then
  // has 150 % 64 = 22 bytes to skip.
  const std::size_t block = method_.evpIV != nullptr ? method_.keystreamBlock : ivLen_;
  evpMethod::IVBuffer evpIV{};
  const ConstBytes made = method_.evpIV != nullptr ? method_.evpIV(iv, done / block, evpIV) : iv;
  // A pooled context already holds the cipher and this key for this direction, so passing null for
  // both sets the IV alone and spares the key setup.
  if (EVP_CipherInit_ex2(ctx.get(), fresh ? cipher_ : nullptr, fresh ? key_.data() : nullptr,
                         made.data(), direction(doe), nullptr) != 1)
    return opensslError(method_.name);
  const std::size_t into = done == 0 ? 0 : static_cast<std::size_t>(done % block);
  if (into == 0)
    return ctx;
  if (method_.evpIV == nullptr) {
    // The register holds the block's bytes so far and the keystream of the rest.
    if (EVP_CIPHER_CTX_set_num(ctx.get(), static_cast<int>(into)) != 1)
      return opensslError(method_.name);
  } else {
    // Running zeroes through the context discards the keystream that the earlier bytes of this
    // block used up.
    std::array<std::uint8_t, evpMethod::maxKeystreamBlock> passed{};
    evpUpdate(ctx.get(), Bytes(passed).first(into), ConstBytes(passed).first(into));
  }
  return ctx;
}

bool ContextKey::Park(EVP_CIPHER_CTX *ctx, evpMethod::IVBuffer &iv) const {
  if (method_.evpIV != nullptr)
    return true;
  // EVP's own copy of the register, as the stream moved it.
  return EVP_CIPHER_CTX_get_updated_iv(ctx, iv.data(), ivLen_) == 1;
}

CipherPools::~CipherPools() {
  // Set before the entries go, so that a Put arriving during their destruction leaves the vector
  // alone.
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
  // A retired entry can still be here until the next sweep.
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
  // This call owns ctx, so returning without storing it frees it.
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
  // Past maxIdle the context is freed on return instead of stored.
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

} // namespace velkaro
