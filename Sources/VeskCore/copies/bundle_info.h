// Reading an app bundle's Contents/Info.plist (XML or binary property list).
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vesk::BundleInfo {

// The largest Info.plist read.
inline constexpr std::size_t kMaxBytes = 1024 * 1024;

// The text values of the top dictionary (values of other kinds left out);
// nothing when the file is missing, too large or not a dictionary.
std::optional<std::map<std::string, std::string>> read(const std::filesystem::path& bundle);

// One text value; nothing when the file or the value is missing.
std::optional<std::string> value(const std::filesystem::path& bundle, const std::string& key);

// The bundle's CFBundleShortVersionString.
std::optional<std::string> version(const std::filesystem::path& bundle);

// The bundle's executable, Contents/MacOS/Vesk.
std::filesystem::path executable(const std::filesystem::path& bundle);

}  // namespace vesk::BundleInfo
