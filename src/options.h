// The collector's command line, read before any Qt object exists so that --help and --version
// work without a display.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace options {

struct CommandLine {
    // Set for --help, --version and a command line that cannot be used: main returns exitCode
    // at once, without opening a window.
    bool exit = false;
    int exitCode = 0;
    // The collector's options that were given, by long name; switches have an empty value.
    std::map<std::string, std::string> values;

    bool has(const std::string& name) const { return values.count(name) != 0; }
};

// Reads the collector's own options and steps over Qt's (-platform, -style, -geometry...),
// which stay in argv for QApplication. Help and version go to `out`; a fault goes to `err`,
// followed by the usage, and gives exit code 2.
CommandLine parse(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

} // namespace options
