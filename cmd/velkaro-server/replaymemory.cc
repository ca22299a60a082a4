#include "velkaro-server/replaymemory.h"

#include <chrono>
#include <system_error>

#include "velkaro/log.h"

namespace velkaro::server {
namespace {

constexpr std::chrono::seconds saveInterval{60};
constexpr std::chrono::seconds journalInterval{1};

} // namespace

ReplayMemory::~ReplayMemory() {
  {
    std::lock_guard lock(saveMutex_);
    stopped_ = true;
  }
  stopSaving_.notify_all();
  if (saver_.joinable())
    saver_.join();
}

void ReplayMemory::Start(const Config &settings) {
  if (!settings.ReplayFilterEnabled)
    return;
  const auto capacity = static_cast<std::size_t>(settings.ReplayCapacity);
  file_ = settings.ReplayFile;
  if (file_.empty()) {
    filter_ = std::make_shared<ReplayFilter>(capacity);
    return;
  }
  Result<std::unique_ptr<ReplayFilter>> loaded = LoadReplayFile(file_, capacity);
  if (loaded) {
    filter_ = std::move(*loaded);
  } else {
    if (loaded.error().code() != std::errc::no_such_file_or_directory)
      log::Errorf("error loading replay file {}: {}; starting with an empty filter\n", file_,
                  loaded.error());
    filter_ = std::make_shared<ReplayFilter>(capacity);
  }
  // A journal written for another filter fails its checksums, so one beside a file that did
  // not load is refused like a damaged one.
  const std::string journal = ReplayJournalPath(file_);
  if (Result<std::size_t> folded = FoldReplayJournal(journal, *filter_); !folded)
    log::Errorf("error loading replay journal {}: {}\n", journal, folded.error());
  journal_.emplace(journal);
  filter_->KeepAdded();
}

void ReplayMemory::save() {
  // Taken before the copy that is saved, so that every hash taken is in it; those remembered
  // meanwhile stay for the journal.
  filter_->TakeAdded();
  if (Error err = SaveReplayFile(*filter_, file_)) {
    log::Errorf("error saving replay file {}: {}\n", file_, err);
    return;
  }
  if (Error err = journal_->Clear())
    log::Errorf("error writing replay journal {}: {}\n", ReplayJournalPath(file_), err);
}

void ReplayMemory::appendJournal() {
  const std::vector<std::uint64_t> added = filter_->TakeAdded();
  if (Error err = journal_->Append(*filter_, added))
    log::Errorf("error writing replay journal {}: {}\n", ReplayJournalPath(file_), err);
}

void ReplayMemory::StartSaving() {
  if (filter_ == nullptr || file_.empty())
    return;
  saver_ = std::thread([this] {
    std::unique_lock lock(saveMutex_);
    // A fresh save first: the journal folded in goes into the file, and the journal then starts
    // empty, behind nothing damaged that would hide it.
    save();
    auto nextSave = std::chrono::steady_clock::now() + saveInterval;
    while (!stopSaving_.wait_for(lock, journalInterval, [this] { return stopped_; })) {
      // Past the size of the file, a full save is the smaller write.
      if (std::chrono::steady_clock::now() >= nextSave ||
          journal_->size() > ReplayFileSize(filter_->capacity())) {
        save();
        nextSave = std::chrono::steady_clock::now() + saveInterval;
      } else {
        appendJournal();
      }
    }
  });
}

void ReplayMemory::SaveAtStop() {
  if (filter_ == nullptr || file_.empty())
    return;
  std::lock_guard lock(saveMutex_);
  if (stopped_)
    return;
  save();
  stopped_ = true;
  stopSaving_.notify_all();
}

} // namespace velkaro::server
