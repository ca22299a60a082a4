#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velkaro/error.h"
#include "velkaro/file.h"
#include "velkaro/replayfilter.h"

namespace velkaro {

// What a replay filter remembered since its file was last saved, appended a batch at a time,
// so that a crash loses only the batch not yet written. Each batch carries a BLAKE2b checksum
// keyed with the filter's own key: a torn write, a flipped bit or the journal of another filter
// is told apart from a batch of this one.
class ReplayJournal {
public:
  explicit ReplayJournal(std::string path) : path_(std::move(path)) {}

  // Writes hashes behind what is there and syncs them.
  Error Append(const ReplayFilter &filter, std::span<const std::uint64_t> hashes);
  // Empties the journal, once what it held is in the file.
  Error Clear();
  // The bytes written since the last Clear.
  std::uint64_t size() const { return size_; }

private:
  Error open();

  std::string path_;
  std::optional<FileDescriptor> file_; // opened at the first Append or Clear
  std::uint64_t size_ = 0;
};

// The journal kept beside the replay file at path.
std::string ReplayJournalPath(const std::string &replayFile);

// Remembers in filter the batches of the journal at path, in order, and gives how many hashes.
// A missing journal holds none. A batch that cannot be trusted ends the fold with why; the
// batches before it are in the filter by then.
Result<std::size_t> FoldReplayJournal(const std::string &path, ReplayFilter &filter);
// The same over a journal's bytes.
Result<std::size_t> FoldReplayJournal(ConstBytes journal, ReplayFilter &filter);

} // namespace velkaro
