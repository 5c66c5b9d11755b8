# Installation and the Debian packages (CPack, DEB generator), one package per component:
#   coletor-estoque       the collector: /usr/bin/ColetorEstoque, its desktop entry and icons
#   coletor-stock-server  the bundled stock server as /usr/bin/coletor-stock-server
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

install(TARGETS ColetorEstoque RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES packaging/coletor-estoque.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(DIRECTORY ${COLETOR_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT client)
# A name of its own in /usr/bin, where a bare "stock-server" could meet another program's.
install(PROGRAMS $<TARGET_FILE:stock-server> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME coletor-stock-server COMPONENT server)
# The service (installed, not enabled) and its system user; the maintainer scripts create the
# user and leave the database behind on removal.
install(FILES packaging/server/coletor-stock-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES packaging/server/coletor-stock-server.sysusers
        DESTINATION lib/sysusers.d RENAME coletor-stock-server.conf COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coletor-estoque)
set(CPACK_PACKAGE_VENDOR "ColetorEstoque")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ColetorEstoque maintainers <maintainers@coletor-estoque.invalid>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME coletor-estoque)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION x11)
# The screens ask for Arial, whose metric twin is Liberation.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "coletor-stock-server")
# First line: the synopsis; the rest: the extended description.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "Stock-control client for handheld barcode collectors
Looks products up by code or barcode, shows their stock balance and writes quantities
off to a cost centre, each operation one HTTP GET to a stock server answering JSON.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME coletor-stock-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/server/postrm")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "Reference stock server for the ColetorEstoque collectors
Serves the collectors' four methods over REST from an SQLite database, with import and
export of CSV files. Installs a systemd service, coletor-stock-server, that IT enables.")

include(CPack)
