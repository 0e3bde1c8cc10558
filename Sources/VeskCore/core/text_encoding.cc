/*
 * Turns bytes into UTF-8 text and back. decode tries a given encoding alone, or else a fixed order
 * of candidates, and each success goes through finish, which encodes the text again and compares
 * it with the input. Conversions other than UTF-8 go by way of UTF-16 and the converter named in
 * one table, which also maps a detector's answer back to an identifier. Byte-order marks are taken
 * off in strictDecode and put back in encode, so the two must agree on which encodings have one.
 * Nothing here changes shared state.
 */
#include "VeskCore/core/text_encoding.h"

#include <array>
#include <utility>

#include "VeskCore/core/platform/charsets.h"

namespace vesk {

namespace TextEncodings {
namespace {

// raw is compared with TextEncoding::rawValue, so an entry must carry the same number as its
// constant in the header. strictDecode and encode handle UTF-8 without a converter; its entry lets
// detect map the name.
struct Known {
  std::uint64_t raw;
  const char* charset;  // ICU converter name
};

// Every encoding this system can convert, with the converter behind it.
constexpr std::array<Known, 33> kKnown{{
    {1, "US-ASCII"},
    {3, "EUC-JP"},
    {4, "UTF-8"},
    {5, "ISO-8859-1"},
    {8, "Shift_JIS"},
    {9, "ISO-8859-2"},
    {11, "windows-1251"},
    {12, "windows-1252"},
    {13, "windows-1253"},
    {14, "windows-1254"},
    {15, "windows-1250"},
    {21, "ISO-2022-JP"},
    {30, "macintosh"},
    {0x90000100, "UTF-16BE"},
    {0x94000100, "UTF-16LE"},
    {0x98000100, "UTF-32BE"},
    {0x9C000100, "UTF-32LE"},
    {0x80000A02, "KOI8-R"},
    {0x80000632, "GB18030"},
    {0x80000A03, "Big5"},
    {0x80000940, "EUC-KR"},
    {0x80000203, "ISO-8859-3"},
    {0x80000204, "ISO-8859-4"},
    {0x80000205, "ISO-8859-5"},
    {0x80000206, "ISO-8859-6"},
    {0x80000207, "ISO-8859-7"},
    {0x80000208, "ISO-8859-8"},
    {0x80000209, "ISO-8859-9"},
    {0x80000505, "windows-1255"},
    {0x80000506, "windows-1256"},
    {0x80000507, "windows-1257"},
    {0x80000830, "ISO-2022-CN"},
    {0x80000840, "ISO-2022-KR"},
}};

const char* charsetOf(TextEncoding encoding) {
  for (const auto& known : kKnown) {
    if (known.raw == encoding.rawValue) return known.charset;
  }
  return nullptr;
}

// Nothing for a character set outside the table, which makes detect give up its guess.
std::optional<TextEncoding> encodingOfCharset(const std::string& charset) {
  for (const auto& known : kKnown) {
    if (platform::sameCharsetName(known.charset, charset.c_str())) return TextEncoding{known.raw};
  }
  return std::nullopt;
}

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
constexpr std::string_view kUTF16BEMark = "\xFE\xFF";

// The byte-order mark that encode may put in front, for the encodings that take one.
std::optional<std::string_view> markOf(TextEncoding encoding) {
  if (encoding == TextEncoding::utf8) return kUTF8Mark;
  if (encoding == TextEncoding::utf16LittleEndian) return kUTF16LEMark;
  if (encoding == TextEncoding::utf16BigEndian) return kUTF16BEMark;
  return std::nullopt;
}

std::optional<std::string> strictDecode(std::string_view bytes, TextEncoding encoding) {
  // Takes off one mark at most, and only from this local view; the caller's bytes keep it, and
  // finish needs it there for its comparison.
  if (auto mark = markOf(encoding); mark && bytes.starts_with(*mark)) bytes.remove_prefix(mark->size());
  if (encoding == TextEncoding::utf8) {
    if (!isUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  const char* charset = charsetOf(encoding);
  if (!charset) return std::nullopt;
  auto text = platform::decodeCharset(bytes, charset);
  if (!text) return std::nullopt;
  return platform::utf8FromUTF16(*text);
}

// Passing the input as the existing bytes brings its mark back: EF BB BF 61 decodes to "a",
// encodes to 61, gets the mark again and matches. Some inputs decode but do not match, such as
// ISO-2022-JP with needless escape sequences; they are still returned, with roundTrips false.
Decoded finish(std::string text, TextEncoding encoding, std::string_view input) {
  auto again = encode(text, encoding, input);
  bool roundTrips = again && *again == input;
  return Decoded{std::move(text), encoding, roundTrips};
}

}  // namespace

const std::vector<Choice>& choices() {
  // Built on the first call, which C++ makes safe between threads; the reference stays valid
  // afterwards.
  static const std::vector<Choice> list = {
      {"UTF-8", TextEncoding::utf8},
      {"UTF-16 Little Endian", TextEncoding::utf16LittleEndian},
      {"UTF-16 Big Endian", TextEncoding::utf16BigEndian},
      {"Western (Windows 1252)", TextEncoding::windows1252},
      {"Western (ISO Latin 1)", TextEncoding::isoLatin1},
      {"Central European (Windows 1250)", TextEncoding::windows1250},
      {"Cyrillic (Windows 1251)", TextEncoding::windows1251},
      {"Cyrillic (KOI8-R)", TextEncoding::koi8R},
      {"Greek (Windows 1253)", TextEncoding::windows1253},
      {"Turkish (Windows 1254)", TextEncoding::windows1254},
      {"Simplified Chinese (GB 18030)", TextEncoding::gb18030},
      {"Traditional Chinese (Big 5)", TextEncoding::big5},
      {"Japanese (Shift JIS)", TextEncoding::shiftJIS},
      {"Japanese (EUC)", TextEncoding::japaneseEUC},
      {"Korean (EUC)", TextEncoding::koreanEUC},
      {"Mac OS Roman", TextEncoding::macOSRoman},
  };
  return list;
}

std::string name(TextEncoding encoding) {
  for (const auto& choice : choices()) {
    if (choice.encoding == encoding) return choice.name;
  }
  // Reached only by encodings that are not on the menu. An identifier missing from the table as
  // well, such as 0, gives "Encoding 0".
  if (const char* charset = charsetOf(encoding)) {
    if (auto standard = platform::standardCharsetName(charset)) return *standard;
  }
  return "Encoding " + std::to_string(encoding.rawValue);
}

std::optional<Detected> detect(std::string_view bytes) {
  // Below half confidence the guess is noise: short Western text comes back
  // as UTF-16 or an East Asian set at 10 and is better left to the fallbacks.
  constexpr int kConfidenceFloor = 50;
  auto guess = platform::likeliestCharset(bytes);
  if (!guess || guess->confidence < kConfidenceFloor) return std::nullopt;
  auto encoding = encodingOfCharset(guess->name);
  if (!encoding) return std::nullopt;
  // Unicode without its byte-order mark is never guessed.
  const std::pair<TextEncoding, std::string_view> marked[] = {
      {TextEncoding::utf16LittleEndian, "\xFF\xFE"},
      {TextEncoding::utf16BigEndian, "\xFE\xFF"},
      {TextEncoding::utf32LittleEndian, std::string_view("\xFF\xFE\0\0", 4)},
      {TextEncoding::utf32BigEndian, std::string_view("\0\0\xFE\xFF", 4)},
  };
  // The UTF-32 marks are given with their length because they contain zero bytes. Without it the
  // big-endian one would end at its first byte and be empty, and every input starts with an empty
  // mark.
  for (const auto& [unicode, mark] : marked) {
    if (*encoding == unicode && !bytes.starts_with(mark)) return std::nullopt;
  }
  // The detector only guesses from statistics; strict decoding settles whether the bytes really
  // fit.
  auto text = strictDecode(bytes, *encoding);
  if (!text) return std::nullopt;
  return Detected{*encoding, std::move(*text)};
}

std::optional<Decoded> decode(std::string_view bytes, std::optional<TextEncoding> encoding) {
  return decode(bytes, encoding, detect);
}

std::optional<Decoded> decode(std::string_view bytes, std::optional<TextEncoding> encoding, const Detector& detector) {
  // A given encoding is final: when the bytes do not fit it, no other is tried.
  if (encoding) {
    auto text = strictDecode(bytes, *encoding);
    if (!text) return std::nullopt;
    return finish(std::move(*text), *encoding, bytes);
  }
  // Plain ASCII and empty input end here. The dereference holds because valid UTF-8 stays valid
  // without its leading mark.
  if (isUTF8(bytes)) return finish(*strictDecode(bytes, TextEncoding::utf8), TextEncoding::utf8, bytes);
  for (TextEncoding utf16 : {TextEncoding::utf16LittleEndian, TextEncoding::utf16BigEndian}) {
    if (bytes.starts_with(*markOf(utf16))) {
      // Bytes that carry the mark but do not decode go on to the next steps.
      if (auto text = strictDecode(bytes, utf16)) return finish(std::move(*text), utf16, bytes);
    }
  }
  if (detector) {
    // The detector's text is used as it comes, without decoding again; finish still checks the
    // round trip. An empty detector is skipped.
    if (auto detected = detector(bytes)) return finish(std::move(detected->text), detected->encoding, bytes);
  }
  // The order matters. Byte 80 is the euro sign in Windows 1252 but a control character in ISO
  // Latin 1, which gives every byte a meaning and so would never let the other have its turn. Byte
  // 81 is undefined in the first and falls to the second.
  for (TextEncoding fallback : {TextEncoding::windows1252, TextEncoding::isoLatin1}) {
    if (auto text = strictDecode(bytes, fallback)) return finish(std::move(*text), fallback, bytes);
  }
  return std::nullopt;
}

std::optional<std::string> encode(std::string_view text, TextEncoding encoding, std::optional<std::string_view> existing) {
  if (!isUTF8(text)) return std::nullopt;
  std::string bytes;
  if (encoding == TextEncoding::utf8) {
    bytes = std::string(text);
  } else {
    const char* charset = charsetOf(encoding);
    if (!charset) return std::nullopt;
    auto utf16 = platform::utf16FromUTF8(text);
    if (!utf16) return std::nullopt;
    auto encoded = platform::encodeCharset(*utf16, charset);
    if (!encoded) return std::nullopt;
    bytes = std::move(*encoded);
  }
  auto mark = markOf(encoding);
  // The text is UTF-8 whatever the target, so a leading U+FEFF is looked for in its UTF-8 form.
  // Such a text already brings its own mark, and a second one would be added otherwise.
  if (mark && existing && existing->starts_with(*mark) && !text.starts_with(kUTF8Mark)) {
    bytes.insert(0, *mark);
  }
  return bytes;
}

bool isUTF8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // smallest is the lowest value that needs this many bytes. E2 82 AC has length 3 and starts at
    // 2, then becomes 82 and 20AC in hexadecimal; that is above 800, so it is accepted.
    std::uint32_t value = 0, smallest = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, value = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, value = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, value = c & 0x07, smallest = 0x10000;
    } else {
      // A continuation byte with no lead before it, or a byte from F8 up.
      return false;
    }
    // Refuses a sequence cut off by the end, and keeps the reads below inside the input.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // C0 80 gives 0, below 80 hexadecimal, and is refused as overlong; ED A0 80 gives D800, a
    // surrogate.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace TextEncodings
}  // namespace vesk
