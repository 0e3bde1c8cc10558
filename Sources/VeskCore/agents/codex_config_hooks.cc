#include "VeskCore/agents/codex_config_hooks.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "VeskCore/agents/toml_read.h"

namespace vesk::CodexConfigHooks {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

AgentHooks::Failure refused(TomlScan::Refusal refusal) {
  switch (refusal) {
    case TomlScan::Refusal::tooLarge: return AgentHooks::Failure::tooLarge();
    case TomlScan::Refusal::tooDeep: return AgentHooks::Failure::tooDeep();
    case TomlScan::Refusal::notTOML: return AgentHooks::Failure::notTOML();
  }
  return AgentHooks::Failure::notTOML();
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
  // A byte order mark is no part of the first line's key.
  std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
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

// The settings a text with Vesk's lines reads as: the settings without them,
// Vesk's notify when that line is there, and, when the section is, one table
// of Vesk's hook after each event's own.
toml::table withOurs(toml::table settings, bool notify, bool section) {
  if (notify) settings.insert_or_assign("notify", toml::array{"vesk", "hook", "codex"});
  if (!section) return settings;
  if (settings.get("hooks") == nullptr) settings.insert("hooks", toml::table{});
  toml::table* hooks = settings.get_as<toml::table>("hooks");
  if (hooks == nullptr) return settings;  // then the comparison fails
  for (std::string_view event : events) {
    if (hooks->get(event) == nullptr) hooks->insert(event, toml::array{});
    toml::array* list = hooks->get_as<toml::array>(event);
    if (list == nullptr) continue;
    list->push_back(toml::table{{"hooks", toml::array{toml::table{{"type", "command"}, {"command", command}}}}});
  }
  return settings;
}

// Whether a handler table runs Vesk's hook: its command is exactly the one
// Vesk writes; a command of the person's that merely holds it is theirs.
bool isOurHandler(const toml::node& handler) {
  const toml::table* entry = handler.as_table();
  const toml::value<std::string>* run = entry ? entry->get_as<std::string>("command") : nullptr;
  return run && run->get() == command;
}

// How much of a hook table of an event's list is Vesk's: none of its
// handlers, some, or all (it has handlers and every one is Vesk's).
enum class Ownership { none, some, all };

Ownership ownershipOf(const toml::node& group) {
  const toml::table* table = group.as_table();
  const toml::array* handlers = table ? table->get_as<toml::array>("hooks") : nullptr;
  if (handlers == nullptr || handlers->empty()) return Ownership::none;
  const auto ours = static_cast<std::size_t>(std::count_if(handlers->begin(), handlers->end(), isOurHandler));
  if (ours == 0) return Ownership::none;
  return ours == handlers->size() ? Ownership::all : Ownership::some;
}

// Vesk's hooks in a text's settings, the one notion install, removal and the
// switch share: the hook tables of every event under "hooks" whose handlers
// run Vesk's command, and the section's events that have one.
struct Ours {
  std::size_t tables = 0;       // hook tables with any handler of Vesk's
  std::size_t eventsHeld = 0;   // of the section's events, those with one
};

Ours oursIn(const toml::table& settings) {
  Ours ours;
  const toml::table* hooks = settings.get_as<toml::table>("hooks");
  if (hooks == nullptr) return ours;
  for (const auto& [event, entry] : *hooks) {
    const toml::array* list = entry.as_array();
    if (list == nullptr) continue;
    const auto held = static_cast<std::size_t>(std::count_if(
        list->begin(), list->end(), [](const toml::node& group) { return ownershipOf(group) != Ownership::none; }));
    ours.tables += held;
    if (held > 0 && std::find(events.begin(), events.end(), event.str()) != events.end()) ++ours.eventsHeld;
  }
  return ours;
}

// The settings a text reads as once Vesk's lines are out of it: without the
// notify line's value, and without every hook table of Vesk's, or Vesk's
// handlers in a table that holds the person's too. A list, and a hooks
// table, left empty go too when `after` has none.
toml::table withoutOurs(toml::table settings, bool notify, const toml::table& after) {
  if (notify) settings.erase("notify");
  toml::table* hooks = settings.get_as<toml::table>("hooks");
  if (hooks == nullptr) return settings;
  const toml::table* hooksAfter = after.get_as<toml::table>("hooks");
  std::vector<std::string> emptied;
  for (auto& [event, entry] : *hooks) {
    toml::array* list = entry.as_array();
    if (list == nullptr) continue;
    bool changed = false;
    // The tables that stay, rebuilt in one pass rather than erased one by one.
    toml::array kept;
    for (toml::node& group : *list) {
      const Ownership owned = ownershipOf(group);
      if (owned == Ownership::all) {
        changed = true;
        continue;
      }
      if (owned == Ownership::some) {
        toml::array* handlers = group.as_table()->get_as<toml::array>("hooks");
        toml::array theirs;
        for (toml::node& handler : *handlers) {
          if (!isOurHandler(handler)) theirs.push_back(std::move(handler));
        }
        *handlers = std::move(theirs);
      }
      kept.push_back(std::move(group));
    }
    *list = std::move(kept);
    if (changed && list->empty() && (hooksAfter == nullptr || hooksAfter->get(event.str()) == nullptr)) {
      emptied.emplace_back(event.str());
    }
  }
  for (const std::string& event : emptied) hooks->erase(event);
  if (hooks->empty() && hooksAfter == nullptr) settings.erase("hooks");
  return settings;
}

// The length of a line end (LF or CR LF) that ends just before `at`; 0 when none does.
std::size_t lineEndBefore(std::string_view text, std::size_t at) {
  if (at == 0 || text[at - 1] != '\n') return 0;
  return at >= 2 && text[at - 2] == '\r' ? 2 : 1;
}

// One line of the text: where it starts, its text without the line end, and
// the length of that line end (0 for a last line without one).
struct Line {
  std::size_t start = 0;
  std::string_view text;
  std::size_t ending = 0;
  std::size_t end() const { return start + text.size() + ending; }
};

std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> lines;
  // A byte order mark is no part of the first line: installing writes after it.
  std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back({start, text.substr(start), 0});
      break;
    }
    const bool crlf = feed > start && text[feed - 1] == '\r';
    lines.push_back({start, text.substr(start, feed - start - (crlf ? 1 : 0)), crlf ? 2u : 1u});
    start = feed + 1;
  }
  return lines;
}

// The lines of Vesk's section as installing writes them.
const std::vector<std::string_view>& sectionLines() {
  static const std::vector<std::string_view> lines = [] {
    std::vector<std::string_view> out;
    for (const Line& line : linesOf(AgentHooks::codexBlock())) out.push_back(line.text);
    return out;
  }();
  return lines;
}

std::string_view notifyLine() { return AgentHooks::codexNotify.substr(0, AgentHooks::codexNotify.size() - 1); }

// Whether some line, wherever it stands, is Vesk's notify line or start marker.
bool mayHoldOurs(std::string_view text) {
  for (const Line& line : linesOf(text)) {
    if (line.text == notifyLine() || line.text == AgentHooks::codexStart) return true;
  }
  return false;
}

// A range of the text to take out.
struct Cut {
  std::size_t from = 0;
  std::size_t to = 0;
};

// The start of the line a node's source begins on.
std::optional<std::size_t> lineStartOf(const std::vector<Line>& lines, const toml::node& node) {
  const toml::source_index line = node.source().begin.line;
  if (line == 0 || line > lines.size()) return std::nullopt;
  return lines[line - 1].start;
}

// The same with the text's lines at hand (madeByHeader walks the text to the
// node's line): a "[" that opens the node's line where the node begins.
bool madeByHeaderAt(std::string_view text, const std::vector<Line>& lines, const toml::node& node) {
  const toml::source_position at = node.source().begin;
  if (at.line == 0 || at.column == 0 || at.line > lines.size()) return false;
  const std::size_t start = lines[at.line - 1].start;
  std::size_t first = start;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  return first < text.size() && text[first] == '[' && first - start + 1 == at.column;
}

// The lines where the tables inside a node that their own headers made begin.
void headersWithin(std::string_view text, const std::vector<Line>& lines, const toml::node& node,
                   std::set<std::size_t>& found) {
  const auto visit = [&](const toml::node& child) {
    if (!child.is_table()) return;
    if (madeByHeaderAt(text, lines, child)) {
      if (auto start = lineStartOf(lines, child)) found.insert(*start);
    }
    headersWithin(text, lines, child, found);
  };
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (const toml::array* list = value.as_array()) {
        for (const toml::node& element : *list) visit(element);
      } else {
        visit(value);
      }
    }
  }
}

bool isCommentOrBlank(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

// The lines of a table its header made: from the header's line to the next
// header that is none of its own tables', or the end. Comments just before
// that next header stay with it, unless Vesk's end marker is among them: up
// to that marker the lines are the section's. Nothing when the table was not
// made by a header, or some of its own headers stand elsewhere.
std::optional<Cut> linesOfTable(std::string_view text, const TomlScan::Layout& layout, const std::vector<Line>& lines,
                                const toml::node& table) {
  if (!madeByHeaderAt(text, lines, table)) return std::nullopt;
  const auto start = lineStartOf(lines, table);
  if (!start) return std::nullopt;
  std::set<std::size_t> own{*start};
  headersWithin(text, lines, table, own);
  // Header lines and lines stand in text order: found by halving, so that a
  // file of many tables costs no more than its size times their logarithm.
  std::size_t end = text.size();
  for (auto header = std::upper_bound(layout.headerLines.begin(), layout.headerLines.end(), *start);
       header != layout.headerLines.end(); ++header) {
    if (!own.contains(*header)) {
      end = *header;
      break;
    }
  }
  if (*own.rbegin() >= end) return std::nullopt;
  if (end == text.size()) return Cut{*start, end};
  auto next = std::lower_bound(lines.begin(), lines.end(), end,
                               [](const Line& line, std::size_t at) { return line.start < at; });
  std::size_t kept = end;
  for (auto line = next; line != lines.begin();) {
    --line;
    if (line->start <= *start || layout.insideString(line->start) || !isCommentOrBlank(line->text)) break;
    if (line->text == AgentHooks::codexEnd) break;
    if (line->text.find('#') != std::string_view::npos) kept = line->start;
  }
  return Cut{*start, kept};
}

// The ranges that take every hook table of Vesk's out of the text (or
// Vesk's handlers out of a table that holds the person's too), and Vesk's
// marker lines; nothing when one of them is not a table of its own lines.
std::optional<std::vector<Cut>> cutsOfOurs(std::string_view text, const TomlRead::Read& read) {
  const std::vector<Line> lines = linesOf(text);
  std::vector<Cut> cuts;
  if (const toml::table* hooks = read.settings.get_as<toml::table>("hooks")) {
    for (const auto& [event, entry] : *hooks) {
      const toml::array* list = entry.as_array();
      if (list == nullptr) continue;
      for (const toml::node& group : *list) {
        const Ownership owned = ownershipOf(group);
        if (owned == Ownership::none) continue;
        if (owned == Ownership::all) {
          auto cut = linesOfTable(text, read.layout, lines, group);
          if (!cut) return std::nullopt;
          cuts.push_back(*cut);
          continue;
        }
        for (const toml::node& handler : *group.as_table()->get_as<toml::array>("hooks")) {
          if (!isOurHandler(handler)) continue;
          auto cut = linesOfTable(text, read.layout, lines, handler);
          if (!cut) return std::nullopt;
          cuts.push_back(*cut);
        }
      }
    }
  }
  // The marker lines go with the tables they stood around; alone they run nothing.
  const bool tablesCut = !cuts.empty();
  for (const Line& line : lines) {
    if (!tablesCut) break;
    if (read.layout.insideString(line.start)) continue;
    if (line.text == AgentHooks::codexEnd) cuts.push_back({line.start, line.end()});
    if (line.text == AgentHooks::codexStart) {
      std::size_t start = line.start;
      // The empty line installing put before the section goes with it.
      if (std::size_t blank = lineEndBefore(text, start);
          blank > 0 && (start == blank || lineEndBefore(text, start - blank) > 0)) {
        start -= blank;
      }
      cuts.push_back({start, line.end()});
    }
  }
  return cuts;
}

// The text without the ranges, which may overlap.
std::string without(std::string_view text, std::vector<Cut> cuts) {
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.from < b.from; });
  std::string out;
  std::size_t at = 0;
  for (const Cut& cut : cuts) {
    if (cut.from > at) out.append(text.substr(at, cut.from - at));
    at = std::max(at, cut.to);
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

bool isInstalled(std::string_view text) {
  if (text.size() > TomlScan::kMostBytes) return false;
  auto read = TomlRead::read(text);
  return read && oursIn(read->settings).tables > 0;
}

tl::expected<std::string, AgentHooks::Failure> installing(std::string_view text) {
  if (text.size() <= TomlScan::kMostBytes) {
    if (auto read = TomlRead::read(text)) {
      const Ours ours = oursIn(read->settings);
      if (ours.eventsHeld == events.size()) return std::string(text);
      // A second section would run the hook twice on every event the first still holds.
      if (ours.tables > 0) return tl::unexpected(AgentHooks::Failure::partlyInstalled());
    }
  }

  // The text with Vesk's lines must fit the scan's budget too, to be read back.
  if (text.size() + AgentHooks::codexNotify.size() + AgentHooks::codexBlock().size() + 2 > TomlScan::kMostBytes) {
    return tl::unexpected(AgentHooks::Failure::tooLarge());
  }
  auto read = TomlRead::read(text);
  if (!read) return tl::unexpected(refused(read.error()));
  const toml::table& settings = read->settings;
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
  auto readBack = TomlRead::read(out);
  if (!readBack || !sameValue(readBack->settings, withOurs(settings, notify, true))) {
    return tl::unexpected(AgentHooks::Failure::notReadBack());
  }
  return out;
}

tl::expected<std::string, AgentHooks::Failure> removing(std::string_view text) {
  auto read = TomlRead::read(text);
  if (!mayHoldOurs(text) && (!read || oursIn(read->settings).tables == 0)) return std::string(text);
  if (!read) return tl::unexpected(refused(read.error()));
  const TomlScan::Layout& layout = read->layout;

  // First Vesk's lines exactly as installing wrote them, whole lines of
  // settings and never text inside a string: the notify line above every
  // table, with its line end, and the section, every line as written.
  const std::vector<Line> lines = linesOf(text);
  const std::vector<std::string_view>& section = sectionLines();
  std::optional<std::pair<std::size_t, std::size_t>> notifyAt, sectionAt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (layout.insideString(line.start)) continue;
    if (!notifyAt && line.start < layout.firstHeader && line.text == notifyLine() && line.ending > 0) {
      notifyAt = {line.start, line.end()};
    }
    if (!sectionAt && line.text == AgentHooks::codexStart && i + section.size() <= lines.size()) {
      bool exact = true;
      for (std::size_t k = 0; k < section.size() && exact; ++k) {
        const Line& own = lines[i + k];
        exact = own.text == section[k] && (own.ending > 0 || k + 1 == section.size());
      }
      if (exact) {
        std::size_t start = line.start;
        // The empty line installing put before the section goes with it.
        if (std::size_t blank = lineEndBefore(text, start);
            blank > 0 && (start == blank || lineEndBefore(text, start - blank) > 0)) {
          start -= blank;
        }
        sectionAt = {start, lines[i + section.size() - 1].end()};
      }
    }
  }
  std::vector<Cut> exactCuts;
  if (notifyAt) exactCuts.push_back({notifyAt->first, notifyAt->second});
  if (sectionAt) exactCuts.push_back({sectionAt->first, sectionAt->second});
  if (exactCuts.size() == 2 && std::max(exactCuts[0].from, exactCuts[1].from) < std::min(exactCuts[0].to, exactCuts[1].to)) {
    return tl::unexpected(AgentHooks::Failure::notRemovable());
  }
  std::string out = without(text, exactCuts);

  // Then every other hook table of Vesk's, as the settings read: a section
  // the person changed (an event commented out) or a table copied elsewhere.
  auto rest = TomlRead::read(out);
  if (!rest) return tl::unexpected(AgentHooks::Failure::notRemovable());
  if (oursIn(rest->settings).tables > 0 || mayHoldOurs(out)) {
    auto cuts = cutsOfOurs(out, *rest);
    if (!cuts) return tl::unexpected(AgentHooks::Failure::notRemovable());
    if (!cuts->empty()) {
      out = without(out, std::move(*cuts));
      // The file ends with at most one line end.
      while (out.ends_with("\n\n") || out.ends_with("\r\n\r\n")) out.resize(out.size() - (out.ends_with("\r\n") ? 2 : 1));
    }
  }
  if (out == text) return out;

  // Nothing is handed back that does not read as the old settings less Vesk's.
  auto readBack = TomlRead::read(out);
  if (!readBack || oursIn(readBack->settings).tables > 0 ||
      !sameValue(withoutOurs(read->settings, notifyAt.has_value(), readBack->settings), readBack->settings)) {
    return tl::unexpected(AgentHooks::Failure::notRemovable());
  }
  return out;
}

}  // namespace vesk::CodexConfigHooks
