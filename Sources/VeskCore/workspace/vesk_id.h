// Short random identifiers of items, tab groups, splits, start entries and
// review notes: a one-letter prefix, "-" and six symbols. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::VeskID {

// The 31 symbols: lower-case letters without i, l and o, and the digits 2 to 9.
inline constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// The prefix, "-" and six symbols drawn without bias from the system's
// cryptographic random source ("i" items, "g" groups, "s" splits and starts,
// "c" review notes). Uniqueness is not checked. Never fails.
std::string make(std::string_view prefix);

// The alphabet index one random word maps to: the high 64 bits of word times
// 31; nothing when the low 64 bits fall below 2^64 mod 31, and a new word must
// be drawn.
std::optional<int> symbolIndex(std::uint64_t word);

}  // namespace vesk::VeskID
