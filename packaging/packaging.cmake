# Install rules and the Debian package (CPack, DEB generator). Included from CMakeLists.txt
# after the corvane target exists.
#
# Everything is placed relative to CMAKE_INSTALL_PREFIX, and the files that name other
# installed paths (the systemd unit, the settings file) are configured for that prefix, so
# the Debian package comes from a tree configured with CMAKE_INSTALL_PREFIX=/usr (`make
# package` does that in build/package, with CORVANE_PACKAGE_BINARY naming the release
# build's executable). With the prefix /usr the settings go to /etc.
include(GNUInstallDirs)

# The settings file: /etc/default with the prefix /usr, else etc/default below the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CORVANE_DEFAULTS_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")
else()
  set(CORVANE_DEFAULTS_DIR "${CMAKE_INSTALL_SYSCONFDIR}/default")
endif()
set(CORVANE_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/corvane")
set(CORVANE_EXAMPLES_DIR "${CMAKE_INSTALL_FULL_DATADIR}/corvane/examples")
# The place the settings file suggests for the profiles file and the token; the package's
# postinst creates it (/etc/corvane).
set(CORVANE_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/corvane")
# systemd also reads units from /usr/local/lib/systemd/system.
set(CORVANE_UNIT_DIR lib/systemd/system)

configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.service.in
               ${CMAKE_BINARY_DIR}/packaging/corvane.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.default.in
               ${CMAKE_BINARY_DIR}/packaging/corvane @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/conffiles.in
               ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)

# Manual pages are installed compressed, as Debian wants them; -n keeps the archive
# reproducible.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(page corvane corvane-connect)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
    COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_SOURCE_DIR}/docs/${page}.1 > ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}.1
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
add_custom_target(corvane_manpage ALL
                  DEPENDS ${CMAKE_BINARY_DIR}/packaging/corvane.1.gz
                          ${CMAKE_BINARY_DIR}/packaging/corvane-connect.1.gz
                          ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

if(CORVANE_PACKAGE_BINARY)
  # corvane-connect comes from beside the corvane executable unless named.
  get_filename_component(_bin_dir "${CORVANE_PACKAGE_BINARY}" DIRECTORY)
  set(CORVANE_PACKAGE_CONNECT_BINARY "${_bin_dir}/corvane-connect" CACHE FILEPATH
      "The corvane-connect executable that goes with CORVANE_PACKAGE_BINARY")
  install(PROGRAMS ${CORVANE_PACKAGE_BINARY} ${CORVANE_PACKAGE_CONNECT_BINARY}
          DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The package strips what install(TARGETS) installs; a program installed as a file is
  # stripped here, the same way.
  foreach(program corvane corvane-connect)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  endforeach()
else()
  install(TARGETS corvane corvane-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.1.gz
              ${CMAKE_BINARY_DIR}/packaging/corvane-connect.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane.service DESTINATION ${CORVANE_UNIT_DIR})
# The settings file may hold the session token: readable by root only.
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvane
        DESTINATION ${CORVANE_DEFAULTS_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/examples/demo.profiles ${CMAKE_SOURCE_DIR}/examples/lc0-gpus.profiles
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvane/examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/stockfish.engine-options.toml
              ${CMAKE_SOURCE_DIR}/examples/lc0-gpus.engine-options.toml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvane/examples)
# FLEET.md's HAProxy configuration goes beside it, so that its `cp` works without the source
# tree.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/CLIENTS.md
              ${CMAKE_SOURCE_DIR}/docs/FLEET.md ${CMAKE_SOURCE_DIR}/examples/haproxy.cfg
              ${CMAKE_SOURCE_DIR}/docs/ARCHITECTURE.md ${CMAKE_CURRENT_LIST_DIR}/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME corvane)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corvane maintainers <maintainers@users.noreply.c-seed-9a546a14.example>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves UCI chess engines on TCP ports")
set(CPACK_PACKAGE_DESCRIPTION
    "corvane runs chess engines that speak the Universal Chess Interface (typically
lc0 with a neural network on a GPU server, or Stockfish) and puts each on a TCP
port, so that chess GUIs and analysis tools on other machines can use them.
An engine process is started for the first client and kept between sessions;
clients of one engine are served one at a time. A management port answers
scan and query requests from discovery tools.
corvane-connect is the engine program a chess GUI starts on the client side: it
connects to an engine port, sends the token and relays the GUI's standard
streams.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "stockfish, socat")
# The maintainer scripts: the service user and /etc/corvane, and the unit's enablement,
# restart, stop and clean-up the way debhelper's systemd snippets do them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
                                      ${CMAKE_CURRENT_LIST_DIR}/prerm
                                      ${CMAKE_CURRENT_LIST_DIR}/postrm
                                      ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The postinst creates the service user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-dev the library dependencies of Debian 12 are written out by hand.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", libc6 (>= 2.34), libfmt9 (>= 9.1.0), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
