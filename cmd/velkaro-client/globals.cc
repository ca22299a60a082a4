/*
 * Defines the single debug log that the client's sources share.
 */
#include "velkaro-client/globals.h"

namespace velkaro::client {

DebugLog debug;

} // namespace velkaro::client
