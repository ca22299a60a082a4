#pragma once

namespace velkaro::server {

// The main task's life once the ports are served: every hang-up runs one reload (updatePasswd),
// one at a time; a hang-up that comes while a reload runs waits for one more reload, and any
// further one is dropped. Interrupt and terminate are logged and end it; returns the process's
// exit status. Expects SIGHUP blocked in every thread, as start-up leaves it, so that a hang-up
// that came earlier is still pending and is taken here.
int waitSignal();

} // namespace velkaro::server
