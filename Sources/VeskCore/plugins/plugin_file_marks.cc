/*
 * Turns a provider's JSON answer into marks keyed by absolute path. PluginFileMark::list walks the
 * files object and then the items array, and hands each usable entry to one Collector, whose add
 * resolves the path, has markOf read the fields and stores the mark under its standardized path.
 * Since both passes fill the same map, spellings such as /a/b and /a/./b meet in one entry, and
 * the limit covers both passes together.
 */
#include "VeskCore/plugins/plugin_file_marks.h"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk {

namespace {

// The first `count` grapheme clusters of the text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  const std::string valid = utf8::repaired(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t end = 0;
  // Without a break iterator, code points are counted instead of clusters. Either way end is an
  // index in UTF-16 units, as tempSubString needs.
  if (U_FAILURE(status)) {
    end = u.moveIndex32(0, static_cast<int32_t>(count));
  } else {
    it->setText(u);
    end = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int32_t next = it->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

std::optional<std::string> stringMember(const JSONValue& object, std::string_view key) {
  const JSONValue* member = object[key];
  if (!member || !member->stringValue()) return std::nullopt;
  return *member->stringValue();
}

PluginFileMark markOf(const JSONValue& object) {
  PluginFileMark mark;
  if (const JSONValue* badge = object["badge"]) {
    std::string text = PluginTemplate::text(*badge);
    // A long text is cut (at a character's first byte) before its characters are counted.
    constexpr std::size_t kMostBytesLooked = 1024;
    if (text.size() > kMostBytesLooked) {
      // The byte at cut is the first one dropped: if a three-byte character fills bytes 1023 to
      // 1025, cut steps back from 1024 to 1023 and the character goes whole.
      std::size_t cut = kMostBytesLooked;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
      text.resize(cut);
    }
    text = firstCharacters(text, PluginFileMark::kBadgeLength);
    if (!text.empty()) mark.badge = std::move(text);
  }
  mark.color = stringMember(object, "color");
  mark.tooltip = stringMember(object, "tooltip");
  return mark;
}

struct Collector {
  const std::optional<std::string>& folder;
  std::size_t limit;
  std::map<std::string, PluginFileMark> marks;

  void add(const std::string& path, const JSONValue& object) {
    // A full map takes nothing more, not even a new mark for a path it already has.
    if (marks.size() >= limit || path.empty()) return;
    std::string absolute = path;
    if (!path.starts_with('/') && folder) absolute = *folder + "/" + path;
    if (!absolute.starts_with('/')) return;
    PluginFileMark mark = markOf(object);
    if (!mark.badge && !mark.color) return;
    marks[PluginFileMark::standardized(absolute)] = std::move(mark);
  }
};

}  // namespace

std::string PluginFileMark::standardized(std::string_view absolutePath) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets the part after the last slash be read, empty or not. For example, /a/./b/../c/
  // pushes a and b, drops b at the "..", pushes c and gives /a/c; at the root ".." has nothing to
  // drop.
  while (start <= absolutePath.size()) {
    std::size_t slash = absolutePath.find('/', start);
    if (slash == std::string_view::npos) slash = absolutePath.size();
    const std::string_view part = absolutePath.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::map<std::string, PluginFileMark> PluginFileMark::list(const JSONValue& answer,
                                                           const std::optional<std::string>& folder,
                                                           std::size_t limit) {
  Collector collector{folder, limit, {}};
  if (const JSONValue* files = answer["files"]; files && files->kind() == JSONValue::Kind::object) {
    for (const auto& [path, value] : files->objectValue()) {
      if (value.kind() != JSONValue::Kind::object || value.objectValue().empty()) continue;
      collector.add(path, value);
    }
  }
  const JSONValue::Array* items = nullptr;
  // An items member settles the choice even when it isn't an array; the answer itself is tried
  // only without one.
  if (const JSONValue* member = answer["items"]) {
    items = member->arrayValue();
  } else {
    items = answer.arrayValue();
  }
  if (items) {
    for (const JSONValue& element : *items) {
      if (element.kind() != JSONValue::Kind::object || element.objectValue().empty()) continue;
      auto path = stringMember(element, "path");
      if (!path) continue;
      collector.add(*path, element);
    }
  }
  return std::move(collector.marks);
}

}  // namespace vesk
