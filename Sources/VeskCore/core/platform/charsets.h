// Character-set conversion and detection through ICU: strict decoding and
// lossless encoding by converter name, and a statistical guess of the
// character set of some bytes. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

// The bytes as UTF-16, or nothing when any byte sequence is illegal, unassigned
// or cut short in that character set.
std::optional<std::u16string> decodeCharset(std::string_view bytes, const char* charset);

// The text in that character set, or nothing when any character has no exact mapping.
std::optional<std::string> encodeCharset(std::u16string_view text, const char* charset);

// UTF-8 to UTF-16 and back; nothing for ill-formed input (lone surrogates included).
std::optional<std::u16string> utf16FromUTF8(std::string_view text);
std::optional<std::string> utf8FromUTF16(std::u16string_view text);

// Character-set names the detector proposes for the bytes, most likely first.
std::vector<std::string> detectCharsets(std::string_view bytes);

// ICU's standard (MIME, else IANA, else canonical) name of a character set; nothing when unknown.
std::optional<std::string> standardCharsetName(const char* charset);

// Whether two character-set names mean the same (ICU's loose name comparison).
bool sameCharsetName(const char* a, const char* b);

}  // namespace vesk::platform
