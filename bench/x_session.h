#pragma once
// What the GUI measures share: a connection to the X server named by $DISPLAY that hears about
// top-level windows, the owner of a window (_NET_WM_PID), a settings folder of its own for the
// program under test, and starting and ending that program.

#include <xcb/xcb.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

struct X {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t wmPid = 0;
};

// Connects (waiting up to 10 s for a server that is still coming up) and asks for the root's
// substructure notifications, so every window mapped shows as a MapNotify.
std::optional<X> connectX();
// The _NET_WM_PID of a window, or -1.
long windowPid(const X& x, xcb_window_t w);

// A settings folder for one start of the program: its "URLServer" set to `url`, branch 1, stock
// cost centre 10, a private runtime folder; removed with the object.
class SettingsFolder {
public:
    explicit SettingsFolder(const std::string& url);
    ~SettingsFolder();
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Forks and starts `program` on the xcb platform with this settings folder.
pid_t startProgram(const std::string& program, const SettingsFolder& folder);
// Ends it (SIGTERM) and waits for it.
void endProgram(pid_t pid);
bool stillRunning(pid_t pid);

// Waits for the MapNotify of a top-level window of `pid`; its arrival time and the window.
struct Mapped {
    xcb_window_t window = 0;
    Clock::time_point at;
};
std::optional<Mapped> waitForWindow(const X& x, pid_t pid, Clock::time_point deadline);

// Resident memory (VmRSS) of a process in KiB, or -1.
long residentKb(pid_t pid);

} // namespace bench
