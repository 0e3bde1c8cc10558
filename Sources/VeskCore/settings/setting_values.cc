// Settings by key and by text: lookup, typed values and their checks, the
// display of values, where the settings window opens, the agent prompts and
// one-line JSON.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk::SettingsSchema {

namespace {

using Kind = SettingDefinition::Kind;

// Drops characters from both ends while the predicate accepts them. The result is a view into
// `text` and lives no longer than it does.
std::string_view trimmed(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// Without Unicode white space and line breaks at either end.
std::string_view trimmedText(std::string_view text) {
  // Works on byte offsets but steps by whole code points, so a multi-byte space such as U+3000 is
  // removed entire.
  auto n = static_cast<std::int32_t>(text.size());
  std::int32_t front = 0;
  while (front < n) {
    std::int32_t next = front;
    UChar32 cp;
    U8_NEXT(text.data(), next, n, cp);
    // Malformed UTF-8 gives a negative code point and ends the trimming, which leaves the bad
    // bytes in the text.
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    front = next;
  }
  std::int32_t back = n;
  // Stopping at `front` keeps the two ends from crossing: text of white space only already has
  // front == n and gives an empty view.
  while (back > front) {
    std::int32_t previous = back;
    UChar32 cp;
    U8_PREV(text.data(), front, previous, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    back = previous;
  }
  return text.substr(static_cast<std::size_t>(front), static_cast<std::size_t>(back - front));
}

using TextRules::joined;

std::string optionValues(const std::vector<SettingDefinition::Option>& options) {
  std::vector<std::string> values;
  for (const auto& option : options) values.push_back(option.value);
  return joined(values, ", ");
}

// The whole text as a number; "+" may lead. Nothing for anything else.
std::optional<double> numberIn(std::string_view text) {
  // std::from_chars refuses a leading "+", so one is removed first. It is kept before "-", so that
  // "+-5" fails instead of reading as -5.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end must be reached as well, so "12px" is refused rather than read as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Drops the decoder's error, since callers answer with their own message about the expected form.
std::optional<JSONValue> jsonIn(std::string_view text) {
  auto read = JSONValue::decode(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Both members must be texts, but either may be empty, and further members are allowed.
bool isPreset(const JSONValue& element) {
  if (element.kind() != JSONValue::Kind::object || element.objectValue().empty()) return false;
  const JSONValue* name = element["name"];
  const JSONValue* command = element["command"];
  return name && name->stringValue() && command && command->stringValue();
}

tl::expected<JSONValue, InvalidValue> refused(std::string message) {
  return tl::unexpected(InvalidValue{std::move(message)});
}

}  // namespace

// Keys match exactly, including case. The "plugin." prefix alone decides which list is searched,
// so a built-in setting under that prefix would not be found here.
std::optional<SettingDefinition> definition(std::string_view key) {
  if (key.starts_with("plugin.")) {
    for (auto& found : pluginDefinitions()) {
      if (found.key == key) return std::move(found);
    }
    return std::nullopt;
  }
  for (const auto& found : all()) {
    if (found.key == key) return found;
  }
  return std::nullopt;
}

// Finds the definition, trims the text and then lets the setting's kind decide how it is read.
// Each branch returns either a typed value or a message naming what is accepted; whatever no
// branch takes is treated as a command map at the end. A new kind therefore needs its own branch
// before that point, and a matching line in allowedValues().
tl::expected<JSONValue, InvalidValue> value(std::string_view text, std::string_view key) {
  auto found = definition(key);
  const std::string name(key);
  if (!found) return refused("No setting called \"" + name + "\". Run vesk settings to see them all.");
  std::string_view typed = trimmedText(text);
  const auto& held = found->kind.held;

  if (auto options = found->kind.choices()) {
    for (const auto& option : *options) {
      // Choices are compared with case, unlike the words of a toggle below.
      if (option.value == typed) return JSONValue(typed);
    }
    return refused(name + " is one of: " + optionValues(*options));
  }
  if (const auto* number = std::get_if<Kind::Number>(&held)) {
    auto read = numberIn(typed);
    // NaN needs its own test, because both range comparisons are false for it and would let it
    // through.
    if (!read || std::isnan(*read) || *read < number->min || *read > number->max) {
      return refused(name + " is a number from " + format(number->min) + " to " + format(number->max));
    }
    // Whole numbers are kept as integers, so "14.0" gives 14. The bound lies just under 2^53
    // (about 9.007e15), where doubles still hold every integer exactly, and keeps the cast within
    // 64 bits.
    if (*read == std::trunc(*read) && std::fabs(*read) < 9.0e15) return JSONValue(static_cast<std::int64_t>(*read));
    return JSONValue::fromDouble(*read);
  }
  if (std::holds_alternative<Kind::Text>(held) || std::holds_alternative<Kind::Font>(held)) return JSONValue(typed);
  if (std::holds_alternative<Kind::List>(held)) {
    if (typed.starts_with('[')) {
      // Text that starts with "[" but is not a JSON array is not refused; it falls through to the
      // comma split, where "[a, b" gives "[a" and "b".
      if (auto read = jsonIn(typed); read && read->arrayValue()) {
        // The file keeps only lists of texts; anything else would be dropped on reading.
        for (const auto& element : *read->arrayValue()) {
          if (!element.stringValue()) return refused(name + " is a comma-separated list");
        }
        return std::move(*read);
      }
    }
    JSONValue::Array pieces;
    std::size_t from = 0;
    // Empty pieces between, before or after commas are skipped, so "a,,b," gives "a" and "b", and
    // empty text gives an empty list. After the last piece `from` becomes size + 1, which ends the
    // loop.
    while (from <= typed.size()) {
      std::size_t comma = typed.find(',', from);
      if (comma == std::string_view::npos) comma = typed.size();
      std::string_view piece = typed.substr(from, comma - from);
      if (!piece.empty()) pieces.emplace_back(trimmed(piece, [](char c) { return c == ' ' || c == '\t'; }));
      from = comma + 1;
    }
    return JSONValue(std::move(pieces));
  }
  if (std::holds_alternative<Kind::Toggle>(held)) {
    std::string word = unicode::lowercased(typed);
    if (word == "true" || word == "on" || word == "yes") return JSONValue(true);
    if (word == "false" || word == "off" || word == "no") return JSONValue(false);
    return refused(name + " is on or off");
  }
  if (std::holds_alternative<Kind::Presets>(held)) {
    auto read = jsonIn(typed);
    // all_of holds for an empty array, so "[]" is accepted and sets an empty list of presets.
    if (read && read->arrayValue() &&
        std::all_of(read->arrayValue()->begin(), read->arrayValue()->end(), isPreset)) {
      return std::move(*read);
    }
    return refused(name + " is a JSON list like [{\"name\":\"Shell\",\"command\":\"\"}]");
  }
  // A command map.
  auto read = jsonIn(typed);
  // Every member must map to a text; "{}" passes and gives an empty map.
  if (read && read->kind() == JSONValue::Kind::object) {
    const auto& members = read->objectValue();
    if (std::all_of(members.begin(), members.end(), [](const auto& m) { return m.second.stringValue() != nullptr; })) {
      return std::move(*read);
    }
  }
  return refused(name + " is a JSON object like {\"claude\":\"claude --continue\"}");
}

// Whole numbers are written in fixed form because the plain form picks the shortest text, which
// for 100000 is "1e+05". Fractions use the plain form, the shortest that reads back as the same
// number. The buffer has room for the largest double in fixed form, 309 digits.
std::string format(double number) {
  char buffer[400];
  auto chars = number == std::trunc(number) && std::isfinite(number)
                   ? std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed)
                   : std::to_chars(buffer, buffer + sizeof buffer, number);
  // std::to_chars writes no terminating zero, so the end pointer gives the length.
  return std::string(buffer, chars.ptr);
}

// Gives text for reading, not for parsing back: the text "on" and the boolean true look the same.
std::string display(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return *value.boolValue() ? "on" : "off";
    case JSONValue::Kind::integer: return std::to_string(*value.intValue());
    case JSONValue::Kind::real: return format(*value.numberValue());
    case JSONValue::Kind::string: return value.stringValue()->empty() ? "(empty)" : *value.stringValue();
    case JSONValue::Kind::array: {
      std::vector<std::string> texts;
      for (const auto& element : *value.arrayValue()) {
        // A single element that is not a text switches the whole array to JSON, discarding the
        // texts gathered so far.
        if (!element.stringValue()) return json(value);
        texts.push_back(*element.stringValue());
      }
      return joined(texts, ", ");
    }
    case JSONValue::Kind::object: return json(value);
    case JSONValue::Kind::null: return "";
  }
  return "";
}

// Words the same limits that value() enforces, kind by kind, and falls back to the command map in
// the same way; the two must change together.
std::string allowedValues(const SettingDefinition::Kind& kind) {
  if (auto options = kind.choices()) return optionValues(*options);
  if (const auto* number = std::get_if<Kind::Number>(&kind.held)) {
    return "a number from " + format(number->min) + " to " + format(number->max);
  }
  if (std::holds_alternative<Kind::Text>(kind.held)) return "text";
  if (std::holds_alternative<Kind::List>(kind.held)) return "a comma-separated list";
  if (std::holds_alternative<Kind::Toggle>(kind.held)) return "on or off";
  if (std::holds_alternative<Kind::Font>(kind.held)) return "a font name";
  if (std::holds_alternative<Kind::Presets>(kind.held)) return "a JSON list of {\"name\",\"command\"}";
  return "a JSON object of tool name to command";
}

// Tries the most specific reading first: an exact setting key, then a pane, then a search. Nothing
// is refused, so unknown or empty text that names no pane becomes a search.
OpenTarget openTarget(std::string_view text) {
  if (auto found = definition(text)) return OpenTarget{OpenTarget::Setting{found->key}};
  std::string lowered = unicode::lowercased(text);
  for (SettingsPane pane : SettingsPane::allCases()) {
    // Both the raw value and the title are compared without regard to case, whereas the setting
    // key above must match exactly.
    if (unicode::lowercased(pane.rawValue()) == lowered || unicode::lowercased(pane.title()) == lowered) {
      return OpenTarget{OpenTarget::Pane{pane}};
    }
  }
  return OpenTarget{OpenTarget::Search{std::string(text)}};
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::string& agentPrompt() {
  static const std::string prompt =
      "Help me with my Vesk settings and keyboard shortcuts using the vesk CLI. Run `vesk settings explain` to see "
      "every setting, its current value and what it does, and `vesk keys` to see every command and its shortcut. "
      "Tell me in plain words what's worth changing for how I work. When I ask for a change, make it with `vesk "
      "settings set <key> <value>` or `vesk keys set <command> <key>`. Turn agents on and off with `vesk agents`. "
      "Don't edit any settings file.";
  return prompt;
}

std::string agentPrompt(const SettingDefinition& definition) {
  return "Explain the Vesk setting \"" + definition.title + "\" (" + definition.key + "). Run `vesk settings explain " +
         definition.key + "` to see its current value and options, and change it with `vesk settings set " +
         definition.key + " <value>` if I ask. Don't edit any settings file.";
}

// Slashes stay unescaped so that paths and commands read as typed. A value that cannot be encoded
// is shown as "null" instead of raising an error.
std::string json(const JSONValue& value) {
  auto written = value.encode(JSONWriteOptions{.pretty = false, .escapeSlashes = false});
  return written ? *written : "null";
}

}  // namespace vesk::SettingsSchema
