# The Debian package, made by `cpack -G DEB` in the build folder (scripts/package) from what the
# build holds: the install tree under /usr/lib/pluginserver (the program finds everything relative
# to itself, and /usr/bin/pluginserver links to it), the site file as a conffile and its example,
# the service unit and its drop-in example. postinst makes the system user pluginserver.
set(CPACK_GENERATOR DEB)
# cpack installs what is built; without this its install step would build every target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME pluginserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/lib/pluginserver)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_PACKAGE_CONTACT "pluginserver developers <pluginserver@example.com>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "pluginserver developers <pluginserver@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host of the people-counting and heatmap report plug-in")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pluginserver loads the report plug-in and gives it a durable store, an event
database of counting data, mail, the relay to other stations and a log. It
makes scheduled reports (CSV files, charts and heatmap snapshots), exports
and mails them, keeps a ledger of every run, and serves a web console, a
health check and metrics. It runs as the confined service pluginserver.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# By Debian package name: the libraries the programs link and what they start or load at run
# time (the SQL drivers, the private X display, the fonts the snapshots' tree links to).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libgcc-s1, libqt5core5a, libqt5gui5, \
libqt5widgets5, libqt5network5, libqt5sql5, libqt5sql5-sqlite, libqt5sql5-psql, libqt5charts5, \
libqt5webenginewidgets5, libqt5webchannel5, libcurl4, libssl3, libsystemd0, libcpp-httplib0.11, libsqlite3-0, \
xvfb, xauth, fonts-roboto-unhinted")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES TRUE)
# The files outside the install tree, added to the package's folder before it is packed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StageSystemFiles.cmake)
set(CPACK_PS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_PS_README ${CMAKE_SOURCE_DIR}/README.md)
include(CPack)
