#pragma once

#include <asio/error.hpp>

namespace velkaro {

// Whether a failed accept is a shortage that passes once descriptors or memory are free again,
// or a peer that gave up while queued: the listener backs off and tries again. Anything else
// means the listening socket is unusable.
bool TransientAcceptError(const asio::error_code &ec);

} // namespace velkaro
