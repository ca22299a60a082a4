/*
 * Pins down which reason requestReason and dialReason give for an error. The first test covers
 * failures while a client's request is read, the second failures to reach the destination, as a
 * table, and ends with the OutOfDescriptors check. Errors come from the server's own codes, the
 * system, asio and c-ares, or hold only a message.
 */
#include "velkaro-server/reasons.h"

#include <cerrno>
#include <string>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "velkaro/areschannel.h"

namespace velkaro::server {
namespace {

// An error code compares by value and category, so an errno value must carry the system category
// to be recognised.
std::error_code system(int value) { return {value, asio::error::get_system_category()}; }

TEST(Reasons, TellRequestFailuresApartAsTheLogDoes) {
  EXPECT_EQ(requestReason(errc::eof), RequestReason::eof);
  EXPECT_EQ(requestReason(errc::unexpected_eof), RequestReason::unexpected_eof);
  EXPECT_EQ(requestReason(errc::timeout), RequestReason::timeout);
  EXPECT_EQ(requestReason(Error(errc::addr_type, "addr type 9 not supported")),
            RequestReason::addr_type);
  EXPECT_EQ(requestReason(errc::repeated_iv), RequestReason::repeated_iv);
  EXPECT_EQ(requestReason(Error(errc::proxy_header, "no PROXY header")),
            RequestReason::proxy_header);
  EXPECT_EQ(requestReason(system(ECONNRESET)), RequestReason::reset);
  // On POSIX these two are plain system errors as well, yet they count as shed, while EIO below
  // falls through to other.
  EXPECT_EQ(requestReason(Error(asio::error::operation_aborted)), RequestReason::shed);
  EXPECT_EQ(requestReason(Error(asio::error::bad_descriptor)), RequestReason::shed);
  EXPECT_EQ(requestReason(system(EIO)), RequestReason::other);
  EXPECT_EQ(requestReason(Error(std::string("something else"))), RequestReason::other);
}

TEST(Reasons, TellDialFailuresApartByTheirCode) {
  // Three kinds of time-out must stay apart: the server's own is timeout, the one from c-ares is
  // resolve, and ETIMEDOUT from the system is unreachable.
  const struct {
    Error err;
    DialReason reason;
  } cases[] = {
      {system(ECONNREFUSED), DialReason::refused},
      {errc::destination_not_allowed, DialReason::not_allowed},
      {errc::timeout, DialReason::timeout},
      {std::error_code(ARES_ENOTFOUND, ares_category()), DialReason::resolve},
      {std::error_code(ARES_ETIMEOUT, ares_category()), DialReason::resolve},
      {system(ENETUNREACH), DialReason::unreachable},
      {system(EHOSTUNREACH), DialReason::unreachable},
      {system(ETIMEDOUT), DialReason::unreachable},
      {system(EMFILE), DialReason::descriptors},
      {system(ENFILE), DialReason::descriptors},
      {asio::error::make_error_code(asio::error::host_not_found), DialReason::resolve},
      {asio::error::make_error_code(asio::error::host_not_found_try_again), DialReason::resolve},
      {asio::error::make_error_code(asio::error::service_not_found), DialReason::resolve},
      {system(EACCES), DialReason::other},
      {Error(std::string("a message alone")), DialReason::other},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dialReason(c.err), c.reason) << c.err.message();
  EXPECT_TRUE(OutOfDescriptors(system(EMFILE)));
  EXPECT_FALSE(OutOfDescriptors(system(ECONNREFUSED)));
}

} // namespace
} // namespace velkaro::server
