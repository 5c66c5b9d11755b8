# Installation and the Debian packages (CPack, DEB generator), one package per component:
#   coletor-estoque       the collector: /usr/bin/ColetorEstoque, its desktop entry, icons,
#                         AppStream file, manual page, guide (README.md) and the kiosk's
#                         systemd unit (installed, not enabled)
#   coletor-stock-server  the bundled stock server as /usr/bin/coletor-stock-server, its manual page,
#                         its guide (tools/stock-server/README.md), its service and the service's
#                         options in /etc/default
# each with its copyright file and Debian changelog, and a -dbgsym package with debug symbols.
# Build them with scripts/package.sh.

include(GNUInstallDirs)

# The icon in the hicolor sizes, drawn by the program's own icon code at build time.
add_executable(coletor-icon packaging/icon_tool.cpp)
target_link_libraries(coletor-icon PRIVATE coletor_gui)
set(COLETOR_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
set(COLETOR_ICON_SIZES 16 24 32 48 64 96 128 192 256 512)
set(COLETOR_ICON_FILES)
foreach(side IN LISTS COLETOR_ICON_SIZES)
  list(APPEND COLETOR_ICON_FILES ${COLETOR_ICON_DIR}/${side}x${side}/apps/coletor-estoque.png)
endforeach()
add_custom_command(OUTPUT ${COLETOR_ICON_FILES}
  # No display needed; under the sanitizers Qt's own allocations at exit are not ours to report.
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:coletor-icon> ${COLETOR_ICON_DIR} coletor-estoque
  DEPENDS coletor-icon
  COMMENT "Drawing the application icon")
add_custom_target(coletor-icons ALL DEPENDS ${COLETOR_ICON_FILES})

# The Debian changelog carries the package history; its newest entry must be this version
# (Debian revision COLETOR_DEB_REVISION), and its date is the release date the AppStream file shows.
set(COLETOR_DEB_REVISION 1)
set(COLETOR_DEB_VERSION ${PROJECT_VERSION}-${COLETOR_DEB_REVISION})
file(STRINGS packaging/changelog COLETOR_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT COLETOR_CHANGELOG_TOP MATCHES "^coletor-estoque \\(${COLETOR_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not ${COLETOR_DEB_VERSION}: "
                      "add an entry for this version")
endif()
file(STRINGS packaging/changelog COLETOR_CHANGELOG_DATE REGEX "^ -- .*  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*  (.*)$" "\\1" COLETOR_CHANGELOG_DATE "${COLETOR_CHANGELOG_DATE}")
execute_process(COMMAND date -u -d "${COLETOR_CHANGELOG_DATE}" +%Y-%m-%d
                OUTPUT_VARIABLE COLETOR_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Manual pages and the AppStream file carry the version; manual pages and the changelog are
# installed compressed, without a timestamp in the gzip header (the same bytes on every build).
set(COLETOR_DOC_DIR ${CMAKE_CURRENT_BINARY_DIR}/doc)
configure_file(packaging/man/ColetorEstoque.1.in ${COLETOR_DOC_DIR}/ColetorEstoque.1 @ONLY)
configure_file(packaging/man/coletor-stock-server.1.in ${COLETOR_DOC_DIR}/coletor-stock-server.1 @ONLY)
configure_file(packaging/coletor-estoque.metainfo.xml.in
               ${COLETOR_DOC_DIR}/invalid.coletor_estoque.ColetorEstoque.metainfo.xml @ONLY)
set(COLETOR_GZ_FILES)
foreach(source IN ITEMS ${COLETOR_DOC_DIR}/ColetorEstoque.1 ${COLETOR_DOC_DIR}/coletor-stock-server.1
                        ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
                        ${CMAKE_CURRENT_SOURCE_DIR}/tools/stock-server/README.md)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  add_custom_command(OUTPUT ${COLETOR_DOC_DIR}/${name}.gz
    COMMAND gzip -9 -n -c ${source} > ${COLETOR_DOC_DIR}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND COLETOR_GZ_FILES ${COLETOR_DOC_DIR}/${name}.gz)
endforeach()
# The collector's guide, beside the server's of the same name.
add_custom_command(OUTPUT ${COLETOR_DOC_DIR}/client/README.md.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${COLETOR_DOC_DIR}/client
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/README.md > ${COLETOR_DOC_DIR}/client/README.md.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/README.md VERBATIM)
list(APPEND COLETOR_GZ_FILES ${COLETOR_DOC_DIR}/client/README.md.gz)
add_custom_target(coletor-docs ALL DEPENDS ${COLETOR_GZ_FILES})

install(TARGETS ColetorEstoque RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${COLETOR_DOC_DIR}/ColetorEstoque.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
install(FILES ${COLETOR_DOC_DIR}/invalid.coletor_estoque.ColetorEstoque.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
install(FILES packaging/coletor-estoque.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(DIRECTORY ${COLETOR_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT client)
# The guide: settings, the system-wide settings and their lock, the kiosk and its user.
install(FILES ${COLETOR_DOC_DIR}/client/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/coletor-estoque
        COMPONENT client)
# The kiosk (the collector on the console at boot, without X): installed, not enabled; its user is
# made by IT (the unit's comment and the guide say how), and purge takes its enablement.
install(FILES packaging/client/coletor-kiosk.service DESTINATION lib/systemd/system COMPONENT client)
# A name of its own in /usr/bin, where a bare "stock-server" could meet another program's.
install(PROGRAMS $<TARGET_FILE:stock-server> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME coletor-stock-server COMPONENT server)
# The service (installed, not enabled) and its system user; the maintainer scripts create the
# user, restart a running service on upgrade and leave the database and the user behind, even
# on purge.
install(FILES packaging/server/coletor-stock-server.service packaging/server/coletor-stock-server@.service
        DESTINATION lib/systemd/system COMPONENT server)
# The service's options, a conffile: IT's changes survive upgrades, purge removes it.
install(FILES packaging/server/coletor-stock-server.default
        DESTINATION /etc/default RENAME coletor-stock-server COMPONENT server)
install(FILES packaging/server/coletor-stock-server.sysusers
        DESTINATION lib/sysusers.d RENAME coletor-stock-server.conf COMPONENT server)
install(FILES ${COLETOR_DOC_DIR}/coletor-stock-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT server)
# nginx in front of several servers on one PostgreSQL database (shown in the guide and the manual).
install(FILES packaging/server/nginx-coletor-stock-server.conf packaging/server/coletor-stock-server@.default
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/coletor-stock-server/examples COMPONENT server)
# The server's guide: options, the service, and the columns of the CSV imports.
install(FILES ${COLETOR_DOC_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/coletor-stock-server
        COMPONENT server)
# Each package's copyright file, changelog and lintian overrides (each override says why).
foreach(pair IN ITEMS client:coletor-estoque server:coletor-stock-server)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${COLETOR_DOC_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES packaging/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coletor-estoque)
set(CPACK_PACKAGE_VENDOR "ColetorEstoque")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${COLETOR_DEB_REVISION})
# Binaries are stripped into the packages; their debug symbols go to <package>-dbgsym (.ddeb),
# found by build id under /usr/lib/debug/.build-id as Debian's own.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CONTACT "ColetorEstoque maintainers <maintainers@coletor-estoque.invalid>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME coletor-estoque)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION x11)
# The scan sounds and the write-off journal open ALSA's and SQLite's libraries when first needed
# (dlopen), out of dpkg-shlibdeps' sight: named here, each with the oldest version that has every
# function the program calls.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libasound2 (>= 1.0.16), libsqlite3-0 (>= 3.7.14)")
# The screens ask for Arial, whose metric twin is Liberation.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-liberation, fonts-dejavu-core")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "coletor-stock-server, qt6-wayland")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_SOURCE_DIR}/packaging/client/postrm")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# First line: the synopsis; the rest: the extended description.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "Stock-control client for handheld barcode collectors
Looks products up by code or barcode, shows their stock balance and writes
quantities off to a cost centre, each operation one HTTP GET to a stock
server answering JSON.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME coletor-stock-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/conffiles;${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The maintainer scripts: adduser where systemd-sysusers is missing, deb-systemd-invoke to stop
# the service (it honours the local policy on starting and stopping services; init-system-helpers
# is essential).
# libjs-chart.js: the office console serves Chart.js from where Debian installs it (libsodium and
# libqrencode are found by dpkg-shlibdeps).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, libjs-chart.js")
# Several servers on one PostgreSQL database, behind nginx (the sample in the examples).
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql, nginx-light")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "Reference stock server for the ColetorEstoque collectors
Serves the collectors' four methods over REST from an SQLite database, or
from a PostgreSQL database that several servers share behind a load
balancer, with import and export of CSV files. Installs a systemd service,
coletor-stock-server, that IT enables.")

include(CPack)
