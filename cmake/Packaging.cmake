# Install rules and the Debian package.
#
# `cmake --install` puts pellidor, pellidor-echo and pellidor-report in bin/, their manual
# pages (gzip-compressed) in share/man/man1, the bash completions of all in
# share/bash-completion/completions, and the changelog and the copyright
# file in share/doc/pellidor. CPack turns the same install tree into
# pellidor_<version>_<arch>.deb with the prefix /usr (`make package`), its
# binaries stripped. `make uninstall` (packaging/install-tree.sh uninstall) removes what
# the same rules install.
#
# Included at the end of the top-level CMakeLists.txt, once every executable
# target exists; a target that is not part of this build is simply left out.

include(GNUInstallDirs)

# Installing and packaging take what is built and build nothing themselves:
# `make install` and `make package` at the top build first, and the package
# test must not rebuild the tree while other tests run from it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PELLIDOR_MAINTAINER "pellidor maintainers <maintainers@pellidor.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

# --- executables -----------------------------------------------------------
# A stripping install (CPack's, `cmake --install --strip`) also drops the
# .comment and .note sections, as Debian's own packaging does.
foreach(prog pellidor pellidor-echo pellidor-report)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(CMAKE_STRIP)
      install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
          execute_process(
            COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${prog}\"
            COMMAND_ERROR_IS_FATAL ANY)
        endif()")
    endif()
  endif()
endforeach()

# --- manual pages ----------------------------------------------------------
# Debian installs manual pages compressed; gzip -n keeps the output
# reproducible (no name or time stamp in the header).
find_program(PELLIDOR_GZIP gzip REQUIRED)
set(pellidor_man_pages pellidor.1 pellidor-echo.1 pellidor-report.1)
set(pellidor_man_outputs)
foreach(page ${pellidor_man_pages})
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  set(copy ${PROJECT_BINARY_DIR}/man/${page})
  set(out ${copy}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${copy}
    COMMAND ${PELLIDOR_GZIP} -9 -n -f ${copy}
    DEPENDS ${src}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND pellidor_man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${pellidor_man_outputs})
install(FILES ${pellidor_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# --- changelog -------------------------------------------------------------
# The Debian changelog of the package, compressed as Debian keeps it; its top
# entry names the version being built (the package test checks that).
set(pellidor_changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${pellidor_changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          ${PROJECT_BINARY_DIR}/doc/changelog
  COMMAND ${PELLIDOR_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${pellidor_changelog})
install(FILES ${pellidor_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- copyright -------------------------------------------------------------
# The licence in Debian's machine-readable copyright format.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- bash completion -------------------------------------------------------
# One file per command, named after it, so that bash-completion loads each on
# the first Tab after that command.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/pellidor
              ${PROJECT_SOURCE_DIR}/packaging/bash-completion/pellidor-echo
              ${PROJECT_SOURCE_DIR}/packaging/bash-completion/pellidor-report
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# --- Debian package --------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellidor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELLIDOR_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "pellidor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load generator for ICAP servers")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "pellidor keeps a configurable number of client connections open to one"
  "ICAP service (RFC 3507) and sends RESPMOD requests carrying the files it"
  "is given, or REQMOD requests for URLs from a list, printing served and"
  "failed requests and byte counts once a second."
  "The package holds three programs: pellidor, the load generator;"
  "pellidor-echo, a small ICAP echo server to run it against; and"
  "pellidor-report, which turns the --json files of pellidor runs into one"
  "self-contained HTML page of charts and tables.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELLIDOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
# The package's dependencies come from the libraries the binaries link to
# (libc6, libstdc++6, libgcc-s1) when dpkg-shlibdeps is at hand; otherwise
# they are named with the versions of Debian 12's toolchain.
find_program(PELLIDOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PELLIDOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
include(CPack)

# --- tests -----------------------------------------------------------------
if(PELLIDOR_TESTS AND TARGET pellidor AND TARGET pellidor-echo)
  find_program(PELLIDOR_BASH bash REQUIRED)
  add_test(NAME packaging.install
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_install.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  # Each page against its program's own help text (--help), options and
  # defaults. pellidor's help lists every option of its usage text and more
  # (tests/e2e/first_use_e2e_test.cc checks that).
  add_test(NAME packaging.man_pellidor
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_man_pages.sh
                   ${PROJECT_SOURCE_DIR}/man/pellidor.1 $<TARGET_FILE:pellidor> --help)
  add_test(NAME packaging.man_pellidor_echo
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_man_pages.sh
                   ${PROJECT_SOURCE_DIR}/man/pellidor-echo.1
                   $<TARGET_FILE:pellidor-echo> --help)
  add_test(NAME packaging.completion
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_completion.sh
                   ${PROJECT_SOURCE_DIR}/packaging/bash-completion
                   $<TARGET_FILE:pellidor> $<TARGET_FILE:pellidor-echo>
                   $<TARGET_FILE:pellidor-report>)
  # In an interactive bash with bash-completion, driven through tmux.
  add_test(NAME packaging.completion_interactive
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_completion_interactive.sh
                   ${PROJECT_BINARY_DIR} $<TARGET_FILE:pellidor-echo>)
  set_tests_properties(packaging.completion_interactive PROPERTIES SKIP_RETURN_CODE 77)
  find_program(PELLIDOR_MAKE NAMES make gmake REQUIRED)
  add_test(NAME packaging.uninstall
           COMMAND ${PELLIDOR_BASH}
                   ${PROJECT_SOURCE_DIR}/packaging/tests/check_uninstall.sh
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_property(TEST packaging.uninstall PROPERTY ENVIRONMENT MAKE=${PELLIDOR_MAKE})
  set_tests_properties(packaging.install packaging.man_pellidor
                       packaging.man_pellidor_echo packaging.completion
                       packaging.completion_interactive
                       packaging.uninstall
                       PROPERTIES TIMEOUT 60)
  find_program(PELLIDOR_DPKG_DEB dpkg-deb)
  if(PELLIDOR_DPKG_DEB)
    add_test(NAME packaging.deb
             COMMAND ${PELLIDOR_BASH}
                     ${PROJECT_SOURCE_DIR}/packaging/tests/check_deb.sh
                     ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION} $<BOOL:${PELLIDOR_HARDENING}>)
    set_tests_properties(packaging.deb PROPERTIES TIMEOUT 180)
  endif()
endif()
