#pragma once

namespace velkaro::server {

class Server;

// Blocks hang-up, interrupt and terminate in the calling thread and in the threads it starts
// from now on, so that each of them waits for the signal wait instead of taking its default
// action. Start-up has held the hang-up from its first step; the other two are held once serving
// begins.
void holdSignals();

// The main task's life once server's ports are served: every hang-up runs one reload
// (updatePasswd), one at a time; a hang-up that comes while a reload runs waits for one more
// reload, and any further one is dropped. Interrupt and terminate are logged and end it; returns
// the process's exit status. Expects holdSignals to have been called before any other thread
// started, so that a signal that came earlier is still pending and is taken here.
int waitSignal(Server &server);

} // namespace velkaro::server
