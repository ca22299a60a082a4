#pragma once

#include "velkaro/config.h"

namespace velkaro::server {

// Makes the process's replay filter when the configuration asks for one, from its replay file
// when that holds a filter of the same capacity. A file that cannot be trusted is logged and
// replaced at the next save; it never keeps the server from starting.
void startReplayFilter(const Config &settings);

// With a replay file, saves the filter every minute from now on, on a thread of its own.
void startSavingReplayFile();

// With a replay file, saves the filter a last time; no periodic save follows.
void saveReplayFileAtStop();

} // namespace velkaro::server
