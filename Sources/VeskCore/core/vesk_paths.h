// Where the system's files live: the support folder, the configuration
// folder and the control socket. Read from the environment on every call; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::VeskPaths {

// VESK_HOME, else "Library/Application Support/Vesk" in the home folder.
// A relative value is taken under the working folder.
std::filesystem::path supportDirectory();

// VESK_CONFIG_HOME, else ".config/vesk" in the home folder.
std::filesystem::path configDirectory();

// VESK_SOCKET unchanged, else "control.sock" in the support folder.
std::string socket();

// The current user's home folder: HOME, else the password database.
std::filesystem::path homeDirectory();

}  // namespace vesk::VeskPaths
