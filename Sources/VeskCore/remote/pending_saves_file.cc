/*
 * Turns the pending-saves record and its journal into text and back, and applies single changes to
 * contents held in memory. encode puts the maps of Contents into one JSON object, where the first
 * character of a key tells which map it belongs to, and decode sorts the entries back through add
 * and addOther. A text that is not JSON goes to salvage, which feeds the same two functions entry
 * by entry. Journal lines use the record's forms for paths and bases, so keyOf with pathOf, and
 * baseValue with baseOf, must stay inverses. apply depends on the order in which changes are
 * given.
 */
#include "VeskCore/remote/pending_saves_file.h"

#include <charconv>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::PendingSavesFile {

namespace {

constexpr char kEscaped = '%';
constexpr char kUnchecked = '?';
constexpr char kGeneration = '#';
constexpr char kBase = '=';
constexpr char kOther = '!';  // keys of the record itself, such as the journal's
constexpr std::string_view kJournalKey = "!journal";
constexpr std::string_view kJournalHeader = "vesk-journal ";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The mark itself is escaped too, or pathOf would take a "%" of the path for the start of an
// escape.
bool needsEscape(unsigned char byte) { return byte == kEscaped || byte < 0x20 || byte >= 0x7F; }

// A valid path with U+FFFD in it still counts as not plain, because add takes a plain key holding
// that character for a repaired name.
bool isPlain(const std::string& path) {
  return utf8::isValid(path) && path.find(kReplacement) == std::string::npos;
}

// The key of a server path: the path itself when it is plain UTF-8.
std::string keyOf(const std::string& path) {
  if (isPlain(path)) return path;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out(1, kEscaped);
  // Bytes are taken as unsigned: a signed 0xFF would give a negative index into the digits. The
  // path "/a%" followed by the byte 0xFF becomes "%/a%25%FF".
  for (unsigned char byte : path) {
    if (!needsEscape(byte)) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    out.push_back(kEscaped);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// The server path of a key; nothing for an escaped key that does not read.
std::optional<std::string> pathOf(std::string_view key) {
  // A key without the leading "%" is returned untouched, so a "%" further inside it is a plain
  // character and not an escape.
  if (key.empty() || key.front() != kEscaped) return std::string(key);
  key.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != kEscaped) {
      out.push_back(key[i]);
      continue;
    }
    // Both digits must be there: in "%/a%F" the last escape has only one, so the whole key is
    // refused rather than read as a shorter path.
    if (i + 2 >= key.size()) return std::nullopt;
    const int high = TextRules::hexDigitValue(key[i + 1]);
    const int low = TextRules::hexDigitValue(key[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The path of a key after its one-character mark ("?", "#", "="); nothing when it reads as none.
std::optional<std::string> markedPath(std::string_view key) {
  // Callers make sure that the key is not empty, since the mark is removed without a look. A mark
  // standing alone gives nothing.
  key.remove_prefix(1);
  auto path = key.empty() ? std::nullopt : pathOf(key);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

// Files one integer entry under the map its key names. Unreadable escapes drop the entry silently,
// and a key that comes twice keeps its last value.
void add(Loaded& loaded, std::string_view key, std::int64_t time) {
  if (key.empty()) return;
  if (key.front() == kUnchecked) {
    if (auto path = markedPath(key)) loaded.unchecked[*path] = time;
    return;
  }
  if (key.front() == kGeneration) {
    if (auto path = markedPath(key)) loaded.generations[*path] = static_cast<std::uint64_t>(time);
    return;
  }
  // These entries hold arrays and belong to addOther; salvage can still bring one here with an
  // integer, which is ignored.
  if (key.front() == kBase || key.front() == kOther) return;
  auto path = pathOf(key);
  if (!path) return;
  // Only a key written plainly can be a repaired name. An escaped key may also decode to a path
  // with U+FFFD, but those are then the path's real bytes.
  if (key.front() != kEscaped && path->find(kReplacement) != std::string::npos) loaded.repairedNames.insert(*path);
  loaded.saves[*path] = time;
}

std::optional<std::int64_t> integerOf(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::integer) return std::nullopt;
  return value.intValue();
}

// The order of the six items is the file format, and baseOf reads them by position. Device and
// inode pass through a signed integer, so a value of 2^63 or more is written as a negative number
// and the cast in baseOf brings it back.
JSONValue baseValue(const Base& base) {
  return JSONValue(JSONValue::Array{JSONValue(base.size), JSONValue(base.time), JSONValue(base.digest),
                                    JSONValue(static_cast<std::int64_t>(base.device)),
                                    JSONValue(static_cast<std::int64_t>(base.inode)), JSONValue(base.changed)});
}

// Refuses the base as a whole when one item has the wrong kind, the count is not six or the size
// is negative; a base is never half filled.
std::optional<Base> baseOf(const JSONValue& value) {
  const auto* items = value.arrayValue();
  if (!items || items->size() != 6 || !(*items)[2].stringValue()) return std::nullopt;
  auto size = integerOf((*items)[0]), time = integerOf((*items)[1]);
  auto device = integerOf((*items)[3]), inode = integerOf((*items)[4]), changed = integerOf((*items)[5]);
  if (!size || !time || !device || !inode || !changed || *size < 0) return std::nullopt;
  return Base{*size, *time, *(*items)[2].stringValue(), static_cast<std::uint64_t>(*device),
              static_cast<std::uint64_t>(*inode), *changed};
}

// The record's own entries, which are no integers: the bases and the journal's mark. False when one does not read.
bool addOther(Loaded& loaded, const std::string& key, const JSONValue& value) {
  if (key.front() == kBase) {
    auto path = markedPath(key);
    auto base = baseOf(value);
    // An unreadable base gives false whatever its key; a good base under an unreadable key is left
    // out and still gives true.
    if (!path || !base) return !!base;  // a key whose escapes do not read names nothing, as for saves
    loaded.bases[*path] = std::move(*base);
    return true;
  }
  if (key == kJournalKey) {
    const auto* items = value.arrayValue();
    if (!items || items->size() != 2 || !(*items)[0].stringValue()) return false;
    auto merged = integerOf((*items)[1]);
    if (!merged || *merged < 0) return false;
    loaded.journal = JournalMark{*(*items)[0].stringValue(), *merged};
    return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the entries of an object text that does not decode, in order, up
// to the first thing that does not read: a key string, ":" and an integer
// followed by "," or "}". A number at the very end may have been cut short,
// so it is not taken.
void salvage(std::string_view text, Loaded& loaded) {
  std::size_t at = 0;
  auto skipBlanks = [&] {
    while (at < text.size() && isBlank(text[at])) ++at;
  };
  skipBlanks();
  if (at >= text.size() || text[at] != '{') return;
  ++at;
  for (;;) {
    skipBlanks();
    if (at >= text.size() || text[at] != '"') return;
    // A backslash skips the character after it, so an escaped quote does not end the key. The step
    // of two can pass the end of the text, which is why the check below uses >=.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return;
    auto key = JSONValue::decode(text.substr(at, end - at + 1));
    if (!key || !key->stringValue()) return;
    at = end + 1;
    skipBlanks();
    if (at >= text.size() || text[at] != ':') return;
    ++at;
    skipBlanks();
    if (at < text.size() && text[at] == '[') {
      // A base or the journal's mark: an array of numbers and strings, never nested.
      std::size_t close = at + 1;
      // Strings are stepped over whole, so that a "]" inside a digest or a journal id does not
      // close the array early.
      while (close < text.size() && text[close] != ']') {
        if (text[close] == '"') {
          ++close;
          while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
        }
        ++close;
      }
      if (close >= text.size()) return;
      auto value = JSONValue::decode(text.substr(at, close - at + 1));
      if (!value) return;
      at = close + 1;
      skipBlanks();
      if (at >= text.size() || (text[at] != ',' && text[at] != '}')) return;
      const std::string& name = *key->stringValue();
      // An array that decodes but is no valid base or mark is left out, and reading goes on;
      // decode has already set whole to false.
      if (!name.empty() && (name.front() == kBase || name.front() == kOther)) addOther(loaded, name, *value);
      if (text[at] == '}') return;
      ++at;
      continue;
    }
    std::int64_t time = 0;
    auto [next, error] = std::from_chars(text.data() + at, text.data() + text.size(), time);
    // A number too large for 64 bits stops the reading here, as does a value that is no number.
    if (error != std::errc()) return;
    at = static_cast<std::size_t>(next - text.data());
    skipBlanks();
    // The character after the digits shows that the integer was complete: "1.5" reads as 1 and
    // stops at the point, and {"/a":12,"/b":34 keeps only "/a".
    if (at >= text.size() || (text[at] != ',' && text[at] != '}')) return;
    add(loaded, *key->stringValue(), time);
    if (text[at] == '}') return;
    ++at;
  }
}

// These names are written into journal lines, so changing one makes lines already on disk
// unreadable.
const char* kindName(Change::Kind kind) {
  switch (kind) {
    case Change::Kind::save: return "save";
    case Change::Kind::rebase: return "rebase";
    case Change::Kind::delivered: return "delivered";
    case Change::Kind::drop: return "drop";
    case Change::Kind::unsettled: return "unsettled";
    case Change::Kind::checked: return "checked";
    case Change::Kind::base: return "base";
    case Change::Kind::noBase: return "nobase";
  }
  return "";
}

// Compares against kindName, so that both directions share one set of names. A new kind has to
// join this list as well, or its lines are written but not read back.
std::optional<Change::Kind> kindNamed(std::string_view name) {
  for (auto kind : {Change::Kind::save, Change::Kind::rebase, Change::Kind::delivered, Change::Kind::drop,
                    Change::Kind::unsettled, Change::Kind::checked, Change::Kind::base, Change::Kind::noBase}) {
    if (name == kindName(kind)) return kind;
  }
  return std::nullopt;
}

// Reads the five items journalLine writes: kind, path key, time, generation and base. The fifth is
// looked at only for a base change; the other kinds carry null there.
std::optional<Change> changeOf(std::string_view line) {
  auto value = JSONValue::decode(line);
  if (!value) return std::nullopt;
  const auto* items = value->arrayValue();
  if (!items || items->size() != 5 || !(*items)[0].stringValue() || !(*items)[1].stringValue()) return std::nullopt;
  auto kind = kindNamed(*(*items)[0].stringValue());
  auto path = pathOf(*(*items)[1].stringValue());
  auto time = integerOf((*items)[2]);
  auto generation = integerOf((*items)[3]);
  if (!kind || !path || path->empty() || !time || !generation) return std::nullopt;
  Change change{*kind, *path, *time, static_cast<std::uint64_t>(*generation), {}};
  if (*kind == Change::Kind::base) {
    auto base = baseOf((*items)[4]);
    if (!base) return std::nullopt;
    change.base = std::move(*base);
  }
  return change;
}

}  // namespace

std::optional<std::string> encode(const Contents& contents) {
  JSONValue::Object table;
  for (const auto& [path, base] : contents.saves) {
    // A repaired name keeps its plain key, since keyOf would escape its U+FFFD and decode would
    // then take it for a real path.
    table.emplace(contents.repairedNames.count(path) ? path : keyOf(path), base);
  }
  for (const auto& [path, time] : contents.unchecked) {
    // An empty path would leave only the mark as key, which markedPath reads as nothing.
    if (!path.empty()) table.emplace(std::string(1, kUnchecked) + keyOf(path), time);
  }
  for (const auto& [path, generation] : contents.generations) {
    if (!path.empty()) table.emplace(std::string(1, kGeneration) + keyOf(path), static_cast<std::int64_t>(generation));
  }
  for (const auto& [path, base] : contents.bases) {
    if (!path.empty()) table.emplace(std::string(1, kBase) + keyOf(path), baseValue(base));
  }
  if (contents.journal) {
    table.emplace(std::string(kJournalKey),
                  JSONValue(JSONValue::Array{JSONValue(contents.journal->id), JSONValue(contents.journal->merged)}));
  }
  auto text = JSONValue(std::move(table)).encode();
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> encode(const std::map<std::string, std::int64_t>& saves,
                                  const std::set<std::string>& repairedNames,
                                  const std::map<std::string, std::int64_t>& unchecked) {
  Contents contents;
  contents.saves = saves;
  contents.repairedNames = repairedNames;
  contents.unchecked = unchecked;
  return encode(contents);
}

Loaded decode(std::string_view text) {
  Loaded loaded;
  auto value = JSONValue::decode(text);
  if (!value) {
    loaded.whole = false;
    salvage(text, loaded);
    return loaded;
  }
  if (value->kind() != JSONValue::Kind::object) {
    loaded.whole = false;
    return loaded;
  }
  for (const auto& [key, time] : value->objectValue()) {
    if (key.empty()) {
      loaded.whole = false;
      continue;
    }
    if (key.front() == kBase || key.front() == kOther) {
      if (!addOther(loaded, key, time)) loaded.whole = false;
      continue;
    }
    auto number = time.intValue();
    if (!number || time.kind() != JSONValue::Kind::integer) {
      loaded.whole = false;
      continue;
    }
    add(loaded, key, *number);
  }
  // A generation speaks only for a save.
  for (auto it = loaded.generations.begin(); it != loaded.generations.end();) {
    // Done after all entries are in, because a generation's key may come before the key of its
    // save. erase gives the next entry, so the loop head has no step.
    it = loaded.saves.count(it->first) ? std::next(it) : loaded.generations.erase(it);
  }
  return loaded;
}

void apply(Contents& contents, const Change& change) {
  const std::string& path = change.path;
  switch (change.kind) {
    case Change::Kind::save: {
      if (!contents.saves.count(path)) {
        // The time its copy had when its edits stopped being known, else the given one.
        auto unchecked = contents.unchecked.find(path);
        // A path already pending keeps its base time and only its generation moves on: saves at
        // times 100 and 200 with generations 1 and 2 leave time 100 and generation 2.
        contents.saves[path] = unchecked != contents.unchecked.end() ? unchecked->second : change.time;
      }
      contents.generations[path] = change.generation;
      break;
    }
    case Change::Kind::rebase:
      contents.saves[path] = change.time;
      break;
    case Change::Kind::delivered: {
      auto generation = contents.generations.find(path);
      const std::uint64_t newest = generation == contents.generations.end() ? 0 : generation->second;
      // After generations 1 and 2, the delivery of 1 changes nothing and that of 2 removes the
      // save. A save without a generation counts as 0. The base is not touched; it has its own
      // change kind.
      if (newest != change.generation) break;  // saved again since that upload began
      contents.saves.erase(path);
      contents.repairedNames.erase(path);
      contents.generations.erase(path);
      break;
    }
    case Change::Kind::drop:
      contents.saves.erase(path);
      contents.repairedNames.erase(path);
      contents.generations.erase(path);
      break;
    case Change::Kind::unsettled:
      // A save that is already pending keeps both its time and its generation; the given ones are
      // used only for a new entry.
      if (contents.saves.try_emplace(path, change.time).second) contents.generations[path] = change.generation;
      contents.unchecked.erase(path);
      break;
    case Change::Kind::checked:
      contents.unchecked.erase(path);
      break;
    case Change::Kind::base:
      contents.bases[path] = change.base;
      break;
    case Change::Kind::noBase:
      contents.bases.erase(path);
      break;
  }
  // A save is no longer unchecked, and a repaired name or a generation only speaks for a save.
  if (contents.saves.count(path)) {
    contents.unchecked.erase(path);
  } else {
    contents.repairedNames.erase(path);
    contents.generations.erase(path);
  }
}

// The id must hold no line end, because decodeJournal takes it from the rest of the first line.
std::string journalHeader(std::string_view id) { return std::string(kJournalHeader) + std::string(id) + "\n"; }

// JSON escapes a line end inside a path, so the one added here is the only one and a change stays
// on one line.
std::optional<std::string> journalLine(const Change& change) {
  if (change.path.empty()) return std::nullopt;
  JSONValue line(JSONValue::Array{JSONValue(kindName(change.kind)), JSONValue(keyOf(change.path)),
                                  JSONValue(change.time), JSONValue(static_cast<std::int64_t>(change.generation)),
                                  change.kind == Change::Kind::base ? baseValue(change.base) : JSONValue()});
  auto text = line.encode();
  if (!text) return std::nullopt;
  return *text + "\n";
}

Journal decodeJournal(std::string_view text) {
  Journal journal;
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || !text.substr(0, end).starts_with(kJournalHeader)) {
    // Without a readable header only an empty text counts as whole; id stays empty and size 0.
    journal.whole = text.empty();
    return journal;
  }
  journal.id = std::string(text.substr(kJournalHeader.size(), end - kJournalHeader.size()));
  std::size_t at = end + 1;
  journal.size = static_cast<std::int64_t>(at);
  // A last line without its end is a change still being written, or one cut short: not taken.
  for (std::size_t next; (next = text.find('\n', at)) != std::string_view::npos; at = next + 1) {
    std::string_view line = text.substr(at, next - at);
    // The size moves past empty and unreadable lines too. With the id "X" the header ends at 15,
    // and an empty line after it makes the size 16.
    journal.size = static_cast<std::int64_t>(next + 1);
    if (line.empty()) continue;
    auto change = changeOf(line);
    if (!change) {
      // One unreadable line does not stop the reading; the changes after it are still taken, with
      // their own offsets.
      journal.whole = false;
      continue;
    }
    journal.changes.emplace_back(journal.size, std::move(*change));
  }
  return journal;
}

}  // namespace vesk::PendingSavesFile
