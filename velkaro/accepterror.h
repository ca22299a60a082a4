#pragma once

#include <asio/error.hpp>

namespace velkaro {

// Whether a failed accept is a shortage that passes once descriptors or memory are free again,
// or the fault of one peer that the kernel reports on accept (as accept(2) lists them for TCP):
// the next accept may well work.
bool TransientAcceptError(const asio::error_code &ec);

// EMFILE or ENFILE: room can be made by closing connections that have not sent their header.
bool OutOfDescriptors(const std::error_code &code);

} // namespace velkaro
