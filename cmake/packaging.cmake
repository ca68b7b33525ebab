# Debian packages from one build: `cpack --config BUILD/CPackConfig.cmake`
# (scripts/package does it). Each install component is a package:
#
#   libvorlume0       the shared library under its SONAME, with the licence
#   libvorlume-dev    the header, the .so link, the CMake package, vorlume.pc
#   vorlume-server    the server, its systemd unit and its man page
#
# The packages install under /usr. Their dependencies on Debian's libraries
# are read off the binaries by dpkg-shlibdeps, so they name exactly the
# libraries the build linked, at the versions it was built against. The
# server carries the store statically and does not depend on libvorlume0.
# Installing the server enables nothing: `systemctl enable --now
# vorlume-server` starts it, listening on 127.0.0.1 only.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlume)
set(CPACK_PACKAGE_VENDOR "vorlume")
set(CPACK_PACKAGE_CONTACT "vorlume developers <vorlume@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "embeddable in-memory time-series store")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/vorlume")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvorlume${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "embeddable in-memory time-series store: the shared library\n A store of Windows machine counters fed with samples and JSON snapshots,\n answering PromQL-subset queries with Prometheus-shaped JSON.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorlume-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libvorlume${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "embeddable in-memory time-series store: development files\n The C header, the CMake package (find_package(vorlume)) and vorlume.pc.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vorlume-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "this machine's counters over the Prometheus HTTP API\n vorlume-server collects the machine's counters, keeps their history and\n answers PromQL over the Prometheus HTTP API, remote write and read.")

include(CPack)
