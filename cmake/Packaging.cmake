# The installed Linux system: `cmake --install` lays it out and
# `cpack -G DEB` (or the target `deb`) packs it as build/mirelane_<version>_<arch>.deb.
#   /usr/lib/mirelane/Mirelane.app/        the app bundle: the app and the daemon under
#                                          Contents/MacOS, the two extensions under
#                                          Contents/Library/SystemExtensions, the resources
#   /usr/bin/mirelane                      starts the app on the Linux platform
#   /lib/systemd/system/*.service          mirelaned, siftwall, execwarden
#   /usr/share/mirelane/code-signers.json  the programs' signer records, merged into
#                                          /etc/mirelane/code-signers.json at install by
#                                          /usr/lib/mirelane/merge-signers
#   /usr/share/mirelane/browser-installs.json  Debian's browser packages and their folders,
#                                          whose programs /usr/lib/mirelane/browser-signers
#                                          lists in the signer table (at install, and by
#                                          the package's trigger on those folders)
#   /usr/share/applications/mirelane.desktop, /usr/share/polkit-1/actions/local.mirelane.mac.policy
# The bundle's place is the one the paths layer maps /Applications/Mirelane.app to
# (Paths::debianPath), so the prefix is /usr.
# (CMake's own default, /usr/local, is replaced, in an existing build folder too.)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Where the installed system goes (its folders are Debian's)" FORCE)
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(WARNING "CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}: the installed system looks for its "
    "bundle in /usr/lib/mirelane (the units name the programs under the prefix given)")
endif()

set(_app lib/mirelane/Mirelane.app)
set(_macos ${_app}/Contents/MacOS)
set(_extensions ${_app}/Contents/Library/SystemExtensions)
set(MIRELANE_INSTALLED_APP ${CMAKE_INSTALL_PREFIX}/${_macos}/Mirelane)
set(MIRELANE_INSTALLED_DAEMON ${CMAKE_INSTALL_PREFIX}/${_macos}/mirelaned)
set(MIRELANE_INSTALLED_ADMIN_CHECK ${CMAKE_INSTALL_PREFIX}/${_macos}/admin-check)
set(MIRELANE_INSTALLED_SIFTWALL
  ${CMAKE_INSTALL_PREFIX}/${_extensions}/local.mirelane.mac.Siftwall.systemextension/Contents/MacOS/Siftwall)
set(MIRELANE_INSTALLED_CLEAR_RULES ${CMAKE_INSTALL_PREFIX}/lib/mirelane/siftwall-clear-rules)
set(MIRELANE_INSTALLED_EXECWARDEN
  ${CMAKE_INSTALL_PREFIX}/${_extensions}/local.mirelane.mac.Execwarden.systemextension/Contents/MacOS/Execwarden)

set(_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(_generated ${CMAKE_BINARY_DIR}/packaging)
foreach(_unit mirelaned siftwall execwarden)
  configure_file(${_packaging}/systemd/${_unit}.service.in ${_generated}/${_unit}.service @ONLY)
endforeach()
# postrm carries the filter's rules clean-up in itself: by the time it runs
# the package's copy of it is gone.
file(READ ${_packaging}/siftwall-clear-rules SIFTWALL_CLEAR_RULES)
string(REGEX REPLACE "^#![^\n]*\n" "" SIFTWALL_CLEAR_RULES "${SIFTWALL_CLEAR_RULES}")
string(REGEX REPLACE "\n$" "" SIFTWALL_CLEAR_RULES "${SIFTWALL_CLEAR_RULES}")
configure_file(${_packaging}/debian/postrm.in ${_generated}/debian/postrm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The browsers' table as the programs compile it in: the records the signer
# table's upkeep reads, and the dpkg triggers on the browsers' folders.
set(_browser_installs ${_generated}/browser-installs.json)
set(_triggers ${_generated}/debian/triggers)
add_custom_command(OUTPUT ${_browser_installs} ${_triggers}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_generated}/debian
  COMMAND MirelaneBrowserInstalls json ${_browser_installs}
  COMMAND MirelaneBrowserInstalls triggers ${_triggers}
  DEPENDS MirelaneBrowserInstalls
  COMMENT "Writing the browsers' install table for the package"
  VERBATIM)
add_custom_target(MirelaneBrowserInstallFiles ALL DEPENDS ${_browser_installs} ${_triggers})
configure_file(${_packaging}/local.mirelane.mac.policy ${_generated}/local.mirelane.mac.policy @ONLY)
configure_file(${_packaging}/mirelane.in ${_generated}/mirelane @ONLY)
configure_file(${_packaging}/admin-check.in ${_generated}/admin-check @ONLY)
configure_file(${_packaging}/bundle/Info.plist.in ${_generated}/Info.plist @ONLY)
foreach(_program Siftwall Execwarden)
  configure_file(${_packaging}/bundle/Extension.plist.in ${_generated}/${_program}.plist @ONLY)
endforeach()
set(MIRELANE_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _date)
    set(MIRELANE_CHANGELOG_DATE "${_date}")
  endif()
endif()
# A native package's changelog is changelog.gz.
# gzip -n: no name and no time in the header, so that rebuilds are equal.
configure_file(${_packaging}/debian/changelog.in ${_generated}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_generated}/changelog OUTPUT_FILE ${_generated}/changelog.gz
  RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()

# The manual pages of the programs a user or an administrator runs, with this
# version, compressed as Debian wants them (gzip -n: equal on every rebuild).
foreach(_page mirelane.1 mirelaned.8 Siftwall.8 Execwarden.8)
  configure_file(${_packaging}/man/${_page} ${_generated}/man/${_page} @ONLY)
  execute_process(COMMAND gzip -9nc ${_generated}/man/${_page} OUTPUT_FILE ${_generated}/man/${_page}.gz
    RESULT_VARIABLE _gzip)
  if(NOT _gzip EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the manual page ${_page}")
  endif()
  string(REGEX REPLACE ".*\\." "" _section ${_page})
  install(FILES ${_generated}/man/${_page}.gz DESTINATION share/man/man${_section})
endforeach()

set(_exe_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS Mirelane mirelaned RUNTIME DESTINATION ${_macos})
install(PROGRAMS ${_generated}/admin-check DESTINATION ${_macos})
install(FILES ${_generated}/Info.plist DESTINATION ${_app}/Contents)
install(DIRECTORY ${MIRELANE_APP_BUNDLE_DIR}/Contents/Resources DESTINATION ${_app}/Contents)
foreach(_program Siftwall Execwarden)
  set(_bundle ${_extensions}/local.mirelane.mac.${_program}.systemextension/Contents)
  install(TARGETS ${_program} RUNTIME DESTINATION ${_bundle}/MacOS)
  install(FILES ${_generated}/${_program}.plist DESTINATION ${_bundle} RENAME Info.plist)
endforeach()
install(PROGRAMS ${_generated}/mirelane DESTINATION bin)
install(PROGRAMS ${_packaging}/merge-signers ${_packaging}/browser-signers ${_packaging}/siftwall-clear-rules
  DESTINATION lib/mirelane)
install(FILES ${_browser_installs} DESTINATION share/mirelane)
install(FILES ${_generated}/mirelaned.service ${_generated}/siftwall.service ${_generated}/execwarden.service
  DESTINATION /lib/systemd/system)
install(FILES ${_packaging}/mirelane.desktop DESTINATION share/applications)
# GNOME Shell's extension that tells the daemon the focused window under
# Wayland, switched on for every user by a schema override (compiled by
# GLib's trigger on the schemas folder).
install(DIRECTORY ${_packaging}/gnome-shell/mirelane-focus@mirelane.local DESTINATION share/gnome-shell/extensions)
install(FILES ${_packaging}/gnome-shell/90_mirelane.gschema.override DESTINATION share/glib-2.0/schemas)
install(FILES ${_generated}/local.mirelane.mac.policy DESTINATION share/polkit-1/actions)
install(FILES ${_packaging}/debian/copyright ${_generated}/changelog.gz DESTINATION share/doc/mirelane)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/mirelane)
# The programs' signer records, taken from the files as installed (after any
# stripping), in the signer table's form.
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_records \"{}\")
  foreach(_entry
      \"${_macos}/Mirelane=local.mirelane.mac\"
      \"${_macos}/mirelaned=local.mirelane.mac.daemon\"
      \"${_extensions}/local.mirelane.mac.Siftwall.systemextension/Contents/MacOS/Siftwall=local.mirelane.mac.Siftwall\"
      \"${_extensions}/local.mirelane.mac.Execwarden.systemextension/Contents/MacOS/Execwarden=local.mirelane.mac.Execwarden\")
    string(REPLACE \"=\" \";\" _parts \"\${_entry}\")
    list(GET _parts 0 _file)
    list(GET _parts 1 _id)
    file(SHA256 \"\${_root}/\${_file}\" _digest)
    string(TOLOWER \"\${_digest}\" _digest)
    string(JSON _records SET \"\${_records}\" \"\${_digest}\" \"{\\\"teamId\\\": \\\"${MIRELANE_TEAM_ID}\\\", \\\"signingId\\\": \\\"\${_id}\\\"}\")
  endforeach()
  file(MAKE_DIRECTORY \"\${_root}/share/mirelane\")
  file(WRITE \"\${_root}/share/mirelane/code-signers.json\" \"\${_records}\\n\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirelane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's own version carries the build number, as the release
# manifest does: the self-update installs a package only when its version is
# later than the running <version>+<build>, in dpkg's ordering.
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}+${MIRELANE_BUILD_NUMBER}")
set(CPACK_PACKAGE_VENDOR Mirelane)
set(CPACK_PACKAGE_CONTACT "Mirelane developers <packages@mirelane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "parental controls for a child's account")
set(CPACK_PACKAGE_DESCRIPTION "Mirelane lets a parent set rules for a child's account on this computer:
which sites and applications it may reach, and for how long. A daemon keeps
the rules, a content filter decides the network traffic through the kernel's
netfilter queue, an exec guard decides which programs may start through
fanotify, and an app shows the rules and the day's activity.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The libraries the programs link, found by dpkg-shlibdeps, and the tools
# they and the maintainer scripts run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "systemd, init-system-helpers (>= 1.54), iptables, iproute2, procps, psmisc, passwd, pkexec, jq, libqt6svg6")
# What the programs use when it is there: the resolver the DNS settings go
# through (NetworkManager, as a Debian desktop has it, or systemd-resolved),
# and xdg-open for the web pages the app opens. (Nothing of the
# package runs Chromium's setuid sandbox: a machine with Chromium has it
# through Chromium's own dependencies, and one without it does not need it.)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager | systemd-resolved, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_packaging}/debian/preinst ${_packaging}/debian/postinst ${_packaging}/debian/prerm ${_generated}/debian/postrm
  ${_triggers})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package alone, without building the tests: cmake --build build --target deb
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing build/mirelane_${PROJECT_VERSION}+${MIRELANE_BUILD_NUMBER}_<arch>.deb"
  VERBATIM)
add_dependencies(deb Mirelane mirelaned Siftwall Execwarden MirelaneBundleResources MirelaneBrowserInstallFiles)
