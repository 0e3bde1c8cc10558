/*
 * Turns the printed heads of transcripts into ConversationSummary values, and writes, reads and
 * hashes those values. parseListing cuts the output at the 0x1E marks, reads each header and hands
 * the rest to summary, which decodes the JSON lines and lets the agent's format choose the
 * gatherer that fills a Gathered. A transcript without a title is dropped, while a missing session
 * falls back to the file name. Unreadable pieces of a listing are skipped one by one, whereas
 * decode stops with an error at the first wrong member.
 */
#include "VeskCore/conversations/conversation_summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/conversations/prompt_cleaning.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"

namespace vesk {

namespace {

const std::string* stringMember(const JSONValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.stringValue();
}

// Mixes one more hash into the running seed. The seed itself takes part in the shifts, so the
// order of the calls matters and must stay the same for equal values.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A required string member, or the error that names what is wrong.
tl::expected<std::string, JSONError> requiredString(const JSONValue::Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return tl::unexpected(JSONError{JSONError::Kind::keyNotFound,
                                    "No value associated with key \"" + std::string(key) + "\"."});
  }
  if (!it->second.stringValue()) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted,
                                    "Expected a string for key \"" + std::string(key) + "\"."});
  }
  return *it->second.stringValue();
}

// An optional string member into `field`: absent when missing or null.
tl::expected<void, JSONError> readOptionalString(const JSONValue::Object& object, std::string_view key,
                                                 std::optional<std::string>& field) {
  auto it = object.find(key);
  if (it == object.end() || it->second.isNull()) return {};
  const auto* text = it->second.stringValue();
  if (!text) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted,
                                    "Expected a string for key \"" + std::string(key) + "\"."});
  }
  field = *text;
  return {};
}

}  // namespace

// parseListing drops duplicates by this string; file, title and date take no part in it.
std::string ConversationSummary::id() const { return agent + ":" + session; }

std::optional<std::string> ConversationSummary::resumeCommand() const {
  const auto* profile = AgentCatalog::profile(agent);
  if (!profile || !profile->resumeCommand) return std::nullopt;
  // The session comes from a transcript: quoted, so it stays one word.
  return TextRules::replacingAll(*profile->resumeCommand, "{id}", ShellQuote::quote(session));
}

JSONValue ConversationSummary::jsonObject() const {
  // The date's duration is seconds held in a double, so count() gives seconds with their fraction,
  // and decode rebuilds the date from the same number.
  JSONValue::Object object{
      {"agent", JSONValue(agent)},
      {"session", JSONValue(session)},
      {"file", JSONValue(file)},
      {"title", JSONValue(title)},
      {"date", JSONValue::fromDouble(date.time_since_epoch().count())},
  };
  if (cwd) object.emplace("cwd", JSONValue(*cwd));
  if (destination) object.emplace("destination", JSONValue(*destination));
  return JSONValue(std::move(object));
}

tl::expected<ConversationSummary, JSONError> ConversationSummary::decode(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected an object for a conversation."});
  }
  const auto& object = value.objectValue();
  ConversationSummary summary;
  // Each pair joins a key to a pointer to its field. The first failure returns its error and the
  // half-filled summary is dropped.
  for (auto [key, field] : {std::pair{"agent", &summary.agent}, std::pair{"session", &summary.session},
                            std::pair{"file", &summary.file}, std::pair{"title", &summary.title}}) {
    auto text = requiredString(object, key);
    if (!text) return tl::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"cwd", &summary.cwd}, std::pair{"destination", &summary.destination}}) {
    if (auto read = readOptionalString(object, key, *field); !read) return tl::unexpected(read.error());
  }
  auto date = object.find("date");
  if (date == object.end()) {
    return tl::unexpected(JSONError{JSONError::Kind::keyNotFound, "No value associated with key \"date\"."});
  }
  auto seconds = date->second.numberValue();
  // A NaN date would make a summary unequal to itself, so numbers that are not finite are refused.
  if (!seconds || !std::isfinite(*seconds)) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected a number of seconds for key \"date\"."});
  }
  summary.date = ConversationDate(std::chrono::duration<double>(*seconds));
  return summary;
}

namespace Conversations {

namespace {

// The fields of a header split at tabs at most twice, empty fields dropped;
// the last field keeps any further tabs.
std::vector<std::string_view> headerFields(std::string_view header) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < header.size()) {
    if (header[i] != '\t') {
      ++i;
      continue;
    }
    // `a`, tab, tab, `1`, tab, `/p` gives the same three fields as with single tabs, because the
    // second tab ends an empty field. The split stops once two fields are stored, so a tab within
    // the path stays in the third.
    bool appended = i > start;
    if (appended) fields.push_back(header.substr(start, i - start));
    start = ++i;
    if (appended && fields.size() == 2) break;
  }
  if (start < header.size()) fields.push_back(header.substr(start));
  return fields;
}

// A finite number of seconds; nothing for any other text.
std::optional<double> seconds(std::string_view text) {
  // from_chars reads a minus but no plus, so one plus is dropped; `+-5` keeps it and fails.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `12x` stops before the end of the text and is refused; `inf` and `nan` do parse, which is why
  // isfinite is asked too.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A path without its last component (trailing slashes ignored).
std::string_view parentFolder(std::string_view path) {
  // `/a/b/` and `/a//b` give `/a`, `/a` gives `/`, and `a` gives an empty view. A path of slashes
  // alone is its own parent.
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.substr(0, path.empty() ? 0 : 1);
  auto slash = path.substr(0, end + 1).rfind('/');
  if (slash == std::string_view::npos) return {};
  auto parentEnd = path.substr(0, slash).find_last_not_of('/');
  return parentEnd == std::string_view::npos ? path.substr(0, 1) : path.substr(0, parentEnd + 1);
}

// The text with %XX escapes decoded; nothing for a bad escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = percentDecodedStrictly(text);
  if (!out || !utf8::isValid(*out)) return std::nullopt;
  return out;
}

// The JSON objects among the head's lines.
std::vector<JSONValue> headObjects(std::string_view head) {
  std::vector<JSONValue> objects;
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    if (end > start) {
      // A head cut at the byte limit can end in half a line; that line fails to decode and is
      // passed over, and the lines before it still count.
      auto value = JSONValue::decode(head.substr(start, end - start));
      if (value && value->kind() == JSONValue::Kind::object) objects.push_back(std::move(*value));
    }
    start = end + 1;
  }
  return objects;
}

// What a gatherer has collected so far. summary needs the title, can replace a missing session and
// leaves a missing folder absent; complete() lets the loops stop before the last line.
struct Gathered {
  std::optional<std::string> title;
  std::optional<std::string> session;
  std::optional<std::string> cwd;
  bool complete() const { return title && session && cwd; }
};

// Claude: the first prompt, session and folder; one-shot SDK runs are not listed.
bool gatherClaude(const std::vector<JSONValue>& objects, Gathered& found) {
  for (const auto& value : objects) {
    const auto& object = value.objectValue();
    // False drops the whole transcript, not just this line. The check comes before the fields are
    // read, so the line that would complete them can still reject the run.
    if (const auto* entry = stringMember(object, "entrypoint"); entry && entry->starts_with("sdk")) return false;
    if (!found.session) {
      if (const auto* session = stringMember(object, "sessionId")) found.session = *session;
    }
    if (!found.cwd) {
      if (const auto* cwd = stringMember(object, "cwd")) found.cwd = *cwd;
    }
    if (!found.title) found.title = claudePrompt(object);
    if (found.complete()) break;
  }
  return true;
}

// Codex: the session's meta line names the session and folder; runs of
// other sources than the command line and the editor are not listed.
bool gatherCodex(const std::vector<JSONValue>& objects, Gathered& found) {
  for (const auto& value : objects) {
    const auto& object = value.objectValue();
    const auto* type = stringMember(object, "type");
    if (type && *type == "session_meta") {
      auto it = object.find("payload");
      if (it != object.end() && it->second.kind() == JSONValue::Kind::object) {
        const auto& payload = it->second.objectValue();
        // A payload without a source is accepted. One whose source is not a string, such as an
        // object, is rejected like an unlisted name.
        if (auto source = payload.find("source"); source != payload.end()) {
          const auto* name = source->second.stringValue();
          if (!name || (*name != "cli" && *name != "vscode")) return false;
        }
        if (!found.session) {
          if (const auto* session = stringMember(payload, "id")) found.session = *session;
        }
        if (!found.cwd) {
          if (const auto* cwd = stringMember(payload, "cwd")) found.cwd = *cwd;
        }
      }
      if (found.complete()) break;
      continue;
    }
    if (!found.title) found.title = codexPrompt(object);
    if (found.complete()) break;
  }
  return true;
}

// Grok: the first prompt; session and folder come from the transcript's path,
// sessions/<encoded working folder>/<session id>/chat_history.jsonl.
void gatherGrok(const std::vector<JSONValue>& objects, std::string_view file, Gathered& found) {
  for (const auto& value : objects) {
    const auto& object = value.objectValue();
    const auto* type = stringMember(object, "type");
    if (!type || *type != "user") continue;
    auto it = object.find("content");
    found.title = realPrompt(contentText(it == object.end() ? nullptr : &it->second));
    if (found.title) break;
  }
  // For `sessions/%2Fwork%2Fapp/s1/chat_history.jsonl` the session folder ends in `s1`, which is
  // the session, and the folder above it decodes to `/work/app`. An undecodable name leaves the
  // working folder absent but keeps the conversation.
  auto sessionFolder = parentFolder(file);
  found.session = std::string(TextRules::lastPathComponent(sessionFolder));
  found.cwd = percentDecoded(TextRules::lastPathComponent(parentFolder(sessionFolder)));
}

}  // namespace

std::optional<ConversationSummary> summary(std::string_view agent, std::string_view file, ConversationDate date,
                                           std::string_view head, const std::optional<std::string>& destination) {
  const auto* profile = AgentCatalog::profile(agent);
  if (!profile || !profile->conversationFormat) return std::nullopt;
  auto objects = headObjects(head);
  Gathered found;
  switch (*profile->conversationFormat) {
    case ConversationFormat::claude:
      if (!gatherClaude(objects, found)) return std::nullopt;
      break;
    case ConversationFormat::codex:
      if (!gatherCodex(objects, found)) return std::nullopt;
      break;
    case ConversationFormat::grok:
      gatherGrok(objects, file, found);
      break;
  }
  if (!found.title) return std::nullopt;
  // Reached for Claude and Codex transcripts, as gatherGrok sets a session itself: `/x/abc.jsonl`
  // becomes `abc`.
  if (!found.session) found.session = TextRules::replacingAll(TextRules::lastPathComponent(file), ".jsonl", "");
  // The values follow the order of the struct's fields; a field added there in the middle would
  // shift them.
  return ConversationSummary{std::string(agent), std::move(*found.session), std::string(file), std::move(*found.title),
                             std::move(found.cwd),  date,                    destination};
}

std::vector<ConversationSummary> parseListing(std::string_view output, const std::optional<std::string>& destination) {
  std::vector<ConversationSummary> summaries;
  std::unordered_set<std::string> taken;
  std::size_t start = 0;
  while (start < output.size()) {
    // A mark opens each piece, so the text before the first one is normally empty and falls out
    // below. Valid JSON escapes control characters, so a well-formed transcript line holds no raw
    // 0x1E.
    auto end = output.find('\x1e', start);
    if (end == std::string_view::npos) end = output.size();
    auto piece = output.substr(start, end - start);
    start = end + 1;

    // A header line, then the head of one transcript.
    auto newline = piece.find('\n');
    if (newline == std::string_view::npos) continue;
    std::string header = utf8::repaired(piece.substr(0, newline));
    auto fields = headerFields(header);
    if (fields.size() != 3) continue;
    auto secs = seconds(fields[1]);
    if (!secs) continue;
    auto made = summary(fields[0], fields[2], ConversationDate(std::chrono::duration<double>(*secs)),
                        piece.substr(newline + 1), destination);
    // The id is taken only once a summary exists, so a piece that was skipped does not block a
    // later one of the same conversation.
    if (!made || !taken.insert(made->id()).second) continue;
    summaries.push_back(std::move(*made));
  }
  // Sorting comes after the duplicates are gone, so the first printed copy is kept even if a later
  // one is newer. The finite dates from seconds() keep the comparison consistent.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const ConversationSummary& a, const ConversationSummary& b) { return a.date > b.date; });
  return summaries;
}

}  // namespace Conversations

}  // namespace vesk

std::size_t std::hash<vesk::ConversationSummary>::operator()(const vesk::ConversationSummary& summary) const {
  std::hash<std::string> text;
  std::size_t seed = text(summary.agent);
  for (const auto* part : {&summary.session, &summary.file, &summary.title}) seed = vesk::combine(seed, text(*part));
  // Absent gives 0 and present text its hash plus one, so an empty folder and none normally
  // differ.
  seed = vesk::combine(seed, summary.cwd ? text(*summary.cwd) + 1 : 0);
  double seconds = summary.date.time_since_epoch().count();
  // 0.0 and -0.0 compare equal, so both are hashed as 0.0 to keep equal summaries at equal hashes.
  seed = vesk::combine(seed, std::hash<double>()(seconds == 0 ? 0.0 : seconds));
  return vesk::combine(seed, summary.destination ? text(*summary.destination) + 1 : 0);
}
