// Code completion as values, and the language-server messages that carry it:
// what a server announced at start, the params of a completion request, its
// answer read into items (snippets flattened to plain text), and the
// incremental change that keeps a server's copy of a document in step.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/text_units.h"
#include "VeskCore/text/line_table.h"
#include "VeskCore/text/text_mirror.h"

namespace vesk {

// A range in a server's coordinates: lines from 0, characters in UTF-16 units.
struct LSPRange {
  std::int64_t startLine = 0;
  std::int64_t startCharacter = 0;
  std::int64_t endLine = 0;
  std::int64_t endCharacter = 0;

  // The range of an object with "start" and "end", each with integer "line"
  // and "character"; absent for any other shape and for a negative number.
  static std::optional<LSPRange> from(const JSONValue* value);
  static std::optional<LSPRange> from(const std::optional<JSONValue>& value) { return from(value ? &*value : nullptr); }

  // The same range in a text of `length` units with this line table: absent
  // when a line is negative or not in the table, a character is negative, or
  // the end comes before the start; the ends are cut at the length. A
  // character past its line runs on into the next lines.
  std::optional<TextRange> range(const LineTable& lines, UTF16Offset length) const;

  bool operator==(const LSPRange&) const = default;
};

struct LSPTextEdit {
  LSPRange range;
  std::string text;

  bool operator==(const LSPTextEdit&) const = default;
};

struct CompletionItem {
  // The protocol's completion item kinds, by their numbers.
  enum class Kind : int {
    text = 1, method, function, constructor, field, variable, classKind, interface, module, property, unit, value,
    enumKind, keyword, snippet, color, file, reference, folder, enumMember, constant, structKind, event, operatorKind,
    typeParameter
  };
  // The kind of a number from 1 to 25; absent for any other.
  static std::optional<Kind> kindFromRaw(std::int64_t raw);

  std::string label;                        // shown; matched and inserted unless told otherwise
  std::optional<Kind> kind = std::nullopt;
  std::optional<std::string> detail = std::nullopt;         // a signature or a type
  std::optional<std::string> documentation = std::nullopt;  // plain or Markdown, never empty
  std::optional<std::string> filterText = std::nullopt;     // matched instead of the label
  std::optional<std::string> sortText = std::nullopt;       // ordering key among equal scores
  std::optional<std::string> insertText = std::nullopt;     // inserted instead of the label; plain text
  std::optional<LSPRange> replaceRange = std::nullopt;      // what the insertion replaces
  std::vector<LSPTextEdit> additionalEdits = {};            // applied together with the completion
  bool preselect = false;
  bool isFromServer = false;                                // false for words of the buffer
  std::optional<JSONValue> raw = std::nullopt;              // the item as the server sent it

  const std::string& matchText() const { return filterText ? *filterText : label; }
  const std::string& textToInsert() const { return insertText ? *insertText : label; }
  // label, sortText, detail and insertText (absent ones empty) joined by U+0000.
  std::string identity() const;

  bool operator==(const CompletionItem&) const = default;
};

struct CompletionList {
  std::vector<CompletionItem> items;  // in the server's order
  bool isIncomplete = false;          // typing on asks the server again

  bool operator==(const CompletionList&) const = default;
};

namespace LSP {

// What a server announced in its "initialize" answer.
struct ServerAbilities {
  std::int64_t syncKind = 1;  // 0 none, 1 full text, 2 incremental
  bool completes = false;
  std::set<std::string> triggerCharacters;
  bool canResolve = false;

  // From the "capabilities" member of the answer; the defaults for anything else.
  static ServerAbilities from(const JSONValue* capabilities);
  static ServerAbilities from(const std::optional<JSONValue>& capabilities) {
    return from(capabilities ? &*capabilities : nullptr);
  }
  bool operator==(const ServerAbilities&) const = default;
};

// The items of a completion answer (a list, or an object with "items"), in
// order, with the list's "itemDefaults" applied; unreadable items left out.
CompletionList completions(const JSONValue* result);
inline CompletionList completions(const std::optional<JSONValue>& result) {
  return completions(result ? &*result : nullptr);
}

// One item object; absent without a string "label".
std::optional<CompletionItem> completionItem(const JSONValue& item, const JSONValue* defaults);

// A string, or the string "value" of markup content; absent when empty.
std::optional<std::string> documentation(const JSONValue* value);

// The params of a completion request at a 0-based line and UTF-16 character,
// with the trigger character when one was typed.
JSONValue completionParams(std::string_view path, std::int64_t line, std::int64_t character,
                           std::optional<std::string_view> triggerCharacter);

// One incremental content change: the range (in the mirror's text before the
// edit, so build it before applying the edit) and the new text.
JSONValue contentChange(TextRange range, std::string_view text, const TextMirror& mirror);

}  // namespace LSP

}  // namespace vesk
