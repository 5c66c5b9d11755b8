# Compiler warnings for our own code (src/, tools/, tests/, bench/, fuzz/), with g++ and clang.
# Third-party headers stay quiet: those of imported targets (Qt, GoogleTest, Boost, Google
# Benchmark, cpp-httplib, SQLite) are system headers to the compiler, and RapidJSON and ALSA come
# from the system include folder.
#   -Wall -Wextra      the common set: unused values, sign comparisons, missing initialisers, ...
#   -Wshadow           a local that hides a member or an outer local: the screens' handlers work
#                      on members with short Portuguese names, where a hidden one reads as valid
#   -Wnon-virtual-dtor -Woverloaded-virtual   screens and displays are used through their bases
#   -Wformat=2         the fprintf-style messages of the tools and tests
#   -Wimplicit-fallthrough  the reader's state machines (HTTP answer, INI, CSV)
# -Wconversion is left off: most of what it reports here is Qt's int sizes against size_t.
# COLETOR_WERROR (off by default, on in scripts/test.sh) makes them errors, so the test run stops
# on a new warning while a newer compiler on a user's machine does not stop the build.
option(COLETOR_WERROR "Treat compiler warnings in the project's code as errors" OFF)
set(COLETOR_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2
    -Wimplicit-fallthrough)
if(COLETOR_WERROR)
  list(APPEND COLETOR_WARNINGS -Werror)
endif()
add_compile_options(${COLETOR_WARNINGS})
