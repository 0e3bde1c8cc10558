/*
 * Runs the location expressions through ICU and translates between character positions and the
 * UTF-16 offsets that ICU counts in. The compiled patterns are shared by the threads, while
 * matchers, which hold the state of a match, belong to one thread. match confines a matcher to the
 * requested characters and copies the group bounds out. A Match holds offsets and no text, so it
 * must be read with the same TerminalCharacters it was made from.
 */
#include "VeskCore/text/path_patterns.h"

#include <charconv>
#include <memory>
#include <mutex>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace vesk::PathPatterns {

namespace {

// The value of a Pattern is the index into the table below, so the enumerators, the expressions
// and this count have to change together, in the same order.
constexpr std::size_t kPatternCount = 9;

// Digits are ASCII only: a line or column is read from ASCII digits.
constexpr const char16_t* kSources[kPatternCount] = {
    uR"((.+?)#L?([0-9]+)(?:-L?[0-9]+)?(?::([0-9]+))?[.,;:)\]]?)",
    uR"((.+?)[(\[]([0-9]+)(?:[,:]([0-9]+)?)?[)\]]?[:,.]?)",
    uR"((.+?):([0-9]+)(?:[:.]([0-9]+))?(?:-[0-9]+(?:\.[0-9]+)?)?(?=\z|[:,;.)\]}!?'"`]))",
    uR"([,:]? ?(?:on )?lines? ([0-9]+)(?:-[0-9]+)?(?:,? ?(?:col|column|character) ([0-9]+))?)",
    uR"(:? ?[(\[]([0-9]+)(?:[,: ] ?([0-9]+))?[)\]])",
    uR"(,? ?([0-9]+)(?::([0-9]+))?(?![\w./]))",
    uR"(\s?([0-9]+)[)\]])",
    uR"((.+?):([0-9]+)(:[0-9]+)?:?)",
    uR"(( *)([0-9]+):([0-9]+)?)",
};

const std::array<std::unique_ptr<icu::RegexPattern>, kPatternCount>& compiled() {
  // A local static is initialized once even when several threads arrive together.
  static const auto patterns = [] {
    std::array<std::unique_ptr<icu::RegexPattern>, kPatternCount> made;
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      made[i].reset(icu::RegexPattern::compile(icu::UnicodeString(kSources[i]), 0, parseError, status));
      // An expression that does not compile leaves an empty slot, and match then answers absent
      // for it.
      if (U_FAILURE(status)) made[i].reset();
    }
    return made;
  }();
  return patterns;
}

// The pointer stays owned by the calling thread's array and must not be handed to another thread.
// A matcher that could not be made is tried again at the next call.
icu::RegexMatcher* matcher(Pattern pattern) {
  thread_local std::array<std::unique_ptr<icu::RegexMatcher>, kPatternCount> matchers;
  auto index = static_cast<std::size_t>(pattern);
  if (!matchers[index]) {
    const auto& compiledPattern = compiled()[index];
    if (!compiledPattern) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    matchers[index].reset(compiledPattern->matcher(status));
    if (U_FAILURE(status)) matchers[index].reset();
  }
  return matchers[index].get();
}

}  // namespace

std::string Match::text(const TerminalCharacters& c, int group) const {
  if (!has(group)) return {};
  auto g = static_cast<std::size_t>(group);
  return TerminalCharacters::utf8(std::u16string_view(c.utf16()).substr(static_cast<std::size_t>(groupStart[g]),
                                                      static_cast<std::size_t>(groupEnd[g] - groupStart[g])));
}

int Match::characterEnd(const TerminalCharacters& c, int group) const {
  // There is no test for a missing group here: the caller must pass one that took part in the
  // match, as group 1 of trailingLocation does.
  return c.characterAt(groupEnd[static_cast<std::size_t>(group)]);
}

int Match::length(const TerminalCharacters& c, int group) const {
  if (!has(group)) return 0;
  auto g = static_cast<std::size_t>(group);
  // Counts characters of the line, not UTF-16 units.
  return c.characterAt(groupEnd[g]) - c.characterAt(groupStart[g]);
}

std::optional<std::int64_t> Match::number(const TerminalCharacters& c, int group) const {
  if (!has(group)) return std::nullopt;
  std::string digits = text(c, group);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Twenty nines do not fit in 64 bits and give an absent number rather than a clipped one. The
  // digits must also fill the whole group.
  if (error != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Match> match(Pattern pattern, const TerminalCharacters& c, int from, int to, bool whole) {
  if (from > to) return std::nullopt;
  icu::RegexMatcher* m = matcher(pattern);
  if (m == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  const std::u16string& u = c.utf16();
  utext_openUChars(&text, u.data(), static_cast<std::int64_t>(u.size()), &status);
  m->reset(&text);  // the matcher keeps a shallow clone of the text
  utext_close(&text);
  // With ICU's default bounds the region acts as the entire input: \z matches at its end, and a
  // lookahead does not see the characters beyond it.
  m->region(c.offset(from), c.offset(to), status);
  if (U_FAILURE(status)) return std::nullopt;
  // Neither call searches ahead: both must match from the first character of the region, and
  // lookingAt may end before its last.
  UBool found = whole ? m->matches(status) : m->lookingAt(status);
  if (U_FAILURE(status) || !found) return std::nullopt;
  Match result;
  result.end = c.characterAt(static_cast<int>(m->end(status)));
  // Match has room for the whole match and three groups.
  int groups = std::min<int>(m->groupCount(), 3);
  for (int g = 0; g <= groups; ++g) {
    auto start = m->start(g, status);
    auto end = m->end(g, status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU gives -1 for a group that took no part, which is what has() tests.
    result.groupStart[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(start);
    result.groupEnd[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(end);
  }
  return result;
}

}  // namespace vesk::PathPatterns
