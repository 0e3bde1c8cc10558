/*
 * Turns a language server's JSON about completion into plain values, and builds the JSON of
 * completion requests and text changes. A result is read list first, then item by item, with the
 * list's defaults filling in a format or edit range the item lacks. Optional members that do not
 * read are left out, and only an item without a label is dropped. Ranges stay as line and
 * character pairs until they are resolved against a line table and text length, so reading an item
 * needs no text.
 */
#include "VeskCore/language_servers/completion_item.h"

#include <limits>

#include "VeskCore/language_servers/lsp_messages.h"
#include "VeskCore/language_servers/lsp_text.h"
#include "VeskCore/language_servers/snippets.h"
#include "VeskCore/languages/saturating_sum.h"

namespace vesk {

namespace {

using Object = JSONValue::Object;

// The first range that reads among `first` and the "replace" and "insert" members of `holder`.
std::optional<LSPRange> firstRange(const JSONValue* first, const JSONValue* holder) {
  // A plain edit has "range", while an insert-and-replace edit has the other two; "replace" is
  // tried before "insert", so it wins when both read.
  if (auto range = LSPRange::from(first)) return range;
  if (!holder) return std::nullopt;
  if (auto range = LSPRange::from((*holder)["replace"])) return range;
  return LSPRange::from((*holder)["insert"]);
}

}  // namespace

std::optional<LSPRange> LSPRange::from(const JSONValue* value) {
  if (!value) return std::nullopt;
  const JSONValue* start = LSP::object(value, "start");
  const JSONValue* end = LSP::object(value, "end");
  auto startLine = LSP::integer(start, "line");
  auto startCharacter = LSP::integer(start, "character");
  auto endLine = LSP::integer(end, "line");
  auto endCharacter = LSP::integer(end, "character");
  if (!startLine || !startCharacter || !endLine || !endCharacter) return std::nullopt;
  // Outside the protocol; refused here so that no reader indexes with them.
  if (*startLine < 0 || *startCharacter < 0 || *endLine < 0 || *endCharacter < 0) return std::nullopt;
  return LSPRange{*startLine, *startCharacter, *endLine, *endCharacter};
}

std::optional<TextRange> LSPRange::range(const LineTable& lines, UTF16Offset length) const {
  // Checked again because the fields can be set without going through from(), and the lines index
  // the table below.
  if (startLine < 0 || endLine < 0 || startCharacter < 0 || endCharacter < 0) return std::nullopt;
  if (startLine >= lines.count() || endLine >= lines.count()) return std::nullopt;
  const std::int64_t total = length.value();
  // The character comes from the server and may be huge, hence the saturating sum before the cut
  // to the text. With a line starting at 10 and a length of 15, characters 2 to 100 give 12 to 15.
  std::int64_t start = std::min(saturatingSum(lines.starts[static_cast<std::size_t>(startLine)].value(), startCharacter), total);
  std::int64_t rawEnd = saturatingSum(lines.starts[static_cast<std::size_t>(endLine)].value(), endCharacter);
  if (rawEnd < start) return std::nullopt;
  std::int64_t end = std::min(rawEnd, total);
  return TextRange::between(start, end);
}

std::optional<CompletionItem::Kind> CompletionItem::kindFromRaw(std::int64_t raw) {
  // The protocol numbers its kinds 1 to 25; the check must come before the cast, so that an
  // unknown number becomes no kind.
  if (raw < 1 || raw > 25) return std::nullopt;
  return static_cast<Kind>(raw);
}

std::string CompletionItem::identity() const {
  // The zero bytes keep neighbouring fields apart: label "ab" with sort text "c" differs from "a"
  // with "bc". An absent field and an empty one give the same identity, and items that differ only
  // in other fields share one.
  std::string out = label;
  out += '\0';
  out += sortText.value_or("");
  out += '\0';
  out += detail.value_or("");
  out += '\0';
  out += insertText.value_or("");
  return out;
}

namespace LSP {

ServerAbilities ServerAbilities::from(const JSONValue* capabilities) {
  ServerAbilities abilities;
  if (!capabilities || capabilities->kind() != JSONValue::Kind::object) return abilities;
  // The protocol allows either a bare number or an object whose "change" holds the number; when
  // neither reads, syncKind keeps its default.
  if (auto kind = integer(capabilities, "textDocumentSync")) {
    abilities.syncKind = *kind;
  } else if (const JSONValue* sync = (*capabilities)["textDocumentSync"]) {
    if (auto change = integer(sync, "change")) abilities.syncKind = *change;
  }
  if (const JSONValue* provider = object(capabilities, "completionProvider")) {
    // The provider object alone means completion is offered, even with no members in it.
    abilities.completes = true;
    if (const JSONValue* triggers = (*provider)["triggerCharacters"]) {
      if (const auto* list = triggers->arrayValue()) {
        for (const auto& trigger : *list) {
          if (const auto* text = trigger.stringValue()) abilities.triggerCharacters.insert(*text);
        }
      }
    }
    if (const JSONValue* resolve = (*provider)["resolveProvider"]) abilities.canResolve = resolve->boolValue().value_or(false);
  }
  return abilities;
}

std::optional<std::string> documentation(const JSONValue* value) {
  if (!value) return std::nullopt;
  const std::string* text = value->stringValue();
  // Documentation is either a bare string or a markup object with the text in "value"; the
  // markup's kind is not passed on.
  if (!text) text = string(value, "value");
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::optional<CompletionItem> completionItem(const JSONValue& item, const JSONValue* defaults) {
  const std::string* label = string(&item, "label");
  if (!label) return std::nullopt;
  CompletionItem out;
  out.label = std::string(LSPText::trimmedOfBlanks(*label));

  // The item's own format goes before the list's default. Format 2 is the protocol's snippet
  // format, and only then is the text reduced to plain text; with no format it is taken as it
  // stands.
  std::optional<std::int64_t> format = integer(&item, "insertTextFormat");
  if (!format && defaults) format = integer(defaults, "insertTextFormat");
  auto plain = [&](const std::string& text) { return format == 2 ? Snippets::plainText(text) : text; };

  if (const std::string* text = string(&item, "insertText")) {
    out.insertText = plain(*text);
  } else if (const std::string* editText = string(&item, "textEditText")) {
    out.insertText = plain(*editText);
  }
  // Comes after insertText so that the edit's newText overrides it. An item with its own textEdit
  // does not fall back to the default range, even when no range in the edit reads.
  if (const JSONValue* edit = item["textEdit"]) {
    if (const std::string* newText = string(edit, "newText")) out.insertText = plain(*newText);
    out.replaceRange = firstRange((*edit)["range"], edit);
  } else if (defaults) {
    // Passed twice because the default may itself be a range or may hold "insert" and "replace"
    // ranges.
    const JSONValue* editRange = (*defaults)["editRange"];
    out.replaceRange = firstRange(editRange, editRange);
  }

  const JSONValue* labelDetails = item["labelDetails"];
  if (const std::string* description = string(labelDetails, "description")) {
    out.detail = *description;
  } else if (const std::string* detail = string(&item, "detail")) {
    out.detail = *detail;
  } else if (const std::string* labelDetail = string(labelDetails, "detail")) {
    out.detail = *labelDetail;
  }
  if (auto kind = integer(&item, "kind")) out.kind = CompletionItem::kindFromRaw(*kind);
  out.documentation = documentation(item["documentation"]);
  if (const std::string* filter = string(&item, "filterText")) out.filterText = *filter;
  if (const std::string* sort = string(&item, "sortText")) out.sortText = *sort;
  if (const JSONValue* edits = item["additionalTextEdits"]) {
    if (const auto* list = edits->arrayValue()) {
      for (const auto& element : *list) {
        auto range = LSPRange::from(object(&element, "range"));
        const std::string* newText = string(&element, "newText");
        // An edit lacking a readable range or its text is skipped alone; the others and the item
        // stay.
        if (range && newText) out.additionalEdits.push_back({*range, *newText});
      }
    }
  }
  if (const JSONValue* preselect = item["preselect"]) out.preselect = preselect->boolValue().value_or(false);
  out.isFromServer = true;
  // Keeps the members not read here, such as the protocol's "data", and the texts before trimming
  // and snippet reduction.
  out.raw = item;
  return out;
}

CompletionList completions(const JSONValue* result) {
  CompletionList list;
  if (!result) return list;
  const JSONValue* defaults = (*result)["itemDefaults"];
  const JSONValue::Array* items = result->arrayValue();
  // The result is either a bare array of items or a list object with them under "items".
  if (!items) {
    if (const JSONValue* member = (*result)["items"]) items = member->arrayValue();
  }
  if (items) {
    list.items.reserve(items->size());
    for (const auto& item : *items) {
      if (auto read = completionItem(item, defaults)) list.items.push_back(std::move(*read));
    }
  }
  if (const JSONValue* incomplete = (*result)["isIncomplete"]) list.isIncomplete = incomplete->boolValue().value_or(false);
  return list;
}

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
JSONValue completionParams(std::string_view path, std::int64_t line, std::int64_t character,
                           std::optional<std::string_view> triggerCharacter) {
  JSONValue params = textPosition(path, line, character);
  // The context is added through mutableObject() below, which needs params to be an object.
  if (params.kind() != JSONValue::Kind::object) params = Object{};
  Object context;
  // In the protocol 2 means a trigger character was typed and 1 that completion was invoked
  // otherwise.
  context["triggerKind"] = JSONValue(triggerCharacter ? 2 : 1);
  if (triggerCharacter) context["triggerCharacter"] = std::string(*triggerCharacter);
  (*params.mutableObject())["context"] = std::move(context);
  return params;
}
#pragma GCC diagnostic pop

JSONValue contentChange(TextRange range, std::string_view text, const TextMirror& mirror) {
  const LineTable& lines = mirror.lines();
  auto place = [&](UTF16Offset offset) {
    LineIndex line = lines.line(offset);
    UTF16Offset lineStart = lines.starts.empty() ? UTF16Offset(0) : lines.starts[static_cast<std::size_t>(line)];
    return position(line.value(), (offset - lineStart).value());
  };
  return Object{{"range", Object{{"start", place(range.location)}, {"end", place(range.end())}}},
                {"text", std::string(text)}};
}

}  // namespace LSP

}  // namespace vesk
