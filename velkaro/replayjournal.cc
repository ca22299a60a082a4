/*
 * Appends hashes to an on-disk log in checksummed batches and replays that log into a
 * ReplayFilter. Append and Clear both go through open, which creates the file on first use, and
 * size_ is the length a failed write is cut back to. The fold walks the same layout from the first
 * byte, checks each batch before its hashes reach the filter, and stops at the first one that
 * fails. Its filter needs the same key as the one given to Append, since that key enters every
 * checksum.
 */
#include "velkaro/replayjournal.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkaro {
namespace {

// A batch: its hash count (32 bits), the hashes (64 bits each), all little-endian, then the
// keyed checksum of both.
constexpr std::size_t countSize = 4;
constexpr std::size_t checksumSize = 16;

void checksum(const ReplayFilter &filter, ConstBytes batch, std::uint8_t (&out)[checksumSize]) {
  crypto_generichash(out, checksumSize, batch.data(), batch.size(), filter.key().data(),
                     filter.key().size());
}

// Needs at least 8 bytes. The lowest byte comes first: 01 02 followed by six zeros gives 0x0201,
// or 513.
std::uint64_t readU64(ConstBytes bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

} // namespace

std::string ReplayJournalPath(const std::string &replayFile) { return replayFile + ".journal"; }

Error ReplayJournal::open() {
  if (file_)
    return {};
  // With O_APPEND each write lands at the current end, so after a truncation the next batch
  // follows on without a seek.
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0)
    return SystemError();
  file_.emplace(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return SystemError();
  // Batches already in the file count too, so cutting back a failed write leaves them in place.
  size_ = static_cast<std::uint64_t>(status.st_size);
  return {};
}

Error ReplayJournal::Append(const ReplayFilter &filter, std::span<const std::uint64_t> hashes) {
  if (hashes.empty())
    return {};
  if (Error err = open())
    return err;
  std::vector<std::uint8_t> batch;
  // Three hashes take 4 + 24 + 16 = 44 bytes.
  batch.reserve(countSize + hashes.size() * 8 + checksumSize);
  const auto count = static_cast<std::uint32_t>(hashes.size());
  for (int i = 0; i < 4; ++i)
    batch.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (std::uint64_t h : hashes)
    for (int i = 0; i < 8; ++i)
      batch.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  std::uint8_t sum[checksumSize];
  checksum(filter, batch, sum);
  batch.insert(batch.end(), sum, sum + checksumSize);

  // A write may take fewer bytes than asked, so the loop goes on from done until the whole batch
  // is out.
  for (std::size_t done = 0; done < batch.size();) {
    const ssize_t n = ::write(file_->get(), batch.data() + done, batch.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // A torn batch would hide every batch behind it from the fold.
      Error err = SystemError();
      // The error is captured before this call, which may itself change errno.
      if (::ftruncate(file_->get(), static_cast<off_t>(size_)) != 0)
        file_.reset();
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(file_->get()) != 0)
    return SystemError();
  size_ += batch.size();
  return {};
}

Error ReplayJournal::Clear() {
  if (Error err = open())
    return err;
  if (::ftruncate(file_->get(), 0) != 0 || ::fdatasync(file_->get()) != 0)
    return SystemError();
  size_ = 0;
  return {};
}

Result<std::size_t> FoldReplayJournal(ConstBytes journal, ReplayFilter &filter) {
  std::size_t folded = 0;
  std::vector<std::uint64_t> hashes;
  // at moves only past a batch that was verified, so an error names where the bad one starts. An
  // empty journal folds to 0.
  for (std::size_t at = 0, batchNumber = 1; at < journal.size(); ++batchNumber) {
    auto damaged = [&](const char *why) {
      return Error(fmt::format("batch {} at byte {} {}, {} IVs taken before it", batchNumber, at,
                               why, folded));
    };
    const ConstBytes rest = journal.subspan(at);
    if (rest.size() < countSize)
      return damaged("truncated");
    // The top byte is widened first, as shifting a value of 128 or more by 24 would not fit an
    // int.
    const std::size_t count = rest[0] | rest[1] << 8 | rest[2] << 16 | std::size_t{rest[3]} << 24;
    // No batch holds more than the filter keeps for it.
    if (count == 0 || count > 2 * filter.capacity())
      return damaged("damaged");
    const std::size_t size = countSize + count * 8;
    // Keeps the checksum and the comparison below within the journal's bytes.
    if (rest.size() < size + checksumSize)
      return damaged("truncated");
    std::uint8_t sum[checksumSize];
    checksum(filter, rest.first(size), sum);
    if (sodium_memcmp(sum, rest.data() + size, checksumSize) != 0)
      return damaged("damaged or of another filter");
    hashes.resize(count);
    for (std::size_t i = 0; i < count; ++i)
      hashes[i] = readU64(rest.subspan(countSize + i * 8, 8));
    // Order matters: a full filter forgets its oldest hashes first, so the newest must be added
    // last.
    filter.AddHashes(hashes);
    folded += count;
    at += size + checksumSize;
  }
  return folded;
}

Result<std::size_t> FoldReplayJournal(const std::string &path, ReplayFilter &filter) {
  // The saver starts a full save once the journal outgrows the file, so anything much larger
  // was not written by it.
  Result<std::string> content = ReadWholeFile(path, 4 * ReplayFileSize(filter.capacity()) + 4096);
  if (!content) {
    if (content.error().code() == std::errc::no_such_file_or_directory)
      return std::size_t{0};
    return content.error();
  }
  return FoldReplayJournal(
      ConstBytes(reinterpret_cast<const std::uint8_t *>(content->data()), content->size()), filter);
}

} // namespace velkaro
