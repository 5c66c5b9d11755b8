#pragma once
// Whole-file reading and replacing for the program's stores (settings and the like).
//
// replaceFile writes the new content to a temporary file in the same folder, gives it the old
// file's permissions (and owner, where the process may), flushes it to disk, renames it over the
// old one and flushes the folder, so an interrupted save leaves either the old file or the new
// one, never a part of it. A file that is a symbolic link is replaced where the link points, so
// the link stays a link.
//
// The temporary file is named ".<name>.tmp<pid>-<n>" after the file it replaces and the process
// that writes it, so one left behind by a save killed half-way can be told from a running
// writer's and removed (removeLeftoverTemporaries, also done by every replaceFile).

#include <string>
#include <string_view>

namespace plat {

// The whole content of the file at the path into `out`; false when there is no file there
// (nothing, or a folder). Throws plat::Error "Unable to open file \"<path>\"" when something is
// there but cannot be read as a regular file.
bool readWholeFile(const std::string& path, std::string& out);

// Creates the folders the path needs, then replaces the file at the path with `content`.
// Throws plat::Error "Could not create directory \"<folder>/\"" or
// "Unable to create file \"<path>\"".
void replaceFile(const std::string& path, std::string_view content);

// Removes the temporary files of the file at the path (where a link there points) whose writing
// process is gone. Those of a running process, and every other file, stay. Never throws: what
// cannot be listed or removed is left as it is.
void removeLeftoverTemporaries(const std::string& path);

} // namespace plat
