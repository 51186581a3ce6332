# Install rules: the program, its manual pages, the example configurations,
# the systemd unit and a first configuration file, all under GNUInstallDirs.
#
# The unit, the manual pages and the first configuration file name installed
# paths. They are written at install time, from the prefix the install uses
# (cmake --install --prefix may differ from the one configured), so that
# every path they name is where the install put it.
include(GNUInstallDirs)

# Relative: under the install prefix. Debian keeps units in /lib/systemd/system.
set(CORVEX_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE PATH "Directory for the systemd unit (relative to the install prefix unless absolute)")
# Build trees configured before kept the default as an absolute path.
if(CORVEX_SYSTEMD_UNIT_DIR STREQUAL "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set_property(CACHE CORVEX_SYSTEMD_UNIT_DIR PROPERTY VALUE "lib/systemd/system")
  set(CORVEX_SYSTEMD_UNIT_DIR "lib/systemd/system")
endif()

# The installed paths for the configured prefix, for the install test.
if(IS_ABSOLUTE "${CORVEX_SYSTEMD_UNIT_DIR}")
  set(CORVEX_UNIT_FILE "${CORVEX_SYSTEMD_UNIT_DIR}/corvex.service")
else()
  set(CORVEX_UNIT_FILE "${CMAKE_INSTALL_PREFIX}/${CORVEX_SYSTEMD_UNIT_DIR}/corvex.service")
endif()
set(CORVEX_CONFIG_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvex/corvex.json")
set(CORVEX_EXAMPLES_DIR "${CMAKE_INSTALL_FULL_DOCDIR}/examples")

install(TARGETS corvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json")
install(FILES ${PROJECT_SOURCE_DIR}/dist/prometheus/corvex-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/prometheus)
install(CODE "
  set(corvex_dist \"${PROJECT_SOURCE_DIR}/dist\")
  set(corvex_stage \"${PROJECT_BINARY_DIR}/dist\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(corvex_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(corvex_sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(corvex_mandir \"${CMAKE_INSTALL_MANDIR}\")
  set(corvex_docdir \"${CMAKE_INSTALL_DOCDIR}\")
  set(corvex_unitdir \"${CORVEX_SYSTEMD_UNIT_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstalledFiles.cmake\")
")
