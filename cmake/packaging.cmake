# Debian packages from one build: `cpack --config BUILD/CPackConfig.cmake`
# (scripts/package does it). Each install component is a package:
#
#   libvorlume0       the shared library under its SONAME (an ldconfig
#                     trigger, a shlibs file)
#   libvorlume-dev    the header, the .so link, the CMake package, vorlume.pc
#   vorlume-server    the server, its systemd unit, /etc/default/vorlume-server
#                     and its man page
#
# Each has /usr/share/doc/PACKAGE/copyright (machine-readable), changelog.gz
# and changelog.Debian.gz. The packages install under /usr, the library in
# the multiarch folder. Their dependencies on Debian's libraries are read off the binaries
# by dpkg-shlibdeps, so they name exactly the libraries the build linked, at
# the versions it was built against. The server carries the store statically
# and does not depend on libvorlume0. Its maintainer scripts are those
# dh_installsystemd writes (contrib/debian): installing enables and starts the
# unit, listening on 127.0.0.1 only; an upgrade restarts it, a removal stops
# it; where systemd is not running they only make the enablement symlinks.
#
# The maintainer and home page are the project's; a packager who builds them
# for another archive sets VORLUME_PACKAGE_MAINTAINER and
# VORLUME_PACKAGE_HOMEPAGE.
set(VORLUME_PACKAGE_MAINTAINER "vorlume developers <packages@vorlume.org>" CACHE STRING
    "The Maintainer of the Debian packages")
set(VORLUME_PACKAGE_HOMEPAGE "https://vorlume.org/" CACHE STRING "The Homepage of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlume)
set(CPACK_PACKAGE_VENDOR "vorlume")
set(CPACK_PACKAGE_CONTACT "${VORLUME_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packaged from the release as its first Debian revision: 0.3.0-1.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_INSTALL_PREFIX /usr)
# The prefix the install sees is /usr itself (the staging folder is a
# DESTDIR), so the systemd unit written at install time names
# /usr/bin/vorlume-server.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORLUME_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each package's Description is its own, synopsis first: CPack puts the
# project-wide summary before it unless that is CPack's default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# What the library is, said once: the first paragraph of two packages'
# descriptions. CPack indents the lines and marks the empty ones.
set(_about_library
    "vorlume is a time-series store that lives in the memory of the program\n"
    "that embeds it, behind a plain C interface. The program feeds it samples\n"
    "and JSON snapshots of a machine's counters and asks it queries in a\n"
    "subset of PromQL, answered with the JSON of the Prometheus HTTP API.\n\n")
string(JOIN "" _about_library ${_about_library})

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorlume${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/triggers)
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "embeddable in-memory time-series store (shared library)\n${_about_library}"
    "This package contains the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlume-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libvorlume${PROJECT_VERSION_MAJOR} (= ${_deb_version})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "embeddable in-memory time-series store (development files)\n${_about_library}"
    "This package contains the C header, the pkg-config file and the CMake\n"
    "package (find_package(vorlume)) for building programs that embed it.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vorlume-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm ${PROJECT_SOURCE_DIR}/contrib/debian/conffiles)
string(CONCAT CPACK_DEBIAN_SERVER_DESCRIPTION
    "PromQL server for this machine's counters and their history\n"
    "vorlume-server collects this machine's counters, keeps their history in\n"
    "memory and in a data directory, and answers PromQL over the Prometheus\n"
    "HTTP API as Prometheus 2.42 does, so that Grafana, promtool and\n"
    "Prometheus (through federation and remote read) can query it. It also\n"
    "takes remote write, evaluates recording and alerting rules, and serves a\n"
    "graph page.\n\n"
    "The package's systemd unit starts it listening on 127.0.0.1:9477, with\n"
    "the options that /etc/default/vorlume-server adds.")
# CPack writes the ldconfig call of its own into a library's postinst and
# postrm; the trigger above does it as Debian wants, so they are dropped.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-library-scripts.cmake)

# Each package's /usr/share/doc/PACKAGE: copyright, from LICENSE (and, for
# the server, the licences of what its graph page bundles), the release's
# CHANGELOG.md as changelog.gz and the packaging's own changelog.Debian.gz,
# installed only into the packages (EXCLUDE_FROM_ALL: a plain install has
# LICENSE and CHANGELOG.md under its DOCDIR).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _license_lines)
list(FILTER _license_lines EXCLUDE REGEX "^MIT License$")
set(VORLUME_COPYRIGHT "")
set(VORLUME_LICENSE_TEXT "")
set(_seen_text OFF)
foreach(_line IN LISTS _license_lines)
  if(NOT VORLUME_COPYRIGHT AND _line MATCHES "^Copyright \\(c\\) (.*)$")
    set(VORLUME_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(_line STREQUAL "")
    if(_seen_text)
      string(APPEND VORLUME_LICENSE_TEXT " .\n")
    endif()
  else()
    set(_seen_text ON)
    string(APPEND VORLUME_LICENSE_TEXT " ${_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" VORLUME_LICENSE_TEXT "${VORLUME_LICENSE_TEXT}")
set(_pkgdoc ${PROJECT_BINARY_DIR}/package-doc)
set(VORLUME_EXTRA_FILES "")
set(VORLUME_EXTRA_LICENSES "")
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/copyright.in ${_pkgdoc}/copyright @ONLY)
file(READ ${PROJECT_SOURCE_DIR}/contrib/debian/copyright-server-page.in VORLUME_EXTRA_FILES)
file(READ ${PROJECT_SOURCE_DIR}/contrib/debian/copyright-server-licenses.in VORLUME_EXTRA_LICENSES)
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/copyright.in ${_pkgdoc}/server/copyright @ONLY)

# The Debian changelog's one entry is dated as CHANGELOG.md dates the
# release ("## 0.3.0 — 2026-12-25"), in RFC 5322's form.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md _release ENCODING UTF-8 REGEX "^## ${PROJECT_VERSION} ")
if(NOT _release MATCHES "([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])")
  message(FATAL_ERROR "CHANGELOG.md has no dated section for ${PROJECT_VERSION}")
endif()
math(EXPR _y "${CMAKE_MATCH_1}")
math(EXPR _m "1${CMAKE_MATCH_2} - 100")
math(EXPR _d "1${CMAKE_MATCH_3} - 100")
# Sakamoto's rule for the day of the week (0 is Sunday).
set(_t 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR _i "${_m} - 1")
list(GET _t ${_i} _tm)
set(_yy ${_y})
if(_m LESS 3)
  math(EXPR _yy "${_y} - 1")
endif()
math(EXPR _wd "(${_yy} + ${_yy} / 4 - ${_yy} / 100 + ${_yy} / 400 + ${_tm} + ${_d}) % 7")
set(_days Sun Mon Tue Wed Thu Fri Sat)
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET _days ${_wd} _wday)
list(GET _months ${_i} _mon)
set(VORLUME_DEB_VERSION ${_deb_version})
set(VORLUME_DEB_DATE "${_wday}, ${CMAKE_MATCH_3} ${_mon} ${_y} 00:00:00 +0000")
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in ${_pkgdoc}/changelog.Debian @ONLY)
# gzip -n: no name or time in the file, so every build makes the same bytes.
foreach(_gz changelog.gz:${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog.Debian.gz:${_pkgdoc}/changelog.Debian)
  string(REGEX MATCH "^[^:]*" _out "${_gz}")
  string(REGEX REPLACE "^[^:]*:" "" _in "${_gz}")
  add_custom_command(OUTPUT ${_pkgdoc}/${_out}
    COMMAND sh -c "gzip -n9 -c \"$1\" >\"$2\"" sh ${_in} ${_pkgdoc}/${_out}
    DEPENDS ${_in} VERBATIM)
endforeach()
add_custom_target(vorlume_package_doc ALL DEPENDS ${_pkgdoc}/changelog.gz ${_pkgdoc}/changelog.Debian.gz)
foreach(_pkg library:libvorlume${PROJECT_VERSION_MAJOR} development:libvorlume-dev server:vorlume-server)
  string(REPLACE ":" ";" _pkg "${_pkg}")
  list(GET _pkg 0 _component)
  list(GET _pkg 1 _name)
  set(_copyright ${_pkgdoc}/copyright)
  if(_component STREQUAL "server")
    set(_copyright ${_pkgdoc}/server/copyright)
  endif()
  install(FILES ${_copyright} ${_pkgdoc}/changelog.gz ${_pkgdoc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_name} COMPONENT ${_component} EXCLUDE_FROM_ALL)
  # These packages are not uploaded to Debian's archive, so their first
  # changelog entry closes no "intent to package" bug there.
  file(WRITE ${_pkgdoc}/lintian/${_name} "${_name}: initial-upload-closes-no-bugs\n")
  install(FILES ${_pkgdoc}/lintian/${_name} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/vorlume-server.default DESTINATION /etc/default
        RENAME vorlume-server COMPONENT server EXCLUDE_FROM_ALL)

include(CPack)
