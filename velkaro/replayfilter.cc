#include "velkaro/replayfilter.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velkaro/file.h"

namespace velkaro {
namespace {

// Every item sets its bits in one 512-bit block, a cache line: a check or an insert costs one
// miss, not one per bit. 42 bits and 17 hashes per item give a false-positive rate of 4.6e-7 per
// full generation, so an IV checked against both stays under 1e-6.
constexpr std::size_t bitsPerItem = 42;
constexpr int hashCount = 17;
constexpr std::size_t blockBits = 512;
constexpr std::size_t wordsPerBlock = blockBits / 64;

constexpr char fileMagic[8] = {'V', 'K', 'R', 'P', 'L', 'A', 'Y', '\0'};
constexpr std::uint32_t fileVersion = 1;
constexpr std::size_t checksumSize = crypto_generichash_BYTES;

void putU64(std::vector<std::uint8_t> &out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads the file front to back; every read past the end fails the whole parse.
class FileReader {
public:
  explicit FileReader(ConstBytes bytes) : bytes_(bytes) {}

  bool u64(std::uint64_t &value) {
    if (bytes_.size() - pos_ < 8)
      return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
      value |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool raw(Bytes out) {
    if (bytes_.size() - pos_ < out.size())
      return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    return true;
  }
  std::size_t left() const { return bytes_.size() - pos_; }

private:
  ConstBytes bytes_;
  std::size_t pos_ = 0;
};

ReplayFilter::Key randomKey() {
  InitCrypto();
  ReplayFilter::Key key;
  crypto_shorthash_keygen(key.data());
  return key;
}

std::size_t blockCount(std::size_t capacity) {
  return (std::max<std::size_t>(capacity, 1) * bitsPerItem + blockBits - 1) / blockBits;
}

std::size_t wordCount(std::size_t capacity) { return blockCount(capacity) * wordsPerBlock; }

} // namespace

BloomGeneration::BloomGeneration(std::size_t capacity)
    : blocks_(blockCount(capacity)), bitCount_(blocks_ * blockBits), words_(wordCount(capacity)) {}

// The high half of the keyed hash picks the block; the bits inside it are the top nine bits of
// the steps of a 64-bit linear congruential generator seeded with the whole hash. Double hashing
// would repeat bits within a block this small and lose most of its strength.
std::size_t BloomGeneration::blockOf(std::uint64_t hash) const {
  return static_cast<std::size_t>(((hash >> 32) * blocks_) >> 32);
}

template <class Visit> bool BloomGeneration::forEachBit(std::uint64_t hash, Visit visit) const {
  const std::size_t base = blockOf(hash) * blockBits;
  std::uint64_t state = hash;
  for (int i = 0; i < hashCount; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    if (!visit(base + (state >> 55)))
      return false;
  }
  return true;
}

bool BloomGeneration::Contains(std::uint64_t hash) const {
  return forEachBit(hash, [&](std::uint64_t bit) { return (words_[bit / 64] >> (bit % 64)) & 1; });
}

void BloomGeneration::Prefetch(std::uint64_t hash) const {
  __builtin_prefetch(words_.data() + blockOf(hash) * wordsPerBlock);
}

void BloomGeneration::Add(std::uint64_t hash) {
  auto &words = words_;
  forEachBit(hash, [&](std::uint64_t bit) {
    words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    return true;
  });
  ++items_;
}

void BloomGeneration::Clear() {
  std::fill(words_.begin(), words_.end(), 0);
  items_ = 0;
}

ReplayFilter::ReplayFilter(std::size_t capacity) : ReplayFilter(capacity, randomKey()) {}

ReplayFilter::ReplayFilter(std::size_t capacity, const Key &key)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      key_(key), generations_{BloomGeneration(capacity_), BloomGeneration(capacity_)} {
  InitCrypto();
}

std::uint64_t ReplayFilter::hash(ConstBytes iv) const {
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, iv.data(), iv.size(), key_.data());
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i)
    h |= std::uint64_t{out[i]} << (8 * i);
  return h;
}

bool ReplayFilter::seen(std::uint64_t h) const {
  return generations_[0].Contains(h) || generations_[1].Contains(h);
}

void ReplayFilter::add(std::uint64_t h) {
  if (generations_[current_].items() >= capacity_) {
    current_ ^= 1;
    generations_[current_].Clear();
  }
  generations_[current_].Add(h);
  if (keepAdded_) {
    // Hashes older than two generations would be forgotten again by the time they were folded.
    if (added_.size() >= 2 * capacity_)
      added_.erase(added_.begin(), added_.begin() + static_cast<std::ptrdiff_t>(capacity_));
    added_.push_back(h);
  }
}

bool ReplayFilter::Seen(ConstBytes iv) const {
  const std::uint64_t h = hash(iv);
  std::lock_guard lock(mutex_);
  return seen(h);
}

void ReplayFilter::KeepAdded() {
  std::lock_guard lock(mutex_);
  keepAdded_ = true;
}

std::vector<std::uint64_t> ReplayFilter::TakeAdded() {
  std::vector<std::uint64_t> taken;
  std::lock_guard lock(mutex_);
  taken.swap(added_);
  return taken;
}

void ReplayFilter::AddHashes(std::span<const std::uint64_t> hashes) {
  std::lock_guard lock(mutex_);
  for (std::uint64_t h : hashes)
    add(h);
}

std::size_t ReplayFilter::Entries() const {
  std::lock_guard lock(mutex_);
  return generations_[0].items() + generations_[1].items();
}

bool ReplayFilter::Remember(ConstBytes clientIV, ConstBytes serverIV) {
  // Hashed before the lock, which then covers a few dozen bit operations only.
  const std::uint64_t client = clientIV.empty() ? 0 : hash(clientIV);
  const std::uint64_t server = serverIV.empty() ? 0 : hash(serverIV);
  std::lock_guard lock(mutex_);
  if (!clientIV.empty()) {
    if (seen(client))
      return false;
    add(client);
  }
  if (!serverIV.empty())
    add(server);
  return true;
}

void ReplayFilter::RememberEach(std::span<const ConstBytes> ivs, std::span<bool> fresh) {
  constexpr std::size_t chunk = 64;
  std::array<std::uint64_t, chunk> hashes;
  for (std::size_t start = 0; start < ivs.size(); start += chunk) {
    const std::size_t n = std::min(chunk, ivs.size() - start);
    for (std::size_t i = 0; i < n; ++i)
      hashes[i] = hash(ivs[start + i]);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      generations_[0].Prefetch(hashes[i]);
      generations_[1].Prefetch(hashes[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      fresh[start + i] = !seen(hashes[i]);
      if (fresh[start + i])
        add(hashes[i]);
    }
  }
}

// Little-endian throughout: magic, version, capacity, bits per generation, current generation,
// the item count of each, the key, the words of both generations, then a BLAKE2b checksum of
// everything before it.
std::vector<std::uint8_t> ReplayFilter::Serialize() const {
  // A copy under the lock, so that connections wait for a memory copy only, not the encoding.
  int current;
  std::size_t items[2];
  std::vector<std::uint64_t> words[2];
  {
    std::lock_guard lock(mutex_);
    current = current_;
    for (int g = 0; g < 2; ++g) {
      items[g] = generations_[g].items();
      words[g] = generations_[g].words();
    }
  }
  std::vector<std::uint8_t> out(fileMagic, fileMagic + sizeof fileMagic);
  out.reserve(out.size() + 6 * 8 + key_.size() + 2 * words[0].size() * 8 + checksumSize);
  putU64(out, fileVersion);
  putU64(out, capacity_);
  putU64(out, generations_[0].bitCount());
  putU64(out, static_cast<std::uint64_t>(current));
  putU64(out, items[0]);
  putU64(out, items[1]);
  out.insert(out.end(), key_.begin(), key_.end());
  for (const std::vector<std::uint64_t> &generation : words)
    for (std::uint64_t word : generation)
      putU64(out, word);
  std::uint8_t checksum[checksumSize];
  crypto_generichash(checksum, sizeof checksum, out.data(), out.size(), nullptr, 0);
  out.insert(out.end(), checksum, checksum + sizeof checksum);
  return out;
}

Result<std::unique_ptr<ReplayFilter>> ReplayFilter::Deserialize(ConstBytes file,
                                                                std::size_t capacity) {
  InitCrypto();
  capacity = std::max<std::size_t>(capacity, 1);
  const std::size_t words = wordCount(capacity);
  if (file.size() < sizeof fileMagic + checksumSize ||
      std::memcmp(file.data(), fileMagic, sizeof fileMagic) != 0)
    return Error(std::string("not a replay file"));

  FileReader reader(file.subspan(sizeof fileMagic));
  std::uint64_t version = 0, savedCapacity = 0, bits = 0, current = 0, items[2] = {0, 0};
  if (!reader.u64(version))
    return Error(std::string("truncated"));
  if (version != fileVersion)
    return Error(fmt::format("version {} is not {}", version, fileVersion));
  if (!reader.u64(savedCapacity) || !reader.u64(bits))
    return Error(std::string("truncated"));
  if (savedCapacity != capacity || bits != words * 64)
    return Error(fmt::format("made for a capacity of {}, not {}", savedCapacity, capacity));
  Key key;
  if (!reader.u64(current) || !reader.u64(items[0]) || !reader.u64(items[1]) || !reader.raw(key))
    return Error(std::string("truncated"));
  if (reader.left() != 2 * words * 8 + checksumSize)
    return Error(std::string("truncated"));

  const ConstBytes body = file.first(file.size() - checksumSize);
  std::uint8_t checksum[checksumSize];
  crypto_generichash(checksum, sizeof checksum, body.data(), body.size(), nullptr, 0);
  if (sodium_memcmp(checksum, file.data() + body.size(), checksumSize) != 0)
    return Error(std::string("checksum mismatch"));
  if (current > 1 || items[0] > capacity || items[1] > capacity)
    return Error(std::string("inconsistent header"));

  auto filter = std::make_unique<ReplayFilter>(capacity, key);
  filter->current_ = static_cast<int>(current);
  for (int g = 0; g < 2; ++g) {
    BloomGeneration &generation = filter->generations_[g];
    for (std::uint64_t &word : generation.words())
      reader.u64(word);
    generation.setItems(static_cast<std::size_t>(items[g]));
  }
  return filter;
}

std::size_t ReplayFileSize(std::size_t capacity) {
  return sizeof fileMagic + 6 * 8 + sizeof(ReplayFilter::Key) + 2 * wordCount(capacity) * 8 +
         checksumSize;
}

Result<std::unique_ptr<ReplayFilter>> LoadReplayFile(const std::string &path,
                                                     std::size_t capacity) {
  // Nothing beyond the size a filter of this capacity saves to is ever read.
  Result<std::string> content = ReadWholeFile(path, ReplayFileSize(capacity));
  if (!content)
    return content.error();
  return ReplayFilter::Deserialize(
      ConstBytes(reinterpret_cast<const std::uint8_t *>(content->data()), content->size()),
      capacity);
}

Error SaveReplayFile(const ReplayFilter &filter, const std::string &path) {
  const std::vector<std::uint8_t> bytes = filter.Serialize();
  std::string temporary = path + ".XXXXXX";
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC)); // made with mode 0600
  if (file.get() < 0)
    return SystemError();
  auto fail = [&] {
    Error err = SystemError();
    ::unlink(temporary.c_str());
    return err;
  };
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0)
    return fail();
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    return fail();
  // The rename itself lasts once the directory is on disk too.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

} // namespace velkaro
