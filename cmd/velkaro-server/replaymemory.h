#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velkaro-server/sharedreplay.h"
#include "velkaro/config.h"
#include "velkaro/replayfilter.h"
#include "velkaro/replayjournal.h"

namespace velkaro::server {

// The process's replay filter, and the file that keeps it over restarts with the journal of what
// it remembered since that file was saved.
class ReplayMemory {
public:
  ReplayMemory() = default;
  ReplayMemory(const ReplayMemory &) = delete;
  ReplayMemory &operator=(const ReplayMemory &) = delete;
  // Ends the periodic saving; the last save is SaveAtStop's.
  ~ReplayMemory();

  // Makes the filter when settings ask for one, from the replay file when that holds a filter of
  // the same capacity, with its journal folded in. A file or journal that cannot be trusted is
  // logged and replaced at the next save; it never keeps the server from starting. Called once,
  // before any connection.
  void Start(const Config &settings);
  // None when the filter is off.
  const std::shared_ptr<ReplayFilter> &filter() const { return filter_; }
  // The memory shared with the fleet behind the filter; started once the I/O threads run.
  SharedReplay &shared() { return shared_; }

  // With a replay file, saves the filter at once and then every minute, and in between appends
  // what it remembered to the journal every second, on a thread of its own.
  void StartSaving();
  // With a replay file, saves the filter a last time; no periodic save follows.
  void SaveAtStop();

private:
  // Both with saveMutex_ held, so that two saves never interleave.
  void save();
  void appendJournal();

  std::shared_ptr<ReplayFilter> filter_;
  std::string file_;
  std::optional<ReplayJournal> journal_;
  std::mutex saveMutex_;
  std::condition_variable stopSaving_;
  bool stopped_ = false; // guarded by saveMutex_
  std::thread saver_;
  SharedReplay shared_;
};

} // namespace velkaro::server
