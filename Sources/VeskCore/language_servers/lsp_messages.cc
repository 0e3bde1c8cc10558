/*
 * Builds the JSON that is sent to a language server and reads the server's JSON replies into plain
 * structures. On the way out, paths pass through uri(), which makes them absolute, escapes them
 * and marks directories with a closing slash; on the way back, path() undoes this. Replies are
 * read through member lookups that accept null, so an entry lacking a required member is skipped
 * while the others are kept. Hover text is split into prose and code blocks, and diagnostics can
 * be narrowed to the added rows of a diff. No state is kept between calls, but building an address
 * asks the file system.
 */
#include "VeskCore/language_servers/lsp_messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/language_servers/lsp_text.h"
#include "VeskCore/languages/saturating_sum.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk::LSP {

namespace {

using TextRules::hexDigitValue;

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// The bytes a URL path keeps as they are (RFC 3986: unreserved, sub-delims, ":", "@" and "/").
bool keptInPath(unsigned char c) {
  // The ranges are ASCII only, so each byte of a multi-byte UTF-8 character falls through to the
  // default and gets escaped. "%" is not in the list either: a literal percent sign in a file name
  // must become "%25", or path() would read it as an escape.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Characters a URI may hold as they are (RFC 3986), "%" apart.
bool allowedInURI(unsigned char c) {
  if (keptInPath(c)) return true;
  // "?" and "#" are accepted here because path() checks the whole address first and cuts off the
  // query and fragment afterwards.
  return c == '?' || c == '#' || c == '[' || c == ']';
}

// Puts the working directory in front of a relative path; "." and ".." parts stay as they are. An
// empty path gives the working directory with a closing slash.
std::string absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string here;
  // With a null buffer getcwd allocates the result itself, so it has to be freed here. On failure
  // `here` stays empty and the path is taken from "/".
  if (char* cwd = ::getcwd(nullptr, 0)) {
    here = cwd;
    ::free(cwd);
  }
  if (here.empty() || here.back() != '/') here += '/';
  return here + std::string(path);
}

// The start of a range member: its integer line and character, neither negative.
std::optional<std::pair<std::int64_t, std::int64_t>> startOf(const JSONValue* range) {
  // A null range needs no check of its own: object() answers null for it, integer() then answers
  // nothing, and the test below rejects the result.
  const JSONValue* start = object(range, "start");
  auto line = integer(start, "line");
  auto character = integer(start, "character");
  if (!line || !character || *line < 0 || *character < 0) return std::nullopt;
  return std::make_pair(*line, *character);
}

// The same for the end of the range, under the same rules; callers that need a whole range have to
// test both results.
std::optional<std::pair<std::int64_t, std::int64_t>> endOf(const JSONValue* range) {
  const JSONValue* end = object(range, "end");
  auto line = integer(end, "line");
  auto character = integer(end, "character");
  if (!line || !character || *line < 0 || *character < 0) return std::nullopt;
  return std::make_pair(*line, *character);
}

// Appends the blocks of one hover value, which may be a list, a bare string or an object. Lists
// are walked recursively, so the blocks keep the order in which the server sent them.
void walkHover(const JSONValue& value, std::vector<LSPHoverBlock>& into) {
  if (const auto* list = value.arrayValue()) {
    for (const auto& element : *list) walkHover(element, into);
    return;
  }
  if (const auto* text = value.stringValue()) {
    for (auto& block : markdownBlocks(*text)) into.push_back(std::move(block));
    return;
  }
  if (value.kind() != JSONValue::Kind::object) return;
  const std::string* language = string(&value, "language");
  const std::string* body = string(&value, "value");
  // An object with both a language and a value is a code snippet and becomes one code block. This
  // comes before the look at "kind", and the text is not parsed as Markdown, so its "#" lines and
  // fences survive.
  if (language && body) {
    into.push_back({std::string(LSPText::trimmedOfLineBreaks(*body)), true});
    return;
  }
  if (!body) return;
  const std::string* kind = string(&value, "kind");
  // Only "plaintext" is taken literally; a missing or different kind is read as Markdown below.
  if (kind && *kind == "plaintext") {
    into.push_back({*body, false});
    return;
  }
  for (auto& block : markdownBlocks(*body)) into.push_back(std::move(block));
}

}  // namespace

// Accepts a null object, so lookups can be chained without a test at each step. A missing member
// and one for which intValue() has no result look the same to the caller.
std::optional<std::int64_t> integer(const JSONValue* object, std::string_view key) {
  if (!object) return std::nullopt;
  const JSONValue* member = (*object)[key];
  return member ? member->intValue() : std::nullopt;
}

// Answers a pointer to the text inside the JSON value, not a copy, so that value must outlive its
// use.
const std::string* string(const JSONValue* object, std::string_view key) {
  if (!object) return nullptr;
  const JSONValue* member = (*object)[key];
  return member ? member->stringValue() : nullptr;
}

// The kind is checked here, so a member that is an array, a string or null counts as missing.
const JSONValue* object(const JSONValue* object, std::string_view key) {
  if (!object) return nullptr;
  const JSONValue* member = (*object)[key];
  return member && member->kind() == JSONValue::Kind::object ? member : nullptr;
}

JSONValue initializeParams(std::string_view root, std::optional<std::int32_t> processID) {
  std::string rootURI = uri(root);
  std::string_view trimmedRoot = root;
  while (trimmedRoot.size() > 1 && trimmedRoot.back() == '/') trimmedRoot.remove_suffix(1);
  // The closing slashes are removed first so that "/work/app/" is named after "app" and not after
  // an empty last part. A root of "/" keeps its one slash.
  std::string name(LanguageCatalog::lastPathComponent(trimmedRoot));

  Array kinds;
  // The completion item kinds of the protocol run from 1 to 25; listing them tells the server that
  // it may use all of them.
  for (int k = 1; k <= 25; ++k) kinds.emplace_back(k);
  Object completionItem{
      {"snippetSupport", false},
      {"commitCharactersSupport", false},
      {"insertReplaceSupport", false},
      {"labelDetailsSupport", true},
      {"preselectSupport", true},
      {"deprecatedSupport", true},
      {"documentationFormat", Array{"plaintext", "markdown"}},
      {"resolveSupport", Object{{"properties", Array{"documentation", "detail", "additionalTextEdits"}}}},
  };
  Object textDocument{
      {"synchronization", Object{{"didSave", true}, {"willSave", false}, {"dynamicRegistration", false}}},
      {"completion", Object{{"dynamicRegistration", false},
                            {"contextSupport", true},
                            {"completionItem", std::move(completionItem)},
                            {"completionItemKind", Object{{"valueSet", std::move(kinds)}}}}},
      {"hover", Object{{"contentFormat", Array{"markdown", "plaintext"}}}},
      {"definition", Object{{"linkSupport", true}}},
      {"references", Object{}},
      {"documentSymbol", Object{{"hierarchicalDocumentSymbolSupport", true}}},
      {"publishDiagnostics", Object{{"relatedInformation", false}}},
      {"diagnostic", Object{{"dynamicRegistration", false}}},
  };
  // Lines and characters are exchanged as UTF-16 positions, the only encoding offered: a character
  // outside the basic plane counts as two. Code that turns these columns into byte offsets depends
  // on this.
  Object capabilities{
      {"general", Object{{"positionEncodings", Array{"utf-16"}}}},
      {"workspace", Object{{"configuration", true},
                           {"workspaceFolders", true},
                           {"didChangeWatchedFiles", Object{{"dynamicRegistration", false}}},
                           {"symbol", Object{}}}},
      {"window", Object{{"workDoneProgress", false}}},
      {"textDocument", std::move(textDocument)},
  };
  // An absent process ID is sent as JSON null rather than left out. The root goes out both as an
  // address and as the path the caller gave.
  return Object{
      {"processId", processID ? JSONValue(*processID) : JSONValue()},
      {"rootUri", rootURI},
      {"rootPath", std::string(root)},
      {"clientInfo", Object{{"name", clientName}, {"version", clientVersion}}},
      {"workspaceFolders", Array{Object{{"uri", rootURI}, {"name", name}}}},
      {"capabilities", std::move(capabilities)},
  };
}

JSONValue position(std::int64_t line, std::int64_t character) {
  return Object{{"line", line}, {"character", character}};
}

// Calls uri(), so each request built here costs a stat of the path, and a relative path depends on
// the working directory at that moment.
JSONValue textPosition(std::string_view path, std::int64_t line, std::int64_t character) {
  return Object{{"textDocument", Object{{"uri", uri(path)}}}, {"position", position(line, character)}};
}

std::string fileURI(std::string_view absolutePath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + absolutePath.size());
  for (char ch : absolutePath) {
    // Without the unsigned cast, a byte above 0x7F could be negative and its shifted value would
    // index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string uri(std::string_view path) {
  std::string full = absolute(path);
  std::string out = fileURI(full);
  struct stat info {};
  // A path that cannot be examined, such as a file not yet written, gets no slash. Testing for an
  // existing slash first avoids both a double one and a needless system call.
  if (!full.ends_with('/') && ::stat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) out += '/';
  return out;
}

std::optional<std::string> path(std::string_view text) {
  // The scheme: a letter, then letters, digits, "+", "-" and ".".
  std::size_t colon = text.find(':');
  // Text without a scheme, such as a plain path, is refused rather than guessed at.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  if (scheme.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 lowers an ASCII letter, so "FILE" and "File" match as well.
    if ((scheme[i] | 0x20) != "file"[i]) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // The whole address is checked before anything is cut or decoded. The decoding loop below relies
  // on this: it reads two characters after each "%" without testing the bounds again.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      if (hexDigitValue(rest[i + 1]) < 0 || hexDigitValue(rest[i + 2]) < 0) return std::nullopt;
    } else if (!allowedInURI(c)) {
      return std::nullopt;
    }
  }
  // The authority (a host) is no part of the path.
  if (rest.starts_with("//")) {
    // The search starts after the two slashes, so "//host/a" and "///a" both leave "/a". A host
    // with nothing after it leaves an empty path, which is refused below.
    std::size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The cut has to come before decoding: an escaped "%3F" or "%23" belongs to the file name, and
  // once decoded it would look like the start of a query or fragment.
  std::size_t stop = rest.find_first_of("?#");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      decoded += static_cast<char>(hexDigitValue(rest[i + 1]) * 16 + hexDigitValue(rest[i + 2]));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
  // A NUL would cut the path short wherever it reaches the system.
  if (decoded.empty() || !utf8::isValid(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  // Closing slashes are gone by now, so a directory address made by uri() comes back as "/a/b" and
  // not "/a/b/"; the root stays "/".
  return decoded;
}

// Accepts a single object or a list, with the member names of a plain location or of a link.
// Entries without a readable file address or a valid start are left out, so the result may be
// shorter than the reply.
std::vector<LSPLocation> locations(const JSONValue* value) {
  std::vector<LSPLocation> found;
  if (!value) return found;
  std::vector<const JSONValue*> entries;
  if (value->kind() == JSONValue::Kind::object) {
    entries.push_back(value);
  } else if (const auto* list = value->arrayValue()) {
    for (const auto& entry : *list) entries.push_back(&entry);
  }
  for (const JSONValue* entry : entries) {
    const std::string* address = string(entry, "uri");
    if (!address) address = string(entry, "targetUri");
    if (!address) continue;
    const JSONValue* range = (*entry)["range"];
    // For a link, the selection range is preferred because it marks the name itself; the full
    // target range may begin earlier, for instance at a comment above it.
    if (!range) range = (*entry)["targetSelectionRange"];
    if (!range) range = (*entry)["targetRange"];
    auto file = path(*address);
    if (!file) continue;
    auto start = startOf(range);
    if (!start) continue;
    found.push_back({std::move(*file), start->first, start->second});
  }
  return found;
}

std::vector<LSPDiagnostic> diagnostics(const JSONValue* value) {
  std::vector<LSPDiagnostic> found;
  const auto* list = value ? value->arrayValue() : nullptr;
  if (!list) return found;
  for (const auto& entry : *list) {
    const std::string* message = string(&entry, "message");
    if (!message) continue;
    const JSONValue* range = entry["range"];
    auto start = startOf(range);
    auto end = endOf(range);
    // Both ends are required, so a diagnostic with half a range is dropped instead of being shown
    // at a made-up place.
    if (!start || !end) continue;
    LSPDiagnostic diagnostic;
    diagnostic.line = start->first;
    diagnostic.character = start->second;
    diagnostic.endLine = end->first;
    diagnostic.endCharacter = end->second;
    auto severity = integer(&entry, "severity");
    // A severity that is missing or has no matching value counts as an error, so the problem is
    // not played down.
    diagnostic.severity =
        (severity ? LSPDiagnostic::severityFromRaw(*severity) : std::nullopt).value_or(LSPDiagnostic::Severity::error);
    diagnostic.message = *message;
    if (const std::string* source = string(&entry, "source")) diagnostic.source = *source;
    found.push_back(std::move(diagnostic));
  }
  return found;
}

std::vector<LSPHoverBlock> hover(const JSONValue* value) {
  std::vector<LSPHoverBlock> blocks;
  const JSONValue* contents = value ? (*value)["contents"] : nullptr;
  if (!contents) return blocks;
  walkHover(*contents, blocks);
  // Blocks holding nothing but white space are removed here because walkHover() adds snippets and
  // plain text without looking at their content.
  std::erase_if(blocks, [](const LSPHoverBlock& block) { return LSPText::trimmedOfWhiteSpace(block.text).empty(); });
  return blocks;
}

std::vector<LSPHoverBlock> markdownBlocks(std::string_view text) {
  std::vector<LSPHoverBlock> blocks;
  std::vector<std::string_view> lines;
  bool inCode = false;
  // Turns the collected lines into one block whose type is the current `inCode`, then empties the
  // list. Outside code, "---" rules vanish and a heading such as "## Usage" becomes "**Usage**";
  // code lines are left alone. A block that is empty after trimming is not added.
  auto flush = [&] {
    std::string joined;
    bool first = true;
    for (std::string_view line : lines) {
      std::string piece;
      if (!inCode) {
        if (LSPText::trimmedOfBlanks(line) == "---") continue;
        if (line.starts_with('#')) {
          std::string_view rest = line.substr(line.find_first_not_of('#') == std::string_view::npos
                                                  ? line.size()
                                                  : line.find_first_not_of('#'));
          piece = "**" + std::string(LSPText::trimmedOfBlanks(rest)) + "**";
        } else {
          piece = std::string(line);
        }
      } else {
        piece = std::string(line);
      }
      if (!first) joined += '\n';
      joined += piece;
      first = false;
    }
    std::string_view kept = LSPText::trimmedOfWhiteSpace(joined);
    if (!kept.empty()) blocks.push_back({std::string(kept), inCode});
    lines.clear();
  };
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (LSPText::trimmedOfBlanks(line).starts_with("```")) {
      // The flush has to come before the switch, since the collected lines belong to the state
      // that ends here. The fence line itself, with any language name after it, goes into neither
      // block.
      flush();
      inCode = !inCode;
    } else {
      lines.push_back(line);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Adds what follows the last fence; if a fence was never closed, the remaining lines still
  // become a code block.
  flush();
  return blocks;
}

std::vector<LSPDiagnostic> onAddedRows(const std::vector<LSPDiagnostic>& diagnostics,
                                       const std::vector<DiffLine>& rows) {
  // Rows count from 1 and diagnostics from 0: the rows are moved down, so
  // that no line from a server has to be moved up past the largest number.
  std::set<std::int64_t> added;
  for (const auto& row : rows) {
    // Row 12 is stored as 11, the number a diagnostic on that line carries. Removed and unchanged
    // rows do not count.
    if (row.kind == DiffLine::Kind::added && row.newLine) added.insert(saturatingSum(row.newLine->value(), -1));
  }
  std::vector<LSPDiagnostic> kept;
  for (const auto& diagnostic : diagnostics) {
    // Only the first line of a diagnostic is compared: one that starts above an added row and
    // reaches into it is not kept.
    if (added.contains(diagnostic.line)) kept.push_back(diagnostic);
  }
  return kept;
}

}  // namespace vesk::LSP
