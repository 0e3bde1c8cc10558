// TextEncodings: how a file's bytes become text and text becomes bytes again:
// the encodings offered by name, detection, strict decoding, and lossless
// encoding that keeps a byte-order mark exactly when the file had one.
// Text is UTF-8. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// An encoding identifier; equal identifiers are the same encoding.
struct TextEncoding {
  std::uint64_t rawValue = 0;
  bool operator==(const TextEncoding&) const = default;

  static const TextEncoding ascii, utf8, utf16LittleEndian, utf16BigEndian, utf32LittleEndian, utf32BigEndian,
      windows1252, isoLatin1, isoLatin2, windows1250, windows1251, windows1253, windows1254, koi8R, gb18030, big5,
      shiftJIS, japaneseEUC, iso2022JP, koreanEUC, macOSRoman;
};

inline constexpr TextEncoding TextEncoding::ascii{1};
inline constexpr TextEncoding TextEncoding::japaneseEUC{3};
inline constexpr TextEncoding TextEncoding::utf8{4};
inline constexpr TextEncoding TextEncoding::isoLatin1{5};
inline constexpr TextEncoding TextEncoding::shiftJIS{8};
inline constexpr TextEncoding TextEncoding::isoLatin2{9};
inline constexpr TextEncoding TextEncoding::windows1251{11};
inline constexpr TextEncoding TextEncoding::windows1252{12};
inline constexpr TextEncoding TextEncoding::windows1253{13};
inline constexpr TextEncoding TextEncoding::windows1254{14};
inline constexpr TextEncoding TextEncoding::windows1250{15};
inline constexpr TextEncoding TextEncoding::iso2022JP{21};
inline constexpr TextEncoding TextEncoding::macOSRoman{30};
inline constexpr TextEncoding TextEncoding::utf16BigEndian{0x90000100};
inline constexpr TextEncoding TextEncoding::utf16LittleEndian{0x94000100};
inline constexpr TextEncoding TextEncoding::utf32BigEndian{0x98000100};
inline constexpr TextEncoding TextEncoding::utf32LittleEndian{0x9C000100};
// Encodings without a named identifier of their own carry their character-set
// number with the high bit set.
inline constexpr TextEncoding TextEncoding::koi8R{0x80000A02};
inline constexpr TextEncoding TextEncoding::gb18030{0x80000632};
inline constexpr TextEncoding TextEncoding::big5{0x80000A03};
inline constexpr TextEncoding TextEncoding::koreanEUC{0x80000940};

namespace TextEncodings {

struct Choice {
  std::string name;
  TextEncoding encoding;
  bool operator==(const Choice&) const = default;
};

struct Decoded {
  std::string text;
  TextEncoding encoding;
  // Encoding text again, with a byte-order mark exactly when the input had one,
  // gives the input bytes.
  bool roundTrips = false;
  bool operator==(const Decoded&) const = default;
};

// What a character-set detector answers: the encoding and the text it decoded without loss.
struct Detected {
  TextEncoding encoding;
  std::string text;
};
using Detector = std::function<std::optional<Detected>(std::string_view bytes)>;

// The encodings offered to a person, in menu order (UTF-8 first, Mac OS Roman last).
const std::vector<Choice>& choices();

// The display name: the choice's name, else the character set's standard name,
// else "Encoding " and the identifier in decimal.
std::string name(TextEncoding encoding);

// Strict decoding. With an encoding: that one, nothing when the bytes do not
// fit it. Without: UTF-8, UTF-16 with a byte-order mark, the detector, Windows
// 1252 (which cannot decode its five undefined bytes), ISO Latin 1, in that
// order. A leading byte-order mark of the chosen Unicode encoding is not part
// of the text.
std::optional<Decoded> decode(std::string_view bytes, std::optional<TextEncoding> encoding = std::nullopt);
std::optional<Decoded> decode(std::string_view bytes, std::optional<TextEncoding> encoding, const Detector& detector);

// The statistical detector (ICU): its likeliest encoding when it is at least
// fairly sure and that encoding decodes the bytes without loss; UTF-16 and
// UTF-32 only behind their byte-order mark. Nothing otherwise.
std::optional<Detected> detect(std::string_view bytes);

// The text's bytes in the encoding, or nothing when a character cannot be
// encoded exactly. For UTF-8 and UTF-16 the mark is put in front when
// `existing` (the file's bytes now) starts with it and the text does not start
// with U+FEFF; no other encoding ever gets a mark.
std::optional<std::string> encode(std::string_view text, TextEncoding encoding,
                                  std::optional<std::string_view> existing = std::nullopt);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUTF8(std::string_view bytes);

}  // namespace TextEncodings
}  // namespace vesk
