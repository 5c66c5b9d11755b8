# coletor_httplib: cpp-httplib for the tests that talk to the stock server through it.
find_package(PkgConfig REQUIRED)
# Debian ships cpp-httplib as a compiled library; its pkg-config flags select the same build
# options (and so the same class layouts) the library was compiled with.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

add_library(coletor_httplib INTERFACE)
target_link_libraries(coletor_httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
