// ThemeText: the small text and file helpers the theme readers share:
// Unicode trimming, case-blind comparison, names made from file names, and
// reading an outside file of bounded size without blocking. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::ThemeText {

// Without Unicode white space and line ends (U+0085, U+2028 and the other
// separators included) at either end. Invalid UTF-8 is never trimmed.
std::string_view trimmedOfWhiteSpace(std::string_view text);

// Without spaces and tabs at either end.
std::string_view trimmedOfBlanks(std::string_view text);

// Whether a and b are equal when both are lower-cased by Unicode's rules.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Whether text contains part, both lower-cased by the rules of the person's locale.
bool containsIgnoringCase(std::string_view text, std::string_view part);

// Each word (a run between spaces, tabs and line ends) with its first
// character in title case; the rest left as it is.
std::string capitalized(std::string_view text);

// The lines between the line breaks (line feed, vertical tab, form feed,
// carriage return, U+0085, U+2028, U+2029; a carriage return with its line
// feed is one break), empty lines dropped.
std::vector<std::string_view> lines(std::string_view text);

// Files from outside larger than this are not read.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

// The bytes of a regular file of at most maxBytes. Fails ("open", "read" or
// "fstat" with errno; EFBIG past the limit, EINVAL for anything but a regular
// file) without ever waiting on a pipe or device put in the file's place.
tl::expected<std::string, SystemError> readFile(const std::filesystem::path& path,
                                               std::size_t maxBytes = kMaxFileBytes);

// folder joined with a relative path taken from a file, leading "/" dropped so
// it never replaces the folder, then "." and ".." resolved lexically.
std::filesystem::path joined(const std::filesystem::path& folder, std::string_view relative);

}  // namespace vesk::ThemeText
