#include "VeskCore/workspace/terminal_restore.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "VeskCore/agents/agent_catalog.h"

namespace vesk::TerminalRestore {
namespace {

// What the plan needs to know of an agent; the fallbacks serve a program the
// catalog does not know.
struct AgentFacts {
  std::set<std::string> oneShotFlags{"-p", "--print"};
  std::set<std::string> oneShotSubcommands{"exec"};
  std::set<std::string> resumingFlags{"--continue", "--resume", "-c"};
  std::set<std::string> resumingSubcommands{"resume"};
  std::optional<std::string> resumeCommand{};
};

AgentFacts factsFor(const AgentProfile* profile) {
  if (!profile) return {};
  return {profile->oneShotFlags, profile->oneShotSubcommands, profile->resumingFlags, profile->resumingSubcommands,
          profile->resumeCommand};
}

UChar32 next(std::string_view text, std::size_t& at) {
  UChar32 c = 0;
  auto i = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c;
}

bool isLetterOrNumber(UChar32 c) { return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Without spaces, tabs and other horizontal white space at either end.
std::string_view trimmedHorizontally(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!u_isblank(next(text, after))) break;
    start = after;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t last = end - 1;
    while (last > start && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    std::size_t after = last;
    if (!u_isblank(next(text, after)) || after != end) break;
    end = last;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> spaceSeparated(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    auto space = line.find(' ', at);
    if (space == std::string_view::npos) space = line.size();
    if (space > at) words.emplace_back(line.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// A session id the resume command may carry: letters, numbers, "-" and "_".
bool isSessionID(std::string_view id) {
  if (id.empty()) return false;
  std::size_t at = 0;
  while (at < id.size()) {
    UChar32 c = next(id, at);
    if (c != '-' && c != '_' && !isLetterOrNumber(c)) return false;
  }
  return true;
}

// A word a shell reads as itself: letters, marks and numbers of every script
// and a few signs no shell gives a meaning inside a word. Quotes, white space,
// "$", "`", "\", ";", "&", "|", "<", ">", "(", ")", "*", "?", "[", "]", "{",
// "}", "~", "#", "!" and control characters are not.
bool isPlainWord(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size()) {
    UChar32 c = next(word, at);
    if (c < 0) return false;
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      if (std::string_view("-_./:=,@+%").find(static_cast<char>(c)) != std::string_view::npos) continue;
      return false;
    }
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

bool allPlain(const std::vector<std::string>& words) { return std::all_of(words.begin(), words.end(), isPlainWord); }

// The words after the program when they are flags with at most one value
// each and nothing in the line is quoted; else none (all or nothing).
std::vector<std::string> safeFlags(const std::vector<std::string>& words, std::string_view line) {
  if (line.find_first_of("\"'") != std::string_view::npos) return {};
  bool afterFlag = false;
  for (const auto& word : words) {
    if (word.starts_with("-")) {
      afterFlag = true;
    } else if (afterFlag) {
      afterFlag = false;
    } else {
      return {};
    }
  }
  return words;
}

std::string joined(std::string head, const std::vector<std::string>& flags) {
  for (const auto& flag : flags) head += " " + flag;
  return head;
}

std::string replacingAll(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

Plan plan(const std::optional<std::string>& command, const std::optional<std::string>& sessionID,
          const std::map<std::string, std::string>& resume, bool enabled) {
  if (!command) return Plan::shell();
  const std::string line(trimmedHorizontally(*command));
  if (line.empty()) return Plan::shell();

  const std::vector<std::string> words = spaceSeparated(line);
  if (words.empty()) return Plan::shell();
  const std::string& first = words.front();
  const std::string program = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);

  // A command that is no resumable agent is offered, never run.
  auto entry = resume.find(program);
  if (entry == resume.end() || entry->second.empty()) return Plan::prefill(line);
  const std::string& continuing = entry->second;

  const AgentProfile* profile = AgentCatalog::profileForExecutable(program);
  const AgentFacts facts = factsFor(profile);
  const bool hasSecond = words.size() > 1;

  // A run made for one task must not run again.
  bool oneShot = std::any_of(words.begin(), words.end(), [&](const auto& w) { return facts.oneShotFlags.contains(w); });
  if (oneShot || (hasSecond && facts.oneShotSubcommands.contains(words[1]))) return Plan::prefill(line);

  bool resumes =
      std::any_of(words.begin(), words.end(), [&](const auto& w) { return facts.resumingFlags.contains(w); }) ||
      (hasSecond && facts.resumingSubcommands.contains(words[1]));
  const std::vector<std::string> flags = safeFlags({words.begin() + 1, words.end()}, line);
  // Words of the saved line reach a command that runs only when a shell reads them as themselves.
  const bool flagsPlain = allPlain(flags);

  if (!enabled) {
    if (!flagsPlain || !isPlainWord(program)) return Plan::prefill(line);
    return Plan::run(joined(program, flags));
  }
  if (sessionID && isSessionID(*sessionID) && profile && profile->resumeCommand) {
    std::string resuming = replacingAll(*profile->resumeCommand, "{id}", *sessionID);
    if (resumes) return Plan::run(std::move(resuming));
    if (!flagsPlain) return Plan::prefill(line);
    return Plan::run(joined(std::move(resuming), flags));
  }
  if (resumes) {
    if (!allPlain(words)) return Plan::prefill(line);
    return Plan::run(line);
  }
  if (!flagsPlain) return Plan::prefill(line);
  return Plan::run(joined(continuing, flags));
}

}  // namespace vesk::TerminalRestore
