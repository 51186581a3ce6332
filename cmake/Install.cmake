# Install rules: the program, its manual pages, the example configurations,
# the systemd unit and a first configuration file, all under GNUInstallDirs.
include(GNUInstallDirs)

# Debian keeps units in /lib/systemd/system; elsewhere they live under the prefix.
set(CORVEX_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Directory for the systemd unit")

set(CORVEX_CONFIG_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvex/corvex.json")
set(CORVEX_EXAMPLES_DIR "${CMAKE_INSTALL_FULL_DOCDIR}/examples")
set(CORVEX_UNIT_FILE "${CORVEX_SYSTEMD_UNIT_DIR}/corvex.service")

set(dist ${PROJECT_SOURCE_DIR}/dist)
set(generated ${PROJECT_BINARY_DIR}/dist)
configure_file(${dist}/man/corvex.1.in ${generated}/corvex.1 @ONLY)
configure_file(${dist}/man/corvex.json.5.in ${generated}/corvex.json.5 @ONLY)
configure_file(${dist}/systemd/corvex.service.in ${generated}/corvex.service @ONLY)
configure_file(${dist}/corvex.json.in ${generated}/corvex.json @ONLY)

install(TARGETS corvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/corvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/corvex.json.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json")
install(FILES ${generated}/corvex.service DESTINATION ${CORVEX_SYSTEMD_UNIT_DIR})

# The configuration file is the administrator's once it exists: a new install
# puts the first one in place and never overwrites an edited one.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${CORVEX_CONFIG_FILE}\")
    message(STATUS \"Kept: \$ENV{DESTDIR}${CORVEX_CONFIG_FILE}\")
  else()
    # file(INSTALL) adds DESTDIR itself.
    file(INSTALL \"${generated}/corvex.json\" DESTINATION \"${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvex\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")
