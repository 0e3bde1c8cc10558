// Unicode helpers over UTF-8 text: canonical equivalence and NFC. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::unicode {

// True when every byte is ASCII (such text is its own NFC form).
bool isASCII(std::string_view s);

// The NFC form of s; invalid UTF-8 sequences become U+FFFD.
std::string nfc(std::string_view s);

// Whether a and b are canonically equivalent ("é" precomposed equals "e" and a combining mark).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Lower-cased with Unicode rules in the root locale (ASCII stays a byte-level fast path).
std::string lowercased(std::string_view s);

// A hash that agrees with canonicallyEqual.
std::size_t canonicalHash(std::string_view s);

}  // namespace vesk::unicode
