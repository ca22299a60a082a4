#include "velkaro-server/replaymemory.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "velkaro-server/globals.h"
#include "velkaro/log.h"
#include "velkaro/replayfilter.h"

namespace velkaro::server {
namespace {

constexpr std::chrono::seconds saveInterval{60};

// Where the filter is saved, and whether saving has ended; set before the saver starts.
std::string replayFile;
std::mutex saveMutex;
std::condition_variable stopSaving;
bool stopped = false; // guarded by saveMutex

// Expects saveMutex held, so that a periodic save and the last one never interleave.
void save() {
  if (Error err = SaveReplayFile(*replayFilter, replayFile))
    log::Printf("error saving replay file {}: {}\n", replayFile, err);
}

} // namespace

void startReplayFilter(const Config &settings) {
  if (!settings.ReplayFilterEnabled)
    return;
  const auto capacity = static_cast<std::size_t>(settings.ReplayCapacity);
  if (!settings.ReplayFile.empty()) {
    replayFile = settings.ReplayFile;
    Result<std::unique_ptr<ReplayFilter>> loaded = LoadReplayFile(replayFile, capacity);
    if (loaded) {
      replayFilter = std::move(*loaded);
      return;
    }
    if (loaded.error().code() != std::errc::no_such_file_or_directory)
      log::Printf("error loading replay file {}: {}; starting with an empty filter\n", replayFile,
                  loaded.error());
  }
  replayFilter = std::make_shared<ReplayFilter>(capacity);
}

void startSavingReplayFile() {
  if (replayFilter == nullptr || replayFile.empty())
    return;
  // Detached: the process ends by _Exit, which takes the thread with it once the last save is
  // done.
  std::thread([] {
    std::unique_lock lock(saveMutex);
    while (!stopSaving.wait_for(lock, saveInterval, [] { return stopped; }))
      save();
  }).detach();
}

void saveReplayFileAtStop() {
  if (replayFilter == nullptr || replayFile.empty())
    return;
  std::lock_guard lock(saveMutex);
  save();
  stopped = true;
  stopSaving.notify_all();
}

} // namespace velkaro::server
