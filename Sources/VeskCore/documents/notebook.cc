/*
 * Turns the JSON text of a notebook into cells, outputs and attachments, or into a failure whose
 * message tells the reader why the source is shown instead. Parsing decodes the text, checks its
 * top level and version, then hands each cell object to the cell reader, which passes its outputs
 * on to the output reader. These readers work on the mutable decoded tree and move strings out of
 * it rather than copying, so a member should be read once and the tree must outlive the reading.
 * Members of an unexpected type are mostly skipped or given defaults; only problems at the top
 * level fail the whole parse.
 */
#include "VeskCore/documents/notebook.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/json5_text.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/documents/notebook_editing.h"

namespace vesk {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Points into the object itself, so callers can move the value out; null when the key is missing,
// which the helpers below accept and pass on.
JSONValue* member(Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

// Any JSON number by its integer value, a fraction cut off.
std::optional<std::int64_t> number(const JSONValue* value) {
  if (!value) return std::nullopt;
  if (auto whole = value->intValue()) return whole;
  if (value->kind() != JSONValue::Kind::real) return std::nullopt;
  double d = *value->numberValue();
  if (!std::isfinite(d)) return std::nullopt;
  // The literal rounds up to 2^63 as a double, one past INT64_MAX, so ">=" catches every value
  // whose cast would be undefined. 1e300 gives INT64_MAX, while 2.9 passes both checks and gives
  // 2.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

Object* objectValue(JSONValue* value) { return value ? value->mutableObject() : nullptr; }

std::string* stringValue(JSONValue* value) { return value ? value->mutableString() : nullptr; }

// A string as it is, an array as its string elements joined, anything else empty.
std::string text(JSONValue* value) {
  if (!value) return {};
  // Moves the string out of the tree, so reading the same member again would not give its text.
  if (std::string* s = value->mutableString()) return std::move(*s);
  const Array* parts = value->arrayValue();
  if (!parts) return {};
  // The sizes are added up first so that the join allocates once.
  std::size_t size = 0;
  for (const JSONValue& part : *parts) {
    if (const std::string* s = part.stringValue()) size += s->size();
  }
  std::string joined;
  joined.reserve(size);
  for (const JSONValue& part : *parts) {
    if (const std::string* s = part.stringValue()) joined += *s;
  }
  return joined;
}

std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Ill-formed bytes decode to a negative value and are copied through unchanged; only real
    // white space is dropped.
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    out.append(text.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

// Consumes the strings of the object it is given. A missing or unknown output type gives nothing,
// and the cell reader then leaves that output out.
std::optional<Notebook::Output> readOutput(Object& object) {
  std::string* type = stringValue(member(object, "output_type"));
  if (!type) return std::nullopt;
  if (*type == "stream") {
    std::string* name = stringValue(member(object, "name"));
    return Notebook::Stream{name ? std::move(*name) : "stdout", text(member(object, "text"))};
  }
  if (*type == "error") {
    Notebook::Error error;
    std::string* name = stringValue(member(object, "ename"));
    error.name = name ? std::move(*name) : "Error";
    if (std::string* message = stringValue(member(object, "evalue"))) error.message = std::move(*message);
    JSONValue* traceback = member(object, "traceback");
    if (Array* lines = traceback ? traceback->mutableArray() : nullptr) {
      for (JSONValue& line : *lines) {
        if (std::string* s = line.mutableString()) error.traceback.push_back(std::move(*s));
      }
    }
    return error;
  }
  if (*type != "display_data" && *type != "execute_result" && *type != "update_display_data") return std::nullopt;

  Notebook::Display display;
  if (Object* data = objectValue(member(object, "data"))) {
    for (auto& [mime, value] : *data) {
      const Array* parts = value.arrayValue();
      // An empty array counts as text and is stored as an empty string; an array such as ["a", 1]
      // does not, since one element is no string.
      bool allText = parts && std::all_of(parts->begin(), parts->end(),
                                          [](const JSONValue& part) { return part.stringValue() != nullptr; });
      if (value.stringValue() || allText) {
        display.data[mime] = text(&value);
      } else if (mime.find("json") != std::string::npos) {
        // A JSON type whose value is an object or number keeps its key with empty text, so the
        // output still shows that the type was there.
        display.data[mime] = std::string();
      }
    }
  }
  Object* metadata = objectValue(member(object, "metadata"));
  if (!metadata) return display;
  if (Object* ours = objectValue(member(*metadata, "vesk"))) {
    if (auto leftOut = number(member(*ours, "left_out"))) {
      std::string sentence =
          *leftOut == 1 ? L10n::display("Vesk left out 1 output here: there were too many to keep.")
                        : L10n::display("Vesk left out %@ outputs here: there were too many to keep.",
                                        {std::to_string(*leftOut)});
      // The sentence replaces the whole output: data gathered above is dropped, and no size is
      // set.
      return Notebook::Display{{{"text/plain", sentence}}, std::nullopt, std::nullopt};
    }
  }
  // Later types overwrite earlier ones, so with sizes for both PNG and JPEG the JPEG's are kept.
  for (const char* mime : {"image/png", "image/jpeg", "image/svg+xml"}) {
    if (!display.data.contains(mime)) continue;
    Object* size = objectValue(member(*metadata, mime));
    if (!size) continue;
    display.width = number(member(*size, "width"));
    display.height = number(member(*size, "height"));
  }
  return display;
}

Notebook::Cell readCell(Object& object) {
  Notebook::Cell cell;
  if (std::string* type = stringValue(member(object, "cell_type"))) {
    if (*type == "markdown") cell.kind = Notebook::CellKind::markdown;
    if (*type == "code") cell.kind = Notebook::CellKind::code;
  }
  cell.source = text(member(object, "source"));
  cell.executionCount = number(member(object, "execution_count"));
  JSONValue* outputs = member(object, "outputs");
  if (Array* list = outputs ? outputs->mutableArray() : nullptr) {
    for (JSONValue& element : *list) {
      Object* output = element.mutableObject();
      if (!output) continue;
      if (auto read = readOutput(*output)) cell.outputs.push_back(std::move(*read));
    }
  }
  if (Object* attachments = objectValue(member(object, "attachments"))) {
    for (auto& [name, bundle] : *attachments) {
      Object* types = bundle.mutableObject();
      if (!types) continue;
      for (auto& [mime, payload] : *types) {
        if (!mime.starts_with("image/")) continue;
        // Base64 may be split over lines or array elements, so white space is removed before it
        // goes into the data URL. Each name holds one URL: of several image types under it, the
        // last one visited stays.
        cell.attachments[name] = "data:" + mime + ";base64," + withoutWhiteSpace(text(&payload));
      }
    }
  }
  if (std::string* id = stringValue(member(object, "id"))) cell.id = std::move(*id);
  return cell;
}

// The first "line N" of a reader's error.
std::optional<std::int64_t> errorLine(std::string_view message) {
  for (std::size_t at = message.find("line "); at != std::string_view::npos; at = message.find("line ", at + 1)) {
    std::size_t digits = at + 5;
    std::size_t end = digits;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end == digits) continue;
    std::int64_t line = 0;
    auto [ptr, error] = std::from_chars(message.data() + digits, message.data() + end, line);
    // A number too large for 64 bits is passed over like a "line " without digits, and the search
    // goes on.
    if (error == std::errc()) return line;
  }
  return std::nullopt;
}

// The language named in "language_info" comes before the kernel's. The name is copied, so the tree
// keeps its own.
std::optional<std::string> notebookLanguage(Object& top) {
  if (Object* metadata = objectValue(member(top, "metadata"))) {
    if (Object* info = objectValue(member(*metadata, "language_info"))) {
      if (std::string* name = stringValue(member(*info, "name"))) return *name;
    }
    if (Object* kernel = objectValue(member(*metadata, "kernelspec"))) {
      if (std::string* name = stringValue(member(*kernel, "language"))) return *name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Notebook::Failure::message() const {
  switch (kind) {
    case Kind::notJSON:
      if (!line) return L10n::display("This notebook isn't valid JSON, so here's its source.");
      return L10n::display("This notebook isn't valid JSON, so here's its source. Line %@ is where it goes wrong.",
                           {std::to_string(*line)});
    case Kind::oldFormat:
      return L10n::display("This is an nbformat %@ notebook, which Vesk can't render, so here's its source.",
                           {std::to_string(number)});
    case Kind::tooLarge:
      return L10n::display("This notebook is too large to render (%@), so here's its source.",
                           {NotebookRenderer::size(number)});
    // Leaves the switch for the general sentence below.
    case Kind::notANotebook: break;
  }
  return L10n::display("This file doesn't have notebook cells in it, so here's its source.");
}

tl::expected<Notebook, Notebook::Failure> Notebook::parse(std::string_view data) {
  // Checked before decoding, so an oversized text costs no parse.
  if (static_cast<std::int64_t>(data.size()) > maximumBytes) {
    return tl::unexpected(Failure::tooLarge(static_cast<std::int64_t>(data.size())));
  }
  auto decoded = JSONValue::decode(data);
  bool twice = false;
  if (decoded) {
    twice = NotebookEditing::hasDuplicateTopLevelKeys(data);
  } else {
    auto lenient = JSONValue::decode(data, JSONReadOptions{.json5 = true});
    // The line comes from the first reader's error, not from the JSON5 one, which is tried only as
    // a fallback.
    if (!lenient) return tl::unexpected(Failure::notJSON(errorLine(decoded.error().description())));
    decoded = std::move(lenient);
    auto strict = JSON5Text::rewrite(data);
    // The duplicate check runs on the text rewritten from JSON5; if that rewrite fails, the
    // notebook is refused as though a key were repeated.
    twice = !strict || NotebookEditing::hasDuplicateTopLevelKeys(strict->json);
  }
  Object* top = decoded->mutableObject();
  // A member named twice is read as its last here and edited as its first: no notebook either way.
  if (!top || twice) return tl::unexpected(Failure::notANotebook());
  std::optional<std::int64_t> version = number(member(*top, "nbformat"));
  if (version && *version <= 3) return tl::unexpected(Failure::oldFormat(*version));
  JSONValue* cells = member(*top, "cells");
  // Worksheets without cells mark the old layout whatever the version says; with no version given,
  // 3 is reported.
  if (member(*top, "worksheets") && !cells) return tl::unexpected(Failure::oldFormat(version.value_or(3)));
  Array* list = cells ? cells->mutableArray() : nullptr;
  if (!list) return tl::unexpected(Failure::notANotebook());

  Notebook notebook;
  notebook.language = notebookLanguage(*top);
  notebook.cells.reserve(list->size());
  for (JSONValue& element : *list) {
    Object* object = element.mutableObject();
    // An element that is no object still becomes a default cell, so cell positions match those in
    // the JSON array.
    notebook.cells.push_back(object ? readCell(*object) : Cell{});
  }
  return notebook;
}

std::optional<Notebook::Output> Notebook::output(const JSONValue::Object& object) {
  // The reader moves strings out of its argument, so it works on a copy and the caller's object
  // stays whole.
  Object copy = object;
  return readOutput(copy);
}

namespace NotebookRenderer {

std::string size(std::int64_t bytes) {
  double megabytes = static_cast<double>(bytes) / 1048576.0;
  if (megabytes >= 1) return std::to_string(static_cast<std::int64_t>(std::round(megabytes))) + " MB";
  // Kilobytes are cut off, megabytes rounded: 3000 bytes give "2 KB", 1572864 give "2 MB".
  // Anything under 2048 bytes, zero included, shows as "1 KB".
  std::int64_t kilobytes = bytes < 2048 ? 1 : bytes / 1024;
  return std::to_string(kilobytes) + " KB";
}

}  // namespace NotebookRenderer
}  // namespace vesk
