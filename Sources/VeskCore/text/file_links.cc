/*
 * Turns a link's text into a local file path with an optional line and column. Parsing splits the
 * URL into raw parts first and percent-decodes each part afterwards, so an encoded delimiter can't
 * shift a boundary. The decoded path then goes through the caller's existence test and the split
 * of trailing ":line:column" numbers, and is normalised last. A malformed URL, another scheme or
 * host, or a path that isn't absolute gives nothing, whereas an unusable line or column is merely
 * ignored.
 */
#include "VeskCore/text/file_links.h"

#include <charconv>
#include <utility>
#include <vector>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"

namespace vesk {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// An optional sign, then decimal digits, nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is dropped here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Both tests are needed: "12a" parses as 12 but stops before the end, and a value beyond 64 bits
  // is reported through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Percent-decoding; nothing for a broken escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view s) {
  auto out = percentDecodedStrictly(s);
  if (!out || !utf8::isValid(*out)) return std::nullopt;
  return out;
}

struct URLParts {
  std::string scheme;
  std::optional<std::string> host;  // raw
  std::string path;                 // raw
  std::optional<std::string> query;  // raw
};

bool isSchemeChar(char c, bool firstChar) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (firstChar) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Raw spaces, control characters and non-ASCII bytes are refused, while "%" passes, so such
// characters have to arrive percent-encoded.
bool hasInvalidURLChar(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return true;
  }
  return false;
}

// Splits an absolute URL into its components without resolving anything.
std::optional<URLParts> splitURL(std::string_view url) {
  if (hasInvalidURLChar(url)) return std::nullopt;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  URLParts parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // The fragment goes before the query is looked for, so a "?" after "#" doesn't start a query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host has colons of its own, so cutting at the last one could remove part of
    // the address.
    if (!authority.starts_with("[")) {
      if (std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
      }
    }
    parts.host = std::string(authority);
  }
  parts.path = std::string(rest);
  return parts;
}

using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

QueryItems queryItems(const std::optional<std::string>& query) {
  QueryItems items;
  if (!query) return items;
  std::string_view q = *query;
  while (true) {
    std::size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    std::size_t eq = item.find('=');
    std::string_view rawName = item.substr(0, eq);
    // A name or value that can't be decoded is kept as its raw text instead of failing the whole
    // link.
    std::string name = percentDecoded(rawName).value_or(std::string(rawName));
    // "a" leaves the value unset and "a=" makes it empty; lookup treats both as absent.
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      std::string_view rawValue = item.substr(eq + 1);
      value = percentDecoded(rawValue).value_or(std::string(rawValue));
    }
    items.emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return items;
}

// The first item whose lower-cased name is in the list decides; its value
// counts when present and not empty.
std::optional<std::string> lookup(const QueryItems& items, std::initializer_list<std::string_view> names) {
  for (const auto& [name, value] : items) {
    std::string lower = lowerASCII(name);
    for (std::string_view wanted : names) {
      if (lower == wanted) {
        // Query order decides, not the order of the names: for "file=&path=/a" the empty "file"
        // ends the search and "path" is never reached.
        if (value && !value->empty()) return value;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// "." and ".." resolved, empty components dropped.
std::string standardized(const std::string& path) {
  // The views point into `path`, so the result is built as a new string before the caller assigns
  // over its argument.
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is dropped: "/../a/./b//../c" becomes "/a/c".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view part : kept) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

FileLink FileLink::located(const std::string& path, const Exists& exists) {
  // The whole text is tried first, so an existing file whose name ends in ":12" is opened as
  // itself.
  if (exists(path)) return FileLink(path);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  for (;;) {
    std::size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::vector<std::int64_t> numbers;
  while (parts.size() >= 2 && numbers.size() < 2) {
    auto number = wholeNumber(parts.back());
    if (!number || *number < 1) break;
    // Inserted in front because the parts are read backwards; a lone number thus ends up as the
    // line.
    numbers.insert(numbers.begin(), *number);
    parts.pop_back();
  }
  if (numbers.empty()) return FileLink(path);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back(':');
    joined.append(parts[i]);
  }
  FileLink link(std::move(joined), numbers[0]);
  if (numbers.size() > 1) link.col = numbers[1];
  return link;
}

std::optional<FileLink> FileLink::parse(std::string_view url, const Exists& exists) {
  auto parts = splitURL(url);
  if (!parts || lowerASCII(parts->scheme) != scheme) return std::nullopt;
  if (!parts->host) return std::nullopt;
  std::string host = lowerASCII(percentDecoded(*parts->host).value_or(*parts->host));
  if (host.empty()) return std::nullopt;
  std::optional<FileLink> link;
  if (host == "file") {
    std::string path = percentDecoded(parts->path).value_or(parts->path);
    if (!path.starts_with("/")) return std::nullopt;
    link = located(path, exists);
  } else if (host == "open") {
    QueryItems items = queryItems(parts->query);
    std::optional<std::string> path = lookup(items, {"file", "path"});
    if (!path) {
      std::optional<std::string> inner = lookup(items, {"url"});
      if (!inner) return std::nullopt;
      // The value was decoded once as a query item and its path is decoded again below, so a space
      // in the file's name is written "%2520" in the outer link.
      auto innerParts = splitURL(*inner);
      if (!innerParts || lowerASCII(innerParts->scheme) != "file") return std::nullopt;
      path = percentDecoded(innerParts->path).value_or(innerParts->path);
    }
    if (!path->starts_with("/")) return std::nullopt;
    link = located(*path, exists);
    // An explicit line or column replaces one taken from the path's suffix; zero, negative or
    // non-numeric values leave it as it was.
    if (auto line = lookup(items, {"line"})) {
      if (auto n = wholeNumber(*line); n && *n >= 1) link->line = *n;
    }
    if (auto col = lookup(items, {"column", "col"})) {
      if (auto n = wholeNumber(*col); n && *n >= 1) link->col = *n;
    }
  } else {
    return std::nullopt;
  }
  // Done after the suffix is split off: in "/a/..:12" the last component is recognised as ".."
  // only once ":12" is gone.
  link->path = standardized(link->path);
  return link;
}

}  // namespace vesk
