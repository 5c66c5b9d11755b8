#pragma once
// Whole-file reading and replacing for the program's stores (settings and the like).
//
// replaceFile writes the new content to a temporary file in the same folder, gives it the old
// file's permissions (and owner, where the process may), flushes it to disk, renames it over the
// old one and flushes the folder, so an interrupted save leaves either the old file or the new
// one, never a part of it. A file that is a symbolic link is replaced where the link points, so
// the link stays a link. A device or a pipe at the path (/dev/stdout, a FIFO) is written into as
// it is: it cannot be replaced, and renaming over it would put a file in its place.
//
// The temporary file is named ".<name>.tmp<pid>-<n>" after the file it replaces and the process
// that writes it, so one left behind by a save killed half-way can be told from a running
// writer's and removed (removeLeftoverTemporaries, also done by every replaceFile).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// What tells one state of a file from another: the file itself (a file replaced by a rename is
// another one), its size, and the times of its last write and last change of any kind, to the
// nanosecond. The change time is set by the system at every write, rename onto the path, change
// of permissions or of the other times, and cannot be set back by anyone.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t written = 0;  // ns since the epoch
    std::int64_t changed = 0;  // ns since the epoch

    bool operator==(const FileStamp&) const = default;

    // Whether the file's last change is far enough in the past that any change from now on gives
    // it another stamp. A file's times have the file system's granularity (up to 2 s), so a file
    // changed a moment ago could be changed again within the same tick, with the same size and
    // the same times: only a settled stamp tells that nothing changed.
    bool settled() const;
};

// The stamp of the regular file at the path now; none when there is no regular file there or it
// cannot be looked at.
std::optional<FileStamp> stampOf(const std::string& path);

// The whole content of the file at the path into `out`; false when there is no file there
// (nothing, or a folder). Throws plat::Error "Unable to open file \"<path>\"" when something is
// there but cannot be read as a regular file. When `stamp` is given it receives the stamp of the
// file that was read, taken before reading it.
bool readWholeFile(const std::string& path, std::string& out, FileStamp* stamp = nullptr);

// Creates the folders the path needs, then replaces the file at the path with `content`.
// Throws plat::Error "Could not create directory \"<folder>/\"" or
// "Unable to create file \"<path>\"".
void replaceFile(const std::string& path, std::string_view content);

// Removes the temporary files of the file at the path (where a link there points) whose writing
// process is gone. Those of a running process, and every other file, stay. Never throws: what
// cannot be listed or removed is left as it is.
void removeLeftoverTemporaries(const std::string& path);

} // namespace plat
