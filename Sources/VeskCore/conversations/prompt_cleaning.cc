/*
 * Turns one transcript line into the prompt the person typed, or nothing. claudePrompt and
 * codexPrompt each check their own line format, then both pass the message through contentText to
 * realPrompt, where the cleaning happens. realPrompt takes pasted blocks out first, cuts reminders
 * and image tags, rejects what is left if it looks like the agent's text, unwraps a codex request
 * and puts the rendered pastes at the end. The cutting helpers work alike: a forward scan collects
 * byte ranges, and applying builds the new text from them in one pass.
 */
#include "VeskCore/conversations/prompt_cleaning.h"

#include <vector>

#include "VeskCore/core/text_rules.h"

namespace vesk::Conversations {

namespace {

using TextRules::decodeAt;
using TextRules::isWhiteSpace;

// A string member of an object; nullptr when missing or of another kind.
const std::string* stringMember(const JSONValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.stringValue();
}

bool isTrue(const JSONValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->second.boolValue() == true;
}

// A range of the text and what replaces it.
struct Replacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string with;
};

// The ranges must be in ascending order and must not overlap: r.start - at is unsigned and would
// wrap for a range that starts before the last one ended. The scans below keep this by going on
// from the end of each match. With "abcdef" and the range 1 to 3 replaced by "X", the result is
// "aXdef".
std::string applying(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  std::size_t at = 0;
  for (const auto& r : replacements) {
    out.append(text.substr(at, r.start - at));
    out.append(r.with);
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

// Every "<system-reminder>" up to the first "</system-reminder>" after it,
// across lines.
std::string withoutReminders(std::string_view text) {
  constexpr std::string_view open = "<system-reminder>";
  constexpr std::string_view close = "</system-reminder>";
  std::vector<Replacement> cuts;
  std::size_t from = 0;
  while (true) {
    auto start = text.find(open, from);
    if (start == std::string_view::npos) break;
    auto end = text.find(close, start + open.size());
    // An opener without a closer stays in the text, and the search can stop: a later opener would
    // find no closer either.
    if (end == std::string_view::npos) break;
    cuts.push_back({start, end + close.size(), {}});
    from = end + close.size();
  }
  return applying(text, cuts);
}

// The end of the white space that starts at byte i.
std::size_t skipWhiteSpace(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t length = 0;
    if (!isWhiteSpace(decodeAt(text, i, length))) break;
    i += length;
  }
  return i;
}

// Image tags: <image name=[...] path="..."> with the white space after them
// and an optional </image>.
std::string withoutImages(std::string_view text) {
  constexpr std::string_view open = "<image name=[";
  constexpr std::string_view pathOpen = " path=\"";
  constexpr std::string_view closeTag = "</image>";
  std::vector<Replacement> cuts;
  std::size_t from = 0;
  while (true) {
    auto start = text.find(open, from);
    if (start == std::string_view::npos) break;
    from = start + 1;
    auto bracket = text.find(']', start + open.size());
    if (bracket == std::string_view::npos) break;
    // Every tag opened before this bracket ends at it and fails as this one does.
    if (text.substr(bracket + 1, pathOpen.size()) != pathOpen) {
      from = bracket + 1;
      continue;
    }
    auto quote = text.find('"', bracket + 1 + pathOpen.size());
    // The quote must be followed at once by '>', which also proves that quote + 2 is within the
    // text or at its end, as substr needs.
    if (quote == std::string_view::npos || quote + 1 >= text.size() || text[quote + 1] != '>') {
      from = bracket + 1;
      continue;
    }
    std::size_t end = skipWhiteSpace(text, quote + 2);
    if (text.substr(end, closeTag.size()) == closeTag) end += closeTag.size();
    cuts.push_back({start, end, {}});
    from = end;
  }
  return applying(text, cuts);
}

// The whole text is "[Request interrupted by user" ... "]" with no "]" between.
bool isInterruptionNote(std::string_view text) {
  constexpr std::string_view note = "[Request interrupted by user";
  // "[Request interrupted by user for tool use]" matches. "[Request interrupted by user] go on
  // [x]" ends in "]" too but has another in between, so it is no note.
  if (!text.starts_with(note) || text.size() <= note.size() || text.back() != ']') return false;
  return text.substr(note.size(), text.size() - note.size() - 1).find(']') == std::string_view::npos;
}

// Markdown links to thread:// targets become their link text.
std::string withoutThreadLinks(std::string_view text) {
  constexpr std::string_view target = "(thread://";
  std::vector<Replacement> replacements;
  std::size_t from = 0;
  while (true) {
    auto start = text.find('[', from);
    if (start == std::string_view::npos) break;
    from = start + 1;
    auto bracket = text.find(']', start + 1);
    if (bracket == std::string_view::npos) break;
    // Every link text opened before this bracket ends at it and fails as this one does.
    if (text.substr(bracket + 1, target.size()) != target) {
      from = bracket + 1;
      continue;
    }
    auto paren = text.find(')', bracket + 1 + target.size());
    if (paren == std::string_view::npos) break;
    replacements.push_back({start, paren + 1, std::string(text.substr(start + 1, bracket - start - 1))});
    from = paren + 1;
  }
  return applying(text, replacements);
}

// One pasted block's lines as HTML: blank lines become a no-break space,
// the others are escaped.
std::string renderedPaste(std::string_view body) {
  // Outer line breaks go before the count, so the summary counts the lines shown: "a<b", an empty
  // line and "c" make 3.
  auto lines = TextRules::lines(TextRules::trimmedLineBreaks(body));
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    // An empty line can end an HTML block in Markdown; the no-break space keeps this one from
    // being empty.
    if (TextRules::isBlank(lines[i])) {
      joined += "\u00A0";
      continue;
    }
    for (char c : lines[i]) {
      if (c == '&') {
        joined += "&amp;";
      } else if (c == '<') {
        joined += "&lt;";
      } else if (c == '>') {
        joined += "&gt;";
      } else {
        joined += c;
      }
    }
  }
  return "\n\n<details><summary>Pasted text, " + std::to_string(lines.size()) + " lines</summary>\n<pre><code>" +
         joined + "</code></pre>\n</details>";
}

// The end of a closing "</pasted_content>" or "</pasted_content id="...">"
// that starts at `at`; npos when none does.
std::size_t closingEnd(std::string_view text, std::size_t at) {
  constexpr std::string_view close = "</pasted_content";
  constexpr std::string_view idOpen = " id=\"";
  // `at` must be where `close` was found, so at + 16 is within the text or at its end. For
  // "</pasted_content>" at byte 10, after is 26 and the answer 27. A longer tag name such as
  // "</pasted_contents>" gives npos.
  std::size_t after = at + close.size();
  if (after < text.size() && text[after] == '>') return after + 1;
  if (text.substr(after, idOpen.size()) == idOpen) {
    auto quote = text.find('"', after + idOpen.size());
    if (quote != std::string_view::npos && quote + 1 < text.size() && text[quote + 1] == '>') return quote + 2;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> contentText(const JSONValue* content) {
  if (!content) return std::nullopt;
  if (const auto* text = content->stringValue()) return *text;
  const auto* blocks = content->arrayValue();
  if (!blocks) return std::nullopt;
  // One item that is no object voids the whole list, checked up front so that no part of it is
  // joined.
  for (const auto& block : *blocks) {
    if (block.kind() != JSONValue::Kind::object) return std::nullopt;
  }
  // Stays unset until a block qualifies, so a block with empty text gives an empty string, not
  // nothing.
  std::optional<std::string> joined;
  for (const auto& block : *blocks) {
    const auto& object = block.objectValue();
    const auto* type = stringMember(object, "type");
    const auto* text = stringMember(object, "text");
    if (!type || !text || (*type != "text" && *type != "input_text" && *type != "output_text")) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = *text;
    }
  }
  return joined;
}

std::optional<std::string> claudePrompt(const JSONValue::Object& line) {
  const auto* type = stringMember(line, "type");
  if (!type || *type != "user") return std::nullopt;
  if (isTrue(line, "isMeta") || isTrue(line, "isSidechain") || isTrue(line, "isCompactSummary")) return std::nullopt;
  auto message = line.find("message");
  if (message == line.end() || message->second.kind() != JSONValue::Kind::object) return std::nullopt;
  const auto* content = message->second["content"];
  if (!content) return std::nullopt;
  return realPrompt(contentText(content));
}

std::optional<std::string> codexPrompt(const JSONValue::Object& line) {
  const auto* type = stringMember(line, "type");
  if (!type || *type != "response_item") return std::nullopt;
  auto payload = line.find("payload");
  if (payload == line.end() || payload->second.kind() != JSONValue::Kind::object) return std::nullopt;
  const auto& fields = payload->second.objectValue();
  const auto* payloadType = stringMember(fields, "type");
  const auto* role = stringMember(fields, "role");
  if (!payloadType || *payloadType != "message" || !role || *role != "user") return std::nullopt;
  return realPrompt(contentText(payload->second["content"]));
}

std::optional<std::string> realPrompt(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  std::string text(TextRules::trimmed(*message));
  if (text.empty()) return std::nullopt;

  // A request wrapped in <user_query> is taken as it stands.
  constexpr std::string_view queryOpen = "<user_query>";
  constexpr std::string_view queryClose = "</user_query>";
  // The wrapper may stand anywhere in the text; what lies outside it is dropped, and the inside
  // gets no cleaning but trimming. An opener without a closer falls through to the steps below.
  if (auto open = text.find(queryOpen); open != std::string::npos) {
    std::size_t inner = open + queryOpen.size();
    if (auto close = text.find(queryClose, inner); close != std::string::npos) {
      std::string query(TextRules::trimmed(std::string_view(text).substr(inner, close - inner)));
      if (query.empty()) return std::nullopt;
      return query;
    }
  }

  // Pastes go out before the other cuts, so reminders or image tags inside a paste reach the
  // rendering untouched, and a message that opens with a paste isn't taken for a tagged one by the
  // "<" test below.
  std::string pasted = pastedContent(text);
  text = withoutImages(withoutReminders(text));
  // The cuts can leave white space in front, which would hide a prefix from the tests that follow.
  text = std::string(TextRules::trimmed(text));

  // Tagged messages, caveats and instruction files are the agent's, not the person's.
  if (text.starts_with("<") || text.starts_with("Caveat:") || text.starts_with("# AGENTS.md")) return std::nullopt;
  if (isInterruptionNote(text)) return std::nullopt;
  if (auto request = codexRequest(text)) text = std::move(*request);

  // A rendered paste begins with two line feeds, so it needs no separator. When the cuts leave no
  // text, "[Pasted text]" stands in for it; with no paste either, there is no prompt.
  if (!text.empty()) return text + pasted;
  if (!pasted.empty()) return "[Pasted text]" + pasted;
  return std::nullopt;
}

std::string pastedContent(std::string& text) {
  constexpr std::string_view open = "<pasted_content id=\"";
  constexpr std::string_view close = "</pasted_content";
  std::string_view view(text);
  std::vector<Replacement> cuts;
  std::string rendering;
  std::size_t from = 0;
  while (true) {
    auto start = view.find(open, from);
    if (start == std::string_view::npos) break;
    from = start + 1;
    auto quote = view.find('"', start + open.size());
    if (quote == std::string_view::npos || quote + 1 >= view.size() || view[quote + 1] != '>') continue;
    std::size_t body = quote + 2;
    // The shortest body: the first closing tag after it that is well formed.
    std::size_t at = view.find(close, body);
    while (at != std::string_view::npos && closingEnd(view, at) == std::string_view::npos) at = view.find(close, at + 1);
    // None after this opener means none after a later one: searching again
    // from each would take time in the square of the text's length.
    if (at == std::string_view::npos) break;
    std::size_t end = closingEnd(view, at);
    rendering += renderedPaste(view.substr(body, at - body));
    cuts.push_back({start, end, {}});
    from = end;
  }
  // renderedPaste returns some HTML even for an empty body, so an empty rendering means that
  // nothing was cut and text can stay as it is.
  if (!rendering.empty()) text = applying(view, cuts);
  return rendering;
}

std::optional<std::string> codexRequest(std::string_view text) {
  if (!text.starts_with("# Files ") && !text.starts_with("## Referenced chats with Codex:")) return std::nullopt;
  constexpr std::string_view marker = "## My request:";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string request = withoutThreadLinks(TextRules::trimmed(text.substr(at + marker.size())));

  std::vector<std::string_view> names;
  // File names come from the headings before the marker, so a "## " line in the request itself is
  // left alone.
  for (auto line : TextRules::lines(text.substr(0, at))) {
    if (line.empty() || !line.starts_with("## ")) continue;
    // For "## notes.md: /tmp/notes.md" the match is at the colon; what follows is trimmed to
    // "/tmp/notes.md" and its last component "notes.md" is listed. If ": /" occurs more than once,
    // the last one counts.
    auto colon = line.rfind(": /");
    if (colon == std::string_view::npos) continue;
    names.push_back(TextRules::lastPathComponent(TextRules::trimmedBlanks(line.substr(colon + 1))));
  }
  std::string attached;
  if (!names.empty()) {
    attached = "*Attached: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) attached += ", ";
      attached += names[i];
    }
    attached += "*";
  }
  // With no request and no names this is an empty string, not nothing: the text was a wrapper, and
  // realPrompt then falls back to the pastes.
  if (request.empty()) return attached;
  if (attached.empty()) return request;
  return request + "\n\n" + attached;
}

}  // namespace vesk::Conversations
