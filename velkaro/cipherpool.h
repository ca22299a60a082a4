#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velkaro/cipherstream.h"
#include "velkaro/error.h"
#include "velkaro/evpstream.h"

namespace velkaro {

class ContextKey;

// A context of the pools, keyed for one direction of one connection, and given back to the pool
// of the thread that lets it go, which is the thread of its connection. The key must outlive it.
//
// A connection that sits idle may park its stream: the context goes back to the pool and only
// where the stream stands is kept, in a few bytes; the next bytes through it take a context again
// and key it to go on from there.
class PooledContext {
public:
  PooledContext() = default;
  // iv is the method's IV the context was keyed with.
  PooledContext(const ContextKey &key, DecOrEnc doe, evpCipherCtx ctx, ConstBytes iv);
  ~PooledContext() { giveBack(); }
  PooledContext(PooledContext &&other) noexcept
      : ctx_(std::move(other.ctx_)), key_(other.key_), doe_(other.doe_), iv_(other.iv_),
        done_(other.done_) {}
  PooledContext &operator=(PooledContext &&other) noexcept;

  // Whether it holds a keyed context; a parked stream holds none.
  explicit operator bool() const { return ctx_ != nullptr; }
  bool parked() const { return ctx_ == nullptr && key_ != nullptr; }
  // Keyed for a stream, parked or not.
  bool built() const { return key_ != nullptr; }
  void XORKeyStream(Bytes dst, ConstBytes src) {
    evpUpdate(ctx_.get(), dst, src);
    done_ += src.size();
  }
  // Gives the context back and keeps where the stream stands; one that EVP cannot tell its place
  // keeps its context.
  void Park();
  // Takes a context again, keyed where the stream stood. Keying a context of a key that keyed
  // one before fails only where memory ran out, which stops the process.
  void Resume();

private:
  void giveBack();

  evpCipherCtx ctx_;
  const ContextKey *key_ = nullptr;
  DecOrEnc doe_ = Decrypt;
  // The method's IV; for a feedback mode once parked, the feedback register.
  evpMethod::IVBuffer iv_{};
  std::uint64_t done_ = 0; // bytes through the stream
};

// One port's key for the contexts of its connections: the EVP cipher, the derived key and how
// the method's IV becomes EVP's, checked once when the port's cipher is made. A connection's
// stream is a context of a closed tunnel of the same key, taken from its thread's pool and keyed
// again with the new IV alone, or a fresh one when the pool has none.
class ContextKey {
public:
  // Refuses a key or IV length that the cipher does not take.
  static Result<std::shared_ptr<const ContextKey>> New(const evpMethod &method, ConstBytes key,
                                                       std::size_t ivLen);

  ContextKey(const evpMethod &method, const EVP_CIPHER *cipher, ConstBytes key, std::size_t ivLen);
  ~ContextKey() { Retire(); }
  ContextKey(const ContextKey &) = delete;
  ContextKey &operator=(const ContextKey &) = delete;

  // A context keyed with iv (of the method's IV length) for one direction.
  Result<PooledContext> Context(ConstBytes iv, DecOrEnc doe) const;
  // A context for the stream of iv, as it stands after done bytes: for a counter mode iv is the
  // method's IV, for a feedback mode the register as Park left it.
  Result<evpCipherCtx> Keyed(ConstBytes iv, std::uint64_t done, DecOrEnc doe) const;
  // Keeps in iv what a feedback mode needs to go on where ctx stands; false when EVP cannot tell.
  // A counter mode's place is its IV and the bytes done, which its owner keeps.
  bool Park(EVP_CIPHER_CTX *ctx, evpMethod::IVBuffer &iv) const;
  // The port's cipher went: the pools keep no more contexts of this key.
  void Retire() const { retired_->store(true, std::memory_order_relaxed); }

  std::uint64_t id() const { return id_; }
  std::size_t ivLen() const { return ivLen_; }
  const std::shared_ptr<std::atomic<bool>> &retired() const { return retired_; }

private:
  const evpMethod &method_;
  const EVP_CIPHER *cipher_;
  const std::vector<std::uint8_t> key_;
  const std::size_t ivLen_; // the method's; a feedback mode's block
  // Unique for the life of the process, so a pool never takes a new key for one that went
  // before it at the same address.
  const std::uint64_t id_;
  // Shared with the pools of every thread, which drop the contexts of a retired key.
  const std::shared_ptr<std::atomic<bool>> retired_ = std::make_shared<std::atomic<bool>>(false);
};

// The contexts of closed tunnels, per key and direction, for the calling thread alone: a
// connection stays on one thread, so taking one costs no lock. Only contexts given back are kept,
// at most maxIdle per key and direction.
class CipherPools {
public:
  static constexpr std::size_t maxIdle = 128;

  CipherPools() = default;
  // Contexts given back while the thread's own objects are being destroyed are dropped.
  ~CipherPools();
  CipherPools(const CipherPools &) = delete;
  CipherPools &operator=(const CipherPools &) = delete;

  // A context of key for doe, positioned anywhere; empty when none is idle.
  evpCipherCtx Take(const ContextKey &key, DecOrEnc doe);
  void Put(const ContextKey &key, DecOrEnc doe, evpCipherCtx ctx);

  // Contexts kept, of every key.
  std::size_t idle() const;

private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<std::atomic<bool>> retired;
    std::vector<evpCipherCtx> idle[2]; // by DecOrEnc
  };

  // key's entry; none when the pool has none.
  Entry *find(const ContextKey &key);
  // Drops the entries of retired keys.
  void sweep();

  std::vector<Entry> entries_;
  bool closing_ = false;
};

} // namespace velkaro
