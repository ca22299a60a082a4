#pragma once

// Places where a test build throws on purpose, to show that no exception of a task is lost. The
// tests that do so compile the files with these places themselves, with VELKARO_FAULTS defined;
// everywhere else a place is nothing at all.
namespace velkaro {

enum class FaultPoint {
  accept, // an accept loop, once a client is accepted
  setUp,  // a connection's set-up, once it is counted, before its request is read
};

} // namespace velkaro

#ifdef VELKARO_FAULTS
namespace velkaro {
// Defined by the test; throws when it wants the place to fail.
void InjectFault(FaultPoint point);
} // namespace velkaro
#define VELKARO_FAULT(point) ::velkaro::InjectFault(point)
#else
#define VELKARO_FAULT(point) static_cast<void>(0)
#endif
