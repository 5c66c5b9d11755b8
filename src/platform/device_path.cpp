#include "platform/device_path.h"

#include <QStandardPaths>

#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

// The text of an environment variable, told apart from its absence.
std::string environment(const char* name, bool& present)
{
    const char* value = std::getenv(name);
    present = value != nullptr;
    return present ? value : std::string();
}

// The user config folder as Qt works it out, which takes it from XDG_CONFIG_HOME or else from
// HOME on every call. The settings are read on every server call, so the folder is kept with
// what it came from and worked out again only when one of those changes.
std::string configRoot()
{
    struct Kept {
        std::mutex mutex;
        bool valid = false;
        bool testMode = false;
        bool xdgPresent = false;
        bool homePresent = false;
        std::string xdg;
        std::string home;
        std::string root;
    };
    static Kept kept;
    bool xdgPresent = false;
    bool homePresent = false;
    std::string xdg = environment("XDG_CONFIG_HOME", xdgPresent);
    std::string home = environment("HOME", homePresent);
    const bool testMode = QStandardPaths::isTestModeEnabled();
    std::lock_guard lock(kept.mutex);
    if (!kept.valid || kept.testMode != testMode || kept.xdgPresent != xdgPresent || kept.xdg != xdg
        || kept.homePresent != homePresent || kept.home != home) {
        kept.root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
        kept.valid = true;
        kept.testMode = testMode;
        kept.xdgPresent = xdgPresent;
        kept.homePresent = homePresent;
        kept.xdg = std::move(xdg);
        kept.home = std::move(home);
    }
    return kept.root;
}

// The device path under a folder, with "/" for every backslash.
std::string under(std::string path, const std::string& devicePath)
{
    const std::size_t start = path.size();
    if (!devicePath.empty() && devicePath.front() != '\\' && devicePath.front() != '/')
        path += '/';
    path += devicePath;
    for (std::size_t i = start; i < path.size(); ++i)
        if (path[i] == '\\') path[i] = '/';
    return path;
}

} // namespace

std::string mapDevicePath(const std::string& devicePath)
{
    return under(configRoot(), devicePath);
}

std::vector<std::string> mapSystemDevicePaths(const std::string& devicePath)
{
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    const std::string dirs = value && *value ? value : "/etc/xdg";
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Relative folders are not taken, and a trailing "/" is not doubled.
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (!dir.empty() && dir.front() == '/') paths.push_back(under(dir == "/" ? std::string() : dir, devicePath));
        start = end + 1;
    }
    return paths;
}

} // namespace plat
