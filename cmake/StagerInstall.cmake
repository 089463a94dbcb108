# Install rules and the Debian package. `cmake --install` puts the programs into bin, the README, the
# documents and the examples into share/doc/stager, the systemd unit into lib/systemd/system and the
# supervisor's configuration with its record specification into etc/stager (/etc for the prefix /usr).
# `cpack -G DEB` packs the same tree under the same prefix; scripts/package builds it with the prefix /usr.
include(GNUInstallDirs)

install(TARGETS stager ${STAGER_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES examples/ticks.spec packaging/stager-run.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The unit and the configuration name each other's installed paths, so both are made for this prefix.
set(STAGER_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/stager)
set(STAGER_RUN_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/stager-run)
set(STAGER_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(packaging/stager.service.in ${CMAKE_BINARY_DIR}/packaging/stager.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/stager.service DESTINATION lib/systemd/system)
configure_file(packaging/stager-run.conf ${CMAKE_BINARY_DIR}/packaging/etc/stager-run.conf COPYONLY)
configure_file(examples/ticks.spec ${CMAKE_BINARY_DIR}/packaging/etc/ticks.spec COPYONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/etc/stager-run.conf ${CMAKE_BINARY_DIR}/packaging/etc/ticks.spec
        DESTINATION ${STAGER_CONFIG_DIR})

set(CPACK_PACKAGE_NAME stager)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "stager developers <stager@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "staging server for time-series records, with its supervisor and peer tools")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files under /etc are the operator's: dpkg keeps their edits on upgrade.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${STAGER_CONFIG_DIR}/stager-run.conf\n${STAGER_CONFIG_DIR}/ticks.spec\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
