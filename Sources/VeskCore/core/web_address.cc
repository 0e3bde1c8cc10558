/*
 * Takes web addresses apart and builds file URLs, working on bytes with no general URL library.
 * WebAddress::parse cuts the text at its delimiters first and decodes the host and path afterwards
 * with the lenient percentDecoded. percentDecodedStrictly is the variant that refuses a malformed
 * escape, and fileURL goes the other way, from a path to an escaped URL.
 */
#include "VeskCore/core/web_address.h"

#include <sys/stat.h>

#include <filesystem>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"

namespace vesk {
namespace {

// A "%" without two hexadecimal digits after it stays as written: "%41" becomes "A", while "100%"
// and "%zz" are unchanged. Decoding is done once, so "%2541" gives "%41".
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = TextRules::hexDigitValue(text[i + 1]);
      int low = TextRules::hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool isSchemeCharacter(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> percentDecodedStrictly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = TextRules::hexDigitValue(text[i + 1]);
    int low = TextRules::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view trimmedOfWhiteSpace(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  // From here on a non-blank character exists, so find_last_not_of below can't return npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<WebAddress> WebAddress::parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
  }
  WebAddress address;
  address.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Without "//" there is no host: "mailto:a@b" gives an empty host and the path "a@b".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" ends the user information, so an earlier one belongs to it.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 host holds colons itself, so it is cut at the bracket and not at the port's colon:
    // "[::1]:8080" gives "::1".
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      authority = close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    address.host = percentDecoded(authority);
  }
  // Cut before decoding, so an escaped "%3F" becomes a "?" within the path and doesn't start a
  // query.
  address.path = percentDecoded(rest.substr(0, rest.find_first_of("?#")));
  return address;
}

std::string fileURL(std::string_view path) {
  std::error_code ignored;
  // ".." is resolved in the text alone, without following symbolic links.
  std::string absolute = std::filesystem::absolute(std::filesystem::path(path), ignored).lexically_normal().string();
  if (absolute.empty()) absolute = "/";
  struct stat st {};
  if (absolute.back() != '/' && ::stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) absolute.push_back('/');
  // The characters a URL path keeps as they are; everything else is escaped.
  static constexpr std::string_view kKept = "!$&'()*+,-./:;=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: "é" (C3 A9) becomes
  // "%C3%A9". "%" isn't among the kept characters and becomes "%25".
  for (unsigned char c : absolute) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

}  // namespace vesk
