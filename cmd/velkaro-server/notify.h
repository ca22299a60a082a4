#pragma once

namespace velkaro::server {

// What the server tells a service manager that started it with NOTIFY_SOCKET; without one
// these do nothing.

// Every configured port listens: at start-up, and again at the end of a reload.
void notifyReady();
// A reload starts; its READY comes once its ports listen.
void notifyReloading();
// A stop signal came: the server is on its way out.
void notifyStopping();

} // namespace velkaro::server
