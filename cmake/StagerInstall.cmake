# Install rules and the Debian package. `cmake --install BUILD --prefix P` puts the programs into P/bin,
# the README, the documents and the examples into P/share/doc/stager, the systemd unit into
# P/lib/systemd/system and the supervisor's configuration with its record specification into
# P/etc/stager (/etc/stager for the prefix /usr). The prefix is the one given at install time: the unit
# and the configuration, which name installed paths, are made then. `cpack -G DEB` packs the same tree
# for the prefix /usr; scripts/package builds it.
include(GNUInstallDirs)

install(TARGETS stager ${STAGER_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES examples/ticks.spec packaging/stager-run.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit and the configuration name each other's installed paths, so both are made at install time,
# for the prefix of that install, in a folder of the build tree kept per prefix. The configuration's
# example names its specification under /etc/stager, which is replaced by the configuration folder.
install(CODE "
  set(stager_source \"${CMAKE_SOURCE_DIR}\")
  set(stager_made \"${CMAKE_BINARY_DIR}/packaging/installed\")
  set(stager_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(stager_docdir \"${CMAKE_INSTALL_DOCDIR}\")
  set(stager_sysconfdir \"${CMAKE_INSTALL_SYSCONFDIR}\")
")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(STAGER_CONFIG_DIR /${stager_sysconfdir}/stager)
  else()
    set(STAGER_CONFIG_DIR ${CMAKE_INSTALL_PREFIX}/${stager_sysconfdir}/stager)
  endif()
  set(STAGER_RUN_PROGRAM ${CMAKE_INSTALL_PREFIX}/${stager_bindir}/stager-run)
  set(STAGER_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${stager_docdir})
  string(MD5 stager_prefix_tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(stager_made ${stager_made}/${stager_prefix_tag})
  configure_file(${stager_source}/packaging/stager.service.in ${stager_made}/stager.service @ONLY)
  file(READ ${stager_source}/packaging/stager-run.conf stager_config)
  set(stager_example_spec "spec = /etc/stager/ticks.spec")
  string(FIND "${stager_config}" "${stager_example_spec}" stager_spec_at)
  if(stager_spec_at LESS 0)
    message(FATAL_ERROR "packaging/stager-run.conf has no line \"${stager_example_spec}\" to point at the installed specification")
  endif()
  string(REPLACE "${stager_example_spec}" "spec = ${STAGER_CONFIG_DIR}/ticks.spec" stager_config "${stager_config}")
  file(WRITE ${stager_made}/stager-run.conf "${stager_config}")
  file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE FILES ${stager_made}/stager.service)
  file(INSTALL DESTINATION ${STAGER_CONFIG_DIR} TYPE FILE
       FILES ${stager_made}/stager-run.conf ${stager_source}/examples/ticks.spec)
]])

set(CPACK_PACKAGE_NAME stager)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stager developers <stager@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "staging server for time-series records, with its supervisor and peer tools")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The install runs with the package's own prefix and DESTDIR pointing into CPack's tree, so the rules
# above see the prefix the package installs to.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files under /etc are the operator's: dpkg keeps their edits on upgrade.
set(STAGER_PACKAGE_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/stager)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
     "${STAGER_PACKAGE_CONFIG_DIR}/stager-run.conf\n${STAGER_PACKAGE_CONFIG_DIR}/ticks.spec\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
