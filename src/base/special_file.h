// Files that are not files: a device, a pipe or a socket at a path (a symbolic link followed).
// A writer that saves by renaming a new file over the old one must write into these in place:
// the rename would put a plain file where the device or pipe stood (run as root, even over
// /dev/null), and whoever reads from the pipe would wait for nothing.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// True when a device, a pipe or a socket stands at the path.
bool isSpecialFile(const std::string& path);

// Writes the whole content into what stands at the path, opened for writing as it is (never
// made, never cut short: a device or a pipe has nothing to cut). False, with errno set, when it
// cannot be opened or written.
bool writeInto(const std::string& path, std::string_view content);

} // namespace plat
