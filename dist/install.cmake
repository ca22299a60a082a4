# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix being installed to.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir /etc)
else()
  set(sysconfdir "${prefix}/etc")
endif()

set(VELKARO_BINDIR "${prefix}/bin")
set(VELKARO_SYSCONFDIR "${sysconfdir}")
set(VELKARO_UNITDIR "${prefix}/lib/systemd/system")
set(VELKARO_USERUNITDIR "${prefix}/lib/systemd/user")
set(sysusersdir "${prefix}/lib/sysusers.d")
set(tmpfilesdir "${prefix}/lib/tmpfiles.d")

# The units, the pages and the tmpfiles entry name the binaries and the configuration by absolute
# paths: they are filled in for the prefix being installed to.
function(configure_dist source output)
  configure_file("${VELKARO_DIST_SOURCE}/${source}" "${VELKARO_DIST_BINARY}/${output}" @ONLY)
endfunction()

configure_dist(velkaro-server.service.in velkaro-server.service)
file(INSTALL "${VELKARO_DIST_BINARY}/velkaro-server.service" DESTINATION "${VELKARO_UNITDIR}")
configure_dist(velkaro-client.service.in velkaro-client.service)
file(INSTALL "${VELKARO_DIST_BINARY}/velkaro-client.service" DESTINATION "${VELKARO_USERUNITDIR}")

file(INSTALL "${VELKARO_DIST_SOURCE}/velkaro.sysusers" DESTINATION "${sysusersdir}"
     RENAME velkaro.conf)
configure_dist(velkaro.tmpfiles.in velkaro.tmpfiles)
file(INSTALL "${VELKARO_DIST_BINARY}/velkaro.tmpfiles" DESTINATION "${tmpfilesdir}"
     RENAME velkaro.conf)

foreach(page velkaro-server.8 velkaro-check.8 velkaro-client.1 velkaro-config.5)
  string(REGEX MATCH "[0-9]$" section "${page}")
  configure_dist("${page}" "${page}")
  # -n: no name or time stamp, so that the same page always packs to the same bytes.
  execute_process(COMMAND "${VELKARO_GZIP}" -9n -c "${VELKARO_DIST_BINARY}/${page}"
                  OUTPUT_FILE "${VELKARO_DIST_BINARY}/${page}.gz" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL "${VELKARO_DIST_BINARY}/${page}.gz" DESTINATION "${prefix}/share/man/man${section}")
endforeach()

# The compiler's identification, which a strip keeps, is of no use in an installed binary, as
# debhelper's dh_strip holds.
if(VELKARO_OBJCOPY)
  foreach(program velkaro-server velkaro-check velkaro-client)
    execute_process(COMMAND "${VELKARO_OBJCOPY}" --remove-section=.comment
                            "$ENV{DESTDIR}${VELKARO_BINDIR}/${program}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

# An operator's configuration holds the passwords: it is never replaced.
set(config "$ENV{DESTDIR}${sysconfdir}/velkaro/config.json")
if(EXISTS "${config}")
  message(STATUS "Keeping: ${config}")
else()
  file(INSTALL "${VELKARO_DIST_SOURCE}/config.json" DESTINATION "${sysconfdir}/velkaro"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

# Installed onto this very system, its user and the configuration's group are made now, as the
# package's scripts do; a staged install (DESTDIR) or one under another prefix leaves that to
# whoever deploys it.
if("$ENV{DESTDIR}" STREQUAL "" AND prefix MATCHES "^/usr(/local)?$")
  find_program(SYSUSERS systemd-sysusers)
  find_program(TMPFILES systemd-tmpfiles)
  if(SYSUSERS AND TMPFILES)
    execute_process(COMMAND "${SYSUSERS}" "${sysusersdir}/velkaro.conf")
    execute_process(COMMAND "${TMPFILES}" --create "${tmpfilesdir}/velkaro.conf")
  else()
    message(STATUS "Run systemd-sysusers and systemd-tmpfiles --create on ${sysusersdir}/velkaro.conf and ${tmpfilesdir}/velkaro.conf")
  endif()
endif()
