// The text of a mirror's pending-saves file: one compact JSON object of
// server paths to base times. A server path that is not UTF-8, or that holds
// U+FFFD, is written as "%" and the path with "%", control bytes and every
// byte from 0x80 up as "%" and two hex digits, so that its bytes come back
// whole (a path of the file always starts with "/"). A plain key holding
// U+FFFD therefore comes from an earlier format, which wrote such names
// repaired: it names no file the server surely has. A key of "?" and a
// path's key marks a mirror file not yet checked against the server since
// the record was found damaged; its value is that file's time then. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::PendingSavesFile {

// What a file's text gave.
struct Loaded {
  std::map<std::string, std::int64_t> saves;  // every entry that reads
  std::set<std::string> repairedNames;        // keys of the earlier format, repaired with U+FFFD
  std::map<std::string, std::int64_t> unchecked;  // mirror files whose edits are not known, to their times
  bool whole = true;                          // false: some of the text did not read
  bool operator==(const Loaded&) const = default;
};

// The file's text; nothing when it cannot be encoded. Paths among
// `repairedNames` keep their plain key, so they are known again when read.
std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves,
                                  const std::set<std::string>& repairedNames = {},
                                  const std::map<std::string, std::int64_t>& unchecked = {});

// The saves in a file's text. A text that is no object of integer times is
// not whole: the entries that read are kept all the same, up to where a text
// cut short (or a stray byte) ends them, and a value that is no integer is
// left out. A "%" key whose escapes do not read is left out and does not
// make the text less whole.
Loaded decode(std::string_view text);

}  // namespace vesk::PendingSavesFile
