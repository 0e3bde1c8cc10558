#include "VeskCore/agents/codex_config_hooks.h"

#include <algorithm>
#include <cmath>
#include <optional>

// The parser is used as headers only and reports errors as values.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace vesk::CodexConfigHooks {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The most dots a line may hold outside strings and comments. Each part of a
// dotted key or table name nests a table one level deeper, and the parser
// walks nested tables recursively: a key of some ten thousand parts ends the
// process with a stack overflow.
constexpr std::size_t kMostDotsOnALine = 128;

// The most dots any line holds outside strings and comments: at least the
// number of parts, less one, of every key and table name written on it.
std::size_t mostDotsOnALine(std::string_view text) {
  enum class In { plain, comment, basic, literal, multilineBasic, multilineLiteral };
  In in = In::plain;
  std::size_t most = 0, dots = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      dots = 0;
      if (in == In::comment || in == In::basic || in == In::literal) in = In::plain;
      continue;
    }
    switch (in) {
      case In::plain:
        if (c == '.') {
          most = std::max(most, ++dots);
        } else if (c == '#') {
          in = In::comment;
        } else if (c == '"' || c == '\'') {
          const bool multiline = text.substr(i, 3) == std::string(3, c);
          in = c == '"' ? (multiline ? In::multilineBasic : In::basic) : (multiline ? In::multilineLiteral : In::literal);
          if (multiline) i += 2;
        }
        break;
      case In::comment:
        break;
      case In::basic:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in = In::plain;
        }
        break;
      case In::literal:
        if (c == '\'') in = In::plain;
        break;
      case In::multilineBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        } else if (text.substr(i, 3) == "\"\"\"") {
          in = In::plain;
          i += 2;
        }
        break;
      case In::multilineLiteral:
        if (text.substr(i, 3) == "'''") {
          in = In::plain;
          i += 2;
        }
        break;
    }
  }
  return most;
}

// Whether a line of config.toml sets the top-level key notify (bare or
// quoted, or as the head of a dotted key). "notifications = true" does not.
bool setsNotify(std::string_view line) {
  auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  line.remove_prefix(first);
  bool named = false;
  for (std::string_view key : {"notify", "\"notify\"", "'notify'"}) {
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      named = true;
      break;
    }
  }
  if (!named) return false;
  auto next = line.find_first_not_of(" \t");
  return next != std::string_view::npos && (line[next] == '=' || line[next] == '.');
}

bool hasNotifyLine(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && setsNotify(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Whether the parser placed a node at a table header: a "[" that opens its
// line. A value's "[" follows its key, and a dotted key's table starts at
// the key, so neither counts.
bool madeByHeader(std::string_view text, const toml::node& node) {
  const toml::source_position at = node.source().begin;
  if (at.line == 0 || at.column == 0) return false;
  std::size_t start = 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) return false;
    ++start;
  }
  if (start == 0 && text.starts_with(kByteOrderMark)) start = kByteOrderMark.size();
  std::size_t first = start;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  // Blanks are single bytes, so up to the "[" columns count bytes.
  return first < text.size() && text[first] == '[' && first - start + 1 == at.column;
}

// Whether the section's [[hooks.Event]] tables can stand after the text: no
// hooks at all, or a hooks table of headers whose entries for the section's
// events, when there are any, are arrays of [[tables]].
bool hooksCanBeExtended(std::string_view text, const toml::table& root) {
  const toml::node* hooks = root.get("hooks");
  if (hooks == nullptr) return true;
  const toml::table* table = hooks->as_table();
  if (table == nullptr || table->is_inline() || !madeByHeader(text, *table)) return false;
  for (std::string_view event : events) {
    const toml::node* entry = table->get(event);
    if (entry == nullptr) continue;
    const toml::array* list = entry->as_array();
    if (list == nullptr || !list->is_array_of_tables() || !madeByHeader(text, *list)) return false;
  }
  return true;
}

// Deep equality of parsed values; unlike the parser's own, a NaN equals a NaN,
// so a setting of nan reads back as itself.
bool sameValue(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) {
    const toml::table& tb = *b.as_table();
    if (ta->size() != tb.size()) return false;
    for (const auto& [key, value] : *ta) {
      const toml::node* other = tb.get(key.str());
      if (other == nullptr || !sameValue(value, *other)) return false;
    }
    return true;
  }
  if (const toml::array* la = a.as_array()) {
    const toml::array& lb = *b.as_array();
    if (la->size() != lb.size()) return false;
    for (std::size_t i = 0; i < la->size(); ++i) {
      if (!sameValue(*la->get(i), *lb.get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get(), y = b.as_floating_point()->get();
    return (std::isnan(x) && std::isnan(y)) || x == y;
  }
  if (const auto* sa = a.as_string()) return sa->get() == b.as_string()->get();
  if (const auto* ia = a.as_integer()) return ia->get() == b.as_integer()->get();
  if (const auto* ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
  if (const auto* da = a.as_date()) return da->get() == b.as_date()->get();
  if (const auto* ta = a.as_time()) return ta->get() == b.as_time()->get();
  if (const auto* dta = a.as_date_time()) return dta->get() == b.as_date_time()->get();
  return false;
}

// The settings the new text must read as: the old ones, Vesk's notify when
// it was added, and one table of Vesk's hook after each event's own.
toml::table withOurs(toml::table settings, bool notify) {
  if (notify) settings.insert_or_assign("notify", toml::array{"vesk", "hook", "codex"});
  if (settings.get("hooks") == nullptr) settings.insert("hooks", toml::table{});
  toml::table& hooks = *settings.get_as<toml::table>("hooks");
  for (std::string_view event : events) {
    if (hooks.get(event) == nullptr) hooks.insert(event, toml::array{});
    hooks.get_as<toml::array>(event)->push_back(
        toml::table{{"hooks", toml::array{toml::table{{"type", "command"}, {"command", command}}}}});
  }
  return settings;
}

// The length of a line end (LF or CR LF) that ends just before `at`; 0 when none does.
std::size_t lineEndBefore(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != '\n') return 0;
  return at >= 2 && text[at - 2] == '\r' ? 2 : 1;
}

// The length of a line end (LF or CR LF) that starts at `at`; 0 when none does.
std::size_t lineEndAt(std::string_view text, std::size_t at) {
  if (text.substr(at).starts_with("\r\n")) return 2;
  return text.substr(at).starts_with('\n') ? 1 : 0;
}

}  // namespace

tl::expected<std::string, AgentHooks::Failure> installing(std::string_view text) {
  if (text.find(AgentHooks::codexStart) != std::string_view::npos) return std::string(text);

  if (mostDotsOnALine(text) > kMostDotsOnALine) return tl::unexpected(AgentHooks::Failure::tooDeep());
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return tl::unexpected(AgentHooks::Failure::notTOML());
  const toml::table& settings = parsed.table();
  if (!hooksCanBeExtended(text, settings)) return tl::unexpected(AgentHooks::Failure::hooksElsewhere());

  // The notify line goes above every table, after a byte order mark.
  const bool notify = !hasNotifyLine(text);
  std::string out;
  if (notify) {
    const std::size_t mark = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    out = std::string(text.substr(0, mark)) + std::string(AgentHooks::codexNotify) + std::string(text.substr(mark));
  } else {
    out = std::string(text);
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += AgentHooks::codexBlock();
  out += '\n';

  // Nothing is handed back that does not read as the old settings plus Vesk's.
  toml::parse_result readBack = toml::parse(out);
  if (!readBack || !sameValue(readBack.table(), withOurs(settings, notify))) {
    return tl::unexpected(AgentHooks::Failure::notReadBack());
  }
  return out;
}

std::string removing(std::string_view text) {
  std::string out(text);
  std::size_t start = out.find(AgentHooks::codexStart);
  std::size_t end = start == std::string::npos ? start : out.find(AgentHooks::codexEnd, start + AgentHooks::codexStart.size());
  if (end != std::string::npos) {
    end += AgentHooks::codexEnd.size();
    end += lineEndAt(out, end);
    // The empty line installing put before the section goes with it.
    if (std::size_t blank = lineEndBefore(out, start); blank > 0 && (start == blank || lineEndBefore(out, start - blank) > 0)) {
      start -= blank;
    }
    out.erase(start, end - start);
  }
  // Each of Vesk's notify lines, whichever line end an editor gave it; the
  // rest is copied once, however many lines there are.
  const std::string_view line = AgentHooks::codexNotify.substr(0, AgentHooks::codexNotify.size() - 1);
  std::string kept;
  kept.reserve(out.size());
  std::size_t copied = 0;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at)) {
    const std::size_t ending = lineEndAt(out, at + line.size());
    if (ending == 0) {
      at += line.size();
      continue;
    }
    kept.append(out, copied, at - copied);
    at += line.size() + ending;
    copied = at;
  }
  kept.append(out, copied, std::string::npos);
  return kept;
}

}  // namespace vesk::CodexConfigHooks
