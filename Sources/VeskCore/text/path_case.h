// Gives a path the letter case under which its folders and file are stored,
// for volumes that find names whatever their case. Blocking file-system
// calls; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::PathCase {

// The name of the item at path as stored in its folder (a symbolic link's own
// name), or absent when there is no item.
std::optional<std::string> diskName(const std::string& path);

// path with every component below folder spelled as stored, as long as the
// components exist and differ from the stored names only in letter case;
// from the first missing component on, the rest is kept as typed. A path
// outside folder comes back unchanged.
std::string onDisk(std::string_view path, std::string_view folder);
std::string onDisk(std::string_view path);

// The same walk with another lookup of stored names.
using NameLookup = std::function<std::optional<std::string>(const std::string&)>;
std::string onDisk(std::string_view path, std::string_view folder, const NameLookup& lookup);

}  // namespace vesk::PathCase
