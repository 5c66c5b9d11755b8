#pragma once
// Where the device's file system lives on this machine.

#include <string>

namespace plat {

// Maps a device path ("\Dravino\config.ini") to this machine: the device root is the user config
// folder (Qt's generic config location, $XDG_CONFIG_HOME or ~/.config), backslashes become "/".
std::string mapDevicePath(const std::string& devicePath);

} // namespace plat
