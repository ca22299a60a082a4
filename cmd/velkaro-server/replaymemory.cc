#include "velkaro-server/replaymemory.h"

#include <chrono>
#include <system_error>

#include "velkaro/log.h"

namespace velkaro::server {
namespace {

constexpr std::chrono::seconds saveInterval{60};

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
  if (!file_.empty()) {
    Result<std::unique_ptr<ReplayFilter>> loaded = LoadReplayFile(file_, capacity);
    if (loaded) {
      filter_ = std::move(*loaded);
      return;
    }
    if (loaded.error().code() != std::errc::no_such_file_or_directory)
      log::Printf("error loading replay file {}: {}; starting with an empty filter\n", file_,
                  loaded.error());
  }
  filter_ = std::make_shared<ReplayFilter>(capacity);
}

void ReplayMemory::save() {
  if (Error err = SaveReplayFile(*filter_, file_))
    log::Printf("error saving replay file {}: {}\n", file_, err);
}

void ReplayMemory::StartSaving() {
  if (filter_ == nullptr || file_.empty())
    return;
  saver_ = std::thread([this] {
    std::unique_lock lock(saveMutex_);
    while (!stopSaving_.wait_for(lock, saveInterval, [this] { return stopped_; }))
      save();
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
