// Character-set conversion and detection through ICU: strict decoding and
// lossless encoding by converter name, and a statistical guess of the
// character set of some bytes. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The bytes as UTF-16, or nothing when any byte sequence is illegal, unassigned
// or cut short in that character set. The bytes that windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) are unassigned.
std::optional<std::u16string> decodeCharset(std::string_view bytes, const char* charset);

// The text in that character set, or nothing when any character has no exact
// mapping (in windows-1252, the C1 controls of its undefined bytes have none).
std::optional<std::string> encodeCharset(std::u16string_view text, const char* charset);

// UTF-8 to UTF-16 and back; nothing for ill-formed input (lone surrogates included).
std::optional<std::u16string> utf16FromUTF8(std::string_view text);
std::optional<std::string> utf8FromUTF16(std::u16string_view text);

// The detector's likeliest character set for the bytes, with its confidence
// from 0 (none) to 100; nothing when it has no answer.
struct CharsetGuess {
  std::string name;
  int confidence = 0;
};
std::optional<CharsetGuess> likeliestCharset(std::string_view bytes);

// ICU's standard (MIME, else IANA, else canonical) name of a character set; nothing when unknown.
std::optional<std::string> standardCharsetName(const char* charset);

// Whether two character-set names mean the same (ICU's loose name comparison).
bool sameCharsetName(const char* a, const char* b);

}  // namespace vesk::platform
