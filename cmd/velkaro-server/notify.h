#pragma once

#include "velkaro/error.h"

namespace velkaro::server {

// What the server tells a service manager that started it with NOTIFY_SOCKET; without one
// these do nothing.

// Every configured port listens: at start-up, and again at the end of a reload.
void notifyReady();
// A reload starts; its READY comes once its ports listen.
void notifyReloading();
// A reload ended and the server serves again. A refused file shows as the status, with its
// reason, until a later reload applies one.
void notifyReloaded(const Error &failure);
// A stop signal came: the server is on its way out.
void notifyStopping();

} // namespace velkaro::server
