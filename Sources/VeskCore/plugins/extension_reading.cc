/*
 * Reads pieces of an extension without failing loudly: a file, object, text or list that isn't as
 * expected comes back as nothing, and the importer decides what that means. readInside fetches
 * bytes from below the root, objectFromJSONC turns them into an object, and text and texts pick
 * members out of it. The two name functions work on text alone and touch no file.
 */
#include "VeskCore/plugins/extension_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::ExtensionReading {

std::optional<std::string> readInside(const std::filesystem::path& root, std::string_view relative, std::size_t maxBytes) {
  auto path = PluginValidator::resolve(relative, root);
  if (!path) return std::nullopt;
  // The resolved path holds no link; one put there since is not followed.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  // The check is made on the open descriptor, so it describes the very file that will be read.
  // Opening without blocking matters before it: a pipe put at this path would otherwise hang the
  // open.
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Refuses a large file before it is loaded; the second check after reading catches one that grew
  // in between.
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) return std::nullopt;
  auto bytes = readAll(fd.get(), path->string());
  if (!bytes || bytes->size() > maxBytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<JSONValue> objectFromJSONC(std::string_view bytes) {
  auto value = JSONValue::decode(JSONC::strip(utf8::repaired(bytes)));
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return std::move(*value);
}

// The pointer leads into the object, so it must not be used after the object is gone or changed.
const std::string* text(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  return member ? member->stringValue() : nullptr;
}

std::optional<std::vector<std::string>> texts(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
  if (!array) return std::nullopt;
  // An empty list gives an empty vector, which callers can tell from nothing at all.
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const JSONValue& element : *array) {
    const std::string* s = element.stringValue();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::string pluginName(std::string_view lowercasedName) {
  const std::string name = utf8::repaired(lowercasedName);
  const UserCharacters characters(name);
  std::string out;
  for (std::size_t i = 0; i < characters.count(); ++i) {
    // Works on whole user-perceived characters, so an "e" followed by a combining accent gives one
    // "-", not two. Dashes in the middle aren't merged: "c++ tools" gives "c---tools".
    const std::string_view character = characters.at(i);
    const char c = character[0];
    if (character.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out += character;
      continue;
    }
    // A number is a character whose first scalar has a numeric value: "٣" and "½" count.
    std::int32_t offset = 0;
    UChar32 scalar = 0;
    U8_NEXT(character.data(), offset, static_cast<std::int32_t>(character.size()), scalar);
    if (scalar >= 0 && u_getNumericValue(scalar) != U_NO_NUMERIC_VALUE) {
      // The whole character is kept, including any marks after its first scalar. ASCII digits also
      // take this path.
      out += character;
    } else {
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  // For "--a-b-" the first kept position is 2 and the last is 4, so three characters remain:
  // "a-b".
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string grammarBaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // A leading dot starts a name, not an extension.
  if (const std::size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.erase(dot);
  constexpr std::string_view kTextMate = ".tmLanguage";
  // "x.tmLanguage.json" has lost ".json" by now and loses the rest here. A base that is nothing
  // but ".tmLanguage" is kept, so the name doesn't become empty.
  if (base.size() > kTextMate.size() && base.ends_with(kTextMate)) base.erase(base.size() - kTextMate.size());
  return base;
}

}  // namespace vesk::ExtensionReading
