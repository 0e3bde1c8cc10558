/*
 * Derives titles, paths, hook decisions and diff scopes from an item's stored fields without
 * changing them. Both title members go through one helper, where a null display selects plain
 * English and a given one selects shown text. Diff titles continue into the two scope word
 * members, which share one key lookup and so agree on which scope applies. Only the crash throttle
 * keeps state between calls: the time of the latest crash.
 */
#include "VeskCore/workspace/item_behaviours.h"

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/workspace/item.h"

namespace vesk {

std::string lastPathComponent(std::string_view path) {
  // Tested apart from the check after trimming, which would turn empty text into "/".
  if (path.empty()) return {};
  // Trimming first makes "/a/b//" become "/a/b", which then yields "b" instead of an empty
  // component.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return "/";
  auto slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

namespace {

// The length of the horizontal white-space character at the front (tab,
// space separators), or 0.
std::size_t horizontalSpaceLength(std::string_view s) {
  // Plain char may be signed, so bytes of 0x80 and above must be widened as unsigned before they
  // are compared.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so the text must not be empty; the loop in isShell guarantees
  // that.
  if (s[0] == ' ' || s[0] == '\t') return 1;
  if (s.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return 2;  // U+00A0
  if (s.size() < 3) return 0;
  unsigned a = byte(0), b = byte(1), c = byte(2);
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                // U+1680
  if (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) return 3;   // U+2000 to U+200A
  if (a == 0xE2 && b == 0x80 && c == 0xAF) return 3;                // U+202F
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                // U+205F
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                // U+3000
  return 0;
}

std::string title(const Item& item, const InterfaceText* display) {
  const ItemContent& content = item.content;
  switch (content.kind()) {
    case ItemContent::Kind::terminal: {
      const TerminalSpec& t = *content.terminal();
      if (t.title && !t.title->empty()) return *t.title;
      // isShell is true for an absent command, so the dereference here always has a value.
      if (!t.isShell()) return *t.command;
      return lastPathComponent(t.cwd);
    }
    case ItemContent::Kind::file: return lastPathComponent(content.file()->path);
    case ItemContent::Kind::web: {
      const WebSpec& w = *content.web();
      if (w.title && !w.title->empty()) return *w.title;
      // A URL that does not parse, or parses without a host, falls through to the raw text.
      if (auto address = WebAddress::parse(w.url); address && !address->host.empty()) return address->host;
      return w.url;
    }
    case ItemContent::Kind::diff: {
      const DiffSpec& d = *content.diff();
      std::string word = display ? d.scopeWord(*display) : d.englishScopeWord();
      return lastPathComponent(d.path) + " (" + word + ")";
    }
    case ItemContent::Kind::plugin: {
      const PluginPanelSpec& p = *content.plugin();
      // Unlike terminal and web titles, a title that is present but empty is used as it is.
      return p.title ? *p.title : p.panel;
    }
    case ItemContent::Kind::settings: return display ? shownText(*display, "Settings") : "Settings";
    case ItemContent::Kind::unknown: return content.kindName();
  }
  return {};
}

}  // namespace

std::string Item::defaultTitle() const { return title(*this, nullptr); }

std::string Item::shownDefaultTitle(const InterfaceText& display) const { return title(*this, &display); }

std::optional<std::string> Item::filePath() const {
  if (const FileSpec* f = content.file()) return f->path;
  return std::nullopt;
}

// True for an absent, empty or blank command. A line break is not horizontal space, so a command
// of "\n" is not a shell.
bool TerminalSpec::isShell() const {
  if (!command) return true;
  std::string_view rest = *command;
  while (!rest.empty()) {
    std::size_t n = horizontalSpaceLength(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  return true;
}

bool TerminalSpec::acceptsHook(std::string_view agentID) const {
  // In a shell, an absent typedAgent accepts every agent; otherwise the ids must match.
  if (isShell()) return !typedAgent || *typedAgent == agentID;
  // A command not identified as an agent accepts hooks from any agent.
  auto runs = AgentCatalog::identify({}, command, {});
  return !runs || runs->rawValue == agentID;
}

DiffTarget DiffSpec::target() const {
  // The first match wins: a commit outranks a range, which counts only with exactly two ends, and
  // then the branch flag. The turn and unsaved fields play no part here.
  if (commit) return DiffTarget::commit(*commit);
  if (range && range->size() == 2) return DiffTarget::range((*range)[0], (*range)[1]);
  if (branch == true) return DiffTarget::branch();
  return DiffTarget::head();
}

namespace {

// The scope word's English text, or nothing when it is a commit prefix.
std::optional<std::string_view> scopeWordKey(const DiffSpec& diff) {
  // Nothing is returned only when a commit is set, which is what lets both callers dereference
  // commit afterwards.
  if (diff.commit) return std::nullopt;
  if (diff.range) return "branch";
  if (diff.turn) return "turn";
  if (diff.unsaved == true) return "unsaved";
  if (diff.branch == true) return "branch";
  return "changes";
}

// The first 7 characters of a commit; a revision is ASCII, but a character
// is never cut in half.
std::string commitPrefix(const std::string& commit) {
  std::size_t end = 0;
  for (int characters = 0; characters < 7 && end < commit.size(); ++characters) {
    // Takes a lead byte, then the loop below takes its UTF-8 continuation bytes (10xxxxxx), so
    // seven two-byte characters give 14 bytes.
    ++end;
    while (end < commit.size() && (static_cast<unsigned char>(commit[end]) & 0xC0) == 0x80) ++end;
  }
  return commit.substr(0, end);
}

}  // namespace

std::string DiffSpec::englishScopeWord() const {
  if (auto key = scopeWordKey(*this)) return std::string(*key);
  return commitPrefix(*commit);
}

std::string DiffSpec::scopeWord(const InterfaceText& display) const {
  if (auto key = scopeWordKey(*this)) return shownText(display, *key);
  return commitPrefix(*commit);
}

bool CrashRecovery::shouldReload(double at) {
  // The gap runs from the latest crash, not the latest reload: crashes at 0, 3000, 6000 and 11000
  // give true, false, false, true. The comparison must come before the new time is stored.
  bool reload = !lastCrash_ || at - *lastCrash_ >= window;
  lastCrash_ = at;
  return reload;
}

}  // namespace vesk
