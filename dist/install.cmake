# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix being installed to.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir /etc)
else()
  set(sysconfdir "${prefix}/etc")
endif()

set(VELKARO_BINDIR "${prefix}/bin")
set(VELKARO_SYSCONFDIR "${sysconfdir}")
configure_file("${VELKARO_DIST_SOURCE}/velkaro-server.service.in"
               "${VELKARO_DIST_BINARY}/velkaro-server.service" @ONLY)
file(INSTALL "${VELKARO_DIST_BINARY}/velkaro-server.service"
     DESTINATION "${prefix}/lib/systemd/system")

# An operator's configuration holds the passwords: it is never replaced.
set(config "$ENV{DESTDIR}${sysconfdir}/velkaro/config.json")
if(EXISTS "${config}")
  message(STATUS "Keeping: ${config}")
else()
  file(INSTALL "${VELKARO_DIST_SOURCE}/config.json" DESTINATION "${sysconfdir}/velkaro"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
