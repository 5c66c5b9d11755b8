#pragma once
// Where the device's file system lives on this machine.

#include <string>
#include <vector>

namespace plat {

// Maps a device path ("\Dravino\config.ini") to this machine: the device root is the user config
// folder (Qt's generic config location, $XDG_CONFIG_HOME or ~/.config), backslashes become "/".
std::string mapDevicePath(const std::string& devicePath);

// The same device path under each system-wide config folder, most important first: the absolute
// folders of $XDG_CONFIG_DIRS (separated by ":"; unset or empty: /etc/xdg), as the XDG base
// directory rules have them. What IT installs there sits beneath the user's own files.
std::vector<std::string> mapSystemDevicePaths(const std::string& devicePath);

} // namespace plat
