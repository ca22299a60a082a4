/*
 * Sorts failed accepts by errno: TransientAcceptError picks those after which accepting can go on,
 * OutOfDescriptors the two that mean no descriptor was left.
 */
#include "velkaro/accepterror.h"

#include <cerrno>

namespace velkaro {

bool TransientAcceptError(const asio::error_code &ec) {
  // The same number means something else in another category, so errno values are compared only
  // within the system one.
  if (ec.category() != asio::error::get_system_category())
    return false;
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
  case EPERM:
  case ENETDOWN:
  case EPROTO:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
    return true;
  }
  return false;
}

bool OutOfDescriptors(const std::error_code &code) {
  return code.category() == asio::error::get_system_category() &&
         (code.value() == EMFILE || code.value() == ENFILE);
}

} // namespace velkaro
