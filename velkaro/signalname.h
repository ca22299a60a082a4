#pragma once

namespace velkaro {

// A signal's name as the "caught signal" line gives it: "interrupt", "terminated", "hangup", or
// "unknown signal".
const char *SignalName(int signo);

} // namespace velkaro
