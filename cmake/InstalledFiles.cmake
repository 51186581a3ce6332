# Runs at install time (see Install.cmake): writes the files that name
# installed paths from the prefix of this install, and installs them.
# CMAKE_INSTALL_PREFIX is the prefix the install uses here.

# A directory of GNUInstallDirs made absolute the way it does it: the
# configuration directory of the prefixes / and /usr is /etc, that of
# /opt/NAME is /etc/opt/NAME.
function(corvex_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
    return()
  endif()
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(ARGV2 STREQUAL "SYSCONF" AND dir STREQUAL "etc")
    if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
      set(${out} "/etc" PARENT_SCOPE)
      return()
    elseif(prefix MATCHES "^/opt/(.+)$")
      set(${out} "/etc/opt/${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} "${prefix}/${dir}" PARENT_SCOPE)
endfunction()

corvex_full_dir(CMAKE_INSTALL_FULL_BINDIR "${corvex_bindir}")
corvex_full_dir(sysconfdir "${corvex_sysconfdir}" SYSCONF)
corvex_full_dir(mandir "${corvex_mandir}")
corvex_full_dir(docdir "${corvex_docdir}")
corvex_full_dir(unitdir "${corvex_unitdir}")
set(CORVEX_CONFIG_FILE "${sysconfdir}/corvex/corvex.json")
set(CORVEX_EXAMPLES_DIR "${docdir}/examples")
set(CORVEX_PROMETHEUS_DIR "${docdir}/prometheus")
set(CORVEX_UNIT_FILE "${unitdir}/corvex.service")

set(stage "${corvex_stage}/installed")
configure_file("${corvex_dist}/man/corvex.1.in" "${stage}/corvex.1" @ONLY)
configure_file("${corvex_dist}/man/corvex.json.5.in" "${stage}/corvex.json.5" @ONLY)
configure_file("${corvex_dist}/systemd/corvex.service.in" "${stage}/corvex.service" @ONLY)
configure_file("${corvex_dist}/corvex.json.in" "${stage}/corvex.json" @ONLY)

# file(INSTALL) adds DESTDIR itself.
file(INSTALL "${stage}/corvex.1" DESTINATION "${mandir}/man1")
file(INSTALL "${stage}/corvex.json.5" DESTINATION "${mandir}/man5")
file(INSTALL "${stage}/corvex.service" DESTINATION "${unitdir}")
# The socket unit names no installed path.
file(INSTALL "${corvex_dist}/systemd/corvex.socket" DESTINATION "${unitdir}")

# The configuration file is the administrator's once it exists: a new install
# puts the first one in place and never overwrites an edited one.
if(EXISTS "$ENV{DESTDIR}${CORVEX_CONFIG_FILE}")
  message(STATUS "Kept: $ENV{DESTDIR}${CORVEX_CONFIG_FILE}")
else()
  file(INSTALL "${stage}/corvex.json" DESTINATION "${sysconfdir}/corvex"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
