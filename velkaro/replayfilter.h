#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// One Bloom filter generation: capacity items at a false-positive rate small enough that the two
// generations together stay under one in a million.
class BloomGeneration {
public:
  explicit BloomGeneration(std::size_t capacity);

  // The bits of an item, all in one cache line, come from its keyed 64-bit hash.
  bool Contains(std::uint64_t hash) const;
  // Asks the cache for the block of an item, which Contains and Add will read.
  void Prefetch(std::uint64_t hash) const;
  void Add(std::uint64_t hash);
  void Clear();

  std::size_t items() const { return items_; }
  std::size_t bitCount() const { return bitCount_; }
  std::vector<std::uint64_t> &words() { return words_; }
  const std::vector<std::uint64_t> &words() const { return words_; }
  void setItems(std::size_t items) { items_ = items; }

private:
  std::size_t blockOf(std::uint64_t hash) const;
  template <class Visit> bool forEachBit(std::uint64_t hash, Visit visit) const;

  std::size_t blocks_;
  std::size_t bitCount_;
  std::vector<std::uint64_t> words_;
  std::size_t items_ = 0;
};

// Every IV the server took from a client or sent to one, so that a recorded stream sent again,
// or the server's own stream reflected back, is refused. Two generations take turns ("ping-pong"):
// when the current one is full, the older one is cleared and becomes current, so the last
// capacity IVs are always remembered and at most twice as many. Safe for any thread; each call
// holds the lock once, briefly.
class ReplayFilter {
public:
  using Key = std::array<std::uint8_t, 16>;

  // A fresh random SipHash key: nobody outside can aim IVs at the same bits.
  explicit ReplayFilter(std::size_t capacity);
  ReplayFilter(std::size_t capacity, const Key &key);
  ReplayFilter(const ReplayFilter &) = delete;
  ReplayFilter &operator=(const ReplayFilter &) = delete;

  // Remembers both IVs of one connection; false when the client's was seen before. Either may be
  // empty, and then is not looked at.
  bool Remember(ConstBytes clientIV, ConstBytes serverIV);
  // Remembers each of the IVs in turn, as Remember(iv, {}) would one after the other, under one
  // lock per few dozen: fresh[i] tells whether ivs[i] was new. For the datagrams of one batch,
  // whose filter blocks are then fetched together rather than one miss after the other.
  void RememberEach(std::span<const ConstBytes> ivs, std::span<bool> fresh);
  // Whether the IV was seen before; remembers nothing.
  bool Seen(ConstBytes iv) const;
  // The IVs both generations hold now.
  std::size_t Entries() const;

  // From now on the hash of every IV remembered is also kept for TakeAdded, the newest twice
  // capacity of them at most (older ones the filter itself would have forgotten by then).
  void KeepAdded();
  // The hashes remembered since the last call, oldest first.
  std::vector<std::uint64_t> TakeAdded();
  // Remembers hashes that TakeAdded gave, in their order, as if their IVs came again.
  void AddHashes(std::span<const std::uint64_t> hashes);
  std::size_t capacity() const { return capacity_; }
  const Key &key() const { return key_; }

  // The whole filter as the replay file holds it: a header naming format and capacity, the key,
  // both generations and a checksum over all of it.
  std::vector<std::uint8_t> Serialize() const;
  // A file's contents for a filter of this capacity; an error says why it cannot be trusted
  // (truncated, corrupt, another version or capacity).
  static Result<std::unique_ptr<ReplayFilter>> Deserialize(ConstBytes file, std::size_t capacity);

private:
  std::uint64_t hash(ConstBytes iv) const;
  bool seen(std::uint64_t h) const;
  void add(std::uint64_t h);

  std::size_t capacity_;
  Key key_;
  mutable std::mutex mutex_;
  BloomGeneration generations_[2];   // guarded by mutex_
  int current_ = 0;                  // guarded by mutex_
  bool keepAdded_ = false;           // guarded by mutex_
  std::vector<std::uint64_t> added_; // guarded by mutex_
};

// The size of the file SaveReplayFile writes for a filter of this capacity.
std::size_t ReplayFileSize(std::size_t capacity);

// The filter saved at path, for a filter of this capacity. A missing file fails with the code
// std::errc::no_such_file_or_directory; a file that cannot be trusted fails with why.
Result<std::unique_ptr<ReplayFilter>> LoadReplayFile(const std::string &path, std::size_t capacity);

// Writes the filter to path atomically: a temporary file of mode 0600 beside it, synced, then
// renamed over it, so that a crash leaves the old file or the new one, never half of one.
Error SaveReplayFile(const ReplayFilter &filter, const std::string &path);

} // namespace velkaro
