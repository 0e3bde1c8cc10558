// CappedLog: append-only log files that never grow much past a limit. When an
// append takes a file past its limit the file is cut to its newest limit/2
// bytes. One lock serialises every append and read of the process; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::CappedLog {

// Appends bytes to the file (making it and its folders); reports nothing. Empty
// bytes touch nothing.
void append(std::string_view bytes, const std::filesystem::path& path, std::size_t limit);

// The last `count` non-empty lines among the file's last 16,384 bytes, oldest
// first, trimmed of spaces and tabs; invalid UTF-8 becomes U+FFFD. Empty when
// the file cannot be read.
std::vector<std::string> lastLines(const std::filesystem::path& path, std::size_t count);

}  // namespace vesk::CappedLog
