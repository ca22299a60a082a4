#include "velkaro/accepterror.h"

#include <cerrno>

namespace velkaro {

bool TransientAcceptError(const asio::error_code &ec) {
  if (ec.category() != asio::error::get_system_category())
    return false;
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
    return true;
  }
  return false;
}

} // namespace velkaro
