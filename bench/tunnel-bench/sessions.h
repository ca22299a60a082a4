#pragma once

#include <memory>

#include "client.h"
#include "worker.h"

namespace velkaro::bench {

// down: reads the `source` stream and checks every byte. up: streams the pattern into `sink`,
// which counts and checks it. rr: one request in flight, timed from write to
// the last echoed byte. connrate: rr's first round trip on a new connection each time, timed
// from connect. idle: rr's first round trip, then the connection stays open.
std::unique_ptr<Session> NewSession(Test test, Worker &worker);

} // namespace velkaro::bench
