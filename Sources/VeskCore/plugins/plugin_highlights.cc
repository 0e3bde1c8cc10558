#include "VeskCore/plugins/plugin_highlights.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include <unicode/schriter.h>
#include <unicode/utext.h>

#include "VeskCore/core/unicode.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk {

namespace {

bool isHorizontalSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimmedHorizontally(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t start = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isHorizontalSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isHorizontalSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PluginColor> PluginColor::parse(std::string_view text) {
  const std::string word = unicode::lowercased(trimmedHorizontally(text));
  if (std::find(names.begin(), names.end(), word) != names.end()) return named(word);
  if (word == "grey") return named("gray");
  if (!word.starts_with('#')) return std::nullopt;
  std::string digits = word.substr(1);
  if (digits.size() == 3 || digits.size() == 4) {
    std::string doubled;
    for (char c : digits) doubled += std::string(2, c);
    digits = std::move(doubled);
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  double parts[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    const int high = hexDigit(digits[2 * i]);
    const int low = hexDigit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    parts[i] = high * 16 + low;
  }
  return rgba(parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3] / 255);
}

namespace PluginHighlightPattern {

struct Expression::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
  std::u32string characters;  // the distinct characters of the pattern, in order, both cases when folding
  std::u32string classes;     // characters its classes stand for that it doesn't hold itself, in order
  std::vector<std::u32string> runs;  // its runs of two or more literal characters, in order
  std::int64_t groups = 0;
  bool refersBack = false;
};

std::int64_t Expression::groupCount() const { return impl_->groups; }

bool Expression::refersBack() const { return impl_->refersBack; }

bool refersBack(std::string_view pattern) {
  bool quoted = false;  // inside \Q...\E every character stands for itself
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    const char next = pattern[i + 1];
    if (quoted) {
      if (next == 'E') quoted = false;
      continue;
    }
    if (next >= '1' && next <= '9') return true;
    if (next == 'k' && i + 2 < pattern.size() && pattern[i + 2] == '<') return true;
    if (next == 'Q') quoted = true;
    ++i;  // the escaped character is not an escape itself
  }
  return false;
}

namespace {

// Whether the pattern turns case folding on itself: "(?" and flags holding "i" before ")" or ":".
bool ignoresCaseInside(std::string_view pattern) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    const std::size_t end = pattern.find_first_of(":)", at + 2);
    if (pattern.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2).find('i') !=
        std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A few characters each class of the pattern stands for: escapes such as \d
// and \W, ".", property classes and bracket expressions (their members, each
// range's ends and middle, and for a negated one characters of other kinds).
std::u32string classCharacters(const icu::UnicodeString& source) {
  std::u32string out;
  const auto add = [&](std::u32string_view some) {
    for (char32_t c : some) {
      if (out.find(c) == std::u32string::npos) out.push_back(c);
    }
  };
  const auto escape = [&](UChar32 letter) {
    switch (letter) {
      case 'd': add(U"0759"); break;
      case 'D': add(U"a #"); break;
      case 'w': add(U"aZ0_\u00e9"); break;
      case 'W': add(U" -!"); break;
      case 's': case 'h': add(U" \t"); break;
      case 'S': case 'H': add(U"a0!"); break;
      case 'p': case 'P': case 'X': add(U"aA0 .\u00e9\u4e2d"); break;
      default: break;
    }
  };
  std::vector<UChar32> text;
  for (icu::StringCharacterIterator it(source); it.hasNext();) text.push_back(it.next32PostInc());
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const UChar32 c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'E') quoted = false, ++i;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'Q') quoted = true;
      escape(text[++i]);
    } else if (c == '.') {
      add(U"a 0~");
    } else if (c == '[') {
      // One bracket expression, nested ones inside it taken in the same go.
      int depth = 0;
      const bool negated = i + 1 < text.size() && text[i + 1] == '^';
      std::size_t end = text.size();
      for (std::size_t j = i; j < text.size(); ++j) {
        const UChar32 k = text[j];
        if (k == '\\' && j + 1 < text.size()) {
          escape(text[++j]);
          continue;
        }
        if (k == '[') {
          ++depth;
          continue;
        }
        if (k == ']') {
          if (--depth == 0) {
            end = j;
            break;
          }
          continue;
        }
        if (k == '^' && j > 0 && text[j - 1] == '[') continue;
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']' && text[j + 2] >= k) {
          const UChar32 last = text[j + 2];
          add(std::u32string{static_cast<char32_t>(k), static_cast<char32_t>(k + (last - k) / 2), static_cast<char32_t>(last)});
          j += 2;
          continue;
        }
        add(std::u32string(1, static_cast<char32_t>(k)));
      }
      i = end;
      if (negated) add(U"a0 !~\u00e9");
    }
  }
  return out;
}

// The runs of two or more characters the pattern writes literally, in order
// and each once: outside bracket expressions, escapes that stand for classes
// or code points, quantifier counts and group syntax. An optional or repeated
// character ends a run.
std::vector<std::u32string> literalRuns(const icu::UnicodeString& source) {
  std::vector<UChar32> text;
  for (icu::StringCharacterIterator it(source); it.hasNext();) text.push_back(it.next32PostInc());
  std::vector<std::u32string> runs;
  std::u32string run;
  const auto flush = [&] {
    if (run.size() >= 2 && std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(run);
    run.clear();
  };
  // Past the closing character that matches text[i], or the end.
  const auto skipTo = [&](std::size_t i, UChar32 close) {
    while (i < text.size() && text[i] != close) i += text[i] == '\\' ? 2 : 1;
    return i;
  };
  bool quoted = false;  // between \Q and \E
  for (std::size_t i = 0; i < text.size(); ++i) {
    const UChar32 c = text[i];
    const UChar32 next = i + 1 < text.size() ? text[i + 1] : 0;
    if (quoted) {
      if (c == '\\' && next == 'E') {
        quoted = false;
        ++i;
      } else {
        run.push_back(static_cast<char32_t>(c));
      }
      continue;
    }
    if (c == '\\') {
      ++i;
      if (next == 'Q') {
        quoted = true;
      } else if (next < 0x80 && (u_isalnum(next) || next == 0)) {
        // \d, \x{41}, \p{L}, \1 and the like: no literal of their own.
        flush();
        if (i + 1 < text.size() && text[i + 1] == '{') i = skipTo(i + 1, '}');
      } else {
        run.push_back(static_cast<char32_t>(next));
      }
      continue;
    }
    switch (c) {
      case '[': {
        flush();
        int depth = 0;
        for (; i < text.size(); ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '[') {
            ++depth;
          } else if (text[i] == ']' && --depth == 0) {
            break;
          }
        }
        break;
      }
      case '{':
        flush();
        i = skipTo(i, '}');
        break;
      case '(':
        flush();
        // Group syntax after "(?": a comment, a look around, a name in <>, or flags up to ":" or ")".
        if (next == '?') {
          ++i;
          const UChar32 kind = i + 1 < text.size() ? text[i + 1] : 0;
          const UChar32 after = i + 2 < text.size() ? text[i + 2] : 0;
          if (kind == '#') {
            i = skipTo(i, ')');
          } else if (kind == '=' || kind == '!' || kind == '>') {
            ++i;
          } else if (kind == '<' && (after == '=' || after == '!')) {
            i += 2;
          } else if (kind == '<') {
            i = skipTo(i, '>');
          } else {
            while (i + 1 < text.size() && (u_isalpha(text[i + 1]) || text[i + 1] == '-')) ++i;
            if (i + 1 < text.size() && (text[i + 1] == ':' || text[i + 1] == ')')) ++i;
          }
        }
        break;
      case '?': case '*': case '+':
        // The character before is optional or repeated: the run ends before it.
        if (!run.empty()) run.pop_back();
        flush();
        break;
      case ')': case '|': case '.': case '^': case '$':
        flush();
        break;
      default:
        run.push_back(static_cast<char32_t>(c));
    }
  }
  flush();
  return runs;
}

}  // namespace

std::optional<Expression> compile(std::string_view pattern, const CompileOptions& options) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  auto impl = std::make_shared<Expression::Impl>();
  // The pattern tells its groups only through a matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  impl->groups = matcher->groupCount();
  impl->refersBack = refersBack(pattern);
  const bool folding = options.caseInsensitive || ignoresCaseInside(pattern);
  for (icu::StringCharacterIterator it(source); it.hasNext();) {
    const UChar32 c = it.next32PostInc();
    for (const UChar32 form : {c, folding ? u_toupper(c) : c, folding ? u_tolower(c) : c}) {
      if (impl->characters.find(static_cast<char32_t>(form)) == std::u32string::npos) {
        impl->characters.push_back(static_cast<char32_t>(form));
      }
    }
  }
  for (const char32_t c : classCharacters(source)) {
    for (const UChar32 form : {static_cast<UChar32>(c), folding ? u_toupper(static_cast<UChar32>(c)) : static_cast<UChar32>(c)}) {
      const auto taken = static_cast<char32_t>(form);
      if (impl->characters.find(taken) == std::u32string::npos && impl->classes.find(taken) == std::u32string::npos) {
        impl->classes.push_back(taken);
      }
    }
  }
  impl->runs = literalRuns(source);
  impl->pattern = std::move(compiled);
  return Expression(std::move(impl));
}

std::string escaped(std::string_view text) {
  // Every character but a letter or digit of ASCII as a code point, so that
  // nothing of it is read as syntax, not even as white space or a comment
  // under (?x).
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) c = 0xFFFD;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char piece[16];
      std::snprintf(piece, sizeof piece, "\\x{%X}", static_cast<unsigned>(c));
      out += piece;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kNever = "(?!)";

// The piece put in place of one reference.
std::string piece(const JSONValue* value) {
  if (!value) return std::string(kNever);
  if (const auto* list = value->arrayValue()) {
    std::string alternatives;
    for (const JSONValue& element : *list) {
      const std::string text = PluginTemplate::text(element);
      if (text.empty()) continue;
      if (!alternatives.empty()) alternatives += '|';
      alternatives += escaped(text);
    }
    if (alternatives.empty()) return std::string(kNever);
    std::string group = "(?:";
    group += alternatives;
    group += ')';
    return group;
  }
  return escaped(PluginTemplate::text(*value));
}

// What the engine's callback needs: when to stop, and whether it did.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;

  bool check() {
    if (std::chrono::steady_clock::now() > at) passed = true;
    return passed;
  }
};

UBool U_CALLCONV keepGoing(const void* context, int32_t /*steps*/) {
  auto* deadline = static_cast<Deadline*>(const_cast<void*>(context));
  return deadline->check() ? false : true;
}

// Called as a search moves its start along the line: many short tries add up too.
UBool U_CALLCONV keepFinding(const void* context, int64_t /*index*/) {
  auto* deadline = static_cast<Deadline*>(const_cast<void*>(context));
  return deadline->check() ? false : true;
}

}  // namespace

std::optional<std::string> filled(std::string_view pattern, const std::map<std::string, JSONValue>& settings) {
  static constexpr std::string_view marker = "${settings.";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = pattern.find(marker, at);
    if (found == std::string_view::npos) break;
    out.append(pattern.substr(at, found - at));
    const std::size_t close = pattern.find('}', found + marker.size());
    if (close == std::string_view::npos) {
      at = found;
      break;
    }
    const std::string key(pattern.substr(found + marker.size(), close - found - marker.size()));
    const auto value = settings.find(key);
    out += piece(value == settings.end() ? nullptr : &value->second);
    if (out.size() > longestFilledPattern) return std::nullopt;
    at = close + 1;
  }
  out.append(pattern.substr(at));
  if (out.size() > longestFilledPattern) return std::nullopt;
  return out;
}

std::string fill(std::string_view pattern, const std::map<std::string, JSONValue>& settings) {
  auto made = filled(pattern, settings);
  return made ? std::move(*made) : std::string(kNever);
}

TimedMatches timedMatches(const Expression& expression, std::optional<std::int64_t> group, std::string_view line,
                          std::chrono::nanoseconds limit) {
  TimedMatches result;
  // One step of the engine may compare a group's whole text again, and the
  // clock is looked at only between steps: such a search can't be held to time.
  if (expression.refersBack()) {
    result.tooSlow = true;
    return result;
  }
  // Every UTF-16 unit takes at most three UTF-8 bytes: a longer text is too long unread.
  if (line.size() > static_cast<std::size_t>(longestLine) * 3) return result;
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  if (text.length() > longestLine) return result;

  Deadline deadline{std::chrono::steady_clock::now() + limit};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(expression.impl().pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) {
    result.tooSlow = true;
    return result;
  }
  // The engine calls back while it works, so a runaway search ends at the deadline.
  matcher->setMatchCallback(keepGoing, &deadline, status);
  matcher->setFindProgressCallback(keepFinding, &deadline, status);
  const std::int64_t groups = matcher->groupCount();
  while (matcher->find(status) && U_SUCCESS(status)) {
    const bool whole = !group || *group < 0 || *group > groups;
    const auto number = static_cast<int32_t>(whole ? 0 : *group);
    const int32_t start = matcher->start(number, status);
    const int32_t end = matcher->end(number, status);
    if (U_SUCCESS(status) && start >= 0 && end > start) {
      result.ranges.push_back(TextRange{start, end - start});
      if (result.ranges.size() >= mostRanges) return result;
    }
    if (deadline.check()) break;
  }
  // The last search, the one that found nothing, took time too.
  deadline.check();
  // A search the engine could not finish (stopped, out of stack) counts as too slow.
  result.tooSlow = deadline.passed || U_FAILURE(status);
  return result;
}

std::vector<TextRange> matches(const Expression& expression, std::optional<std::int64_t> group, std::string_view line) {
  return timedMatches(expression, group, line, budget).ranges;
}

const std::array<std::string, 6>& probes() {
  static const std::array<std::string, 6> lines = [] {
    auto repeated = [](std::string_view piece, int times) {
      std::string out;
      for (int i = 0; i < times; ++i) out += piece;
      return out;
    };
    return std::array<std::string, 6>{
        repeated("word ", 12),   repeated("a", 60) + "!", repeated("ab1_ ", 12) + "#",
        repeated(" ", 60) + "x", repeated("12345 ", 10),  "// TODO: " + repeated("x", 51),
    };
  }();
  return lines;
}

void forEachProbeLine(const Expression& expression, const std::function<bool(const std::string&)>& heard) {
  std::set<std::string> taken;
  const auto take = [&](const std::string& line) { return !taken.insert(line).second || heard(line); };
  // `head`, then the piece's characters in turn, then `last` (when not 0): longestLine UTF-16 units.
  const auto full = [](std::u32string_view head, std::u32string_view piece, char32_t last) {
    icu::UnicodeString line;
    for (char32_t c : head) line.append(static_cast<UChar32>(c));
    const int32_t room = static_cast<int32_t>(longestLine) - (last == 0 ? 0 : (last > 0xFFFF ? 2 : 1));
    for (std::size_t i = 0; !piece.empty(); ++i) {
      const auto c = static_cast<UChar32>(piece[i % piece.size()]);
      if (line.length() + U16_LENGTH(c) > room) break;
      line.append(c);
    }
    if (last != 0) line.append(static_cast<UChar32>(last));
    std::string out;
    line.toUTF8String(out);
    return out;
  };
  // The fixed probes at full length.
  const std::pair<std::u32string_view, std::u32string_view> fixed[] = {
      {U"", U"word "}, {U"", U"a"}, {U"", U"ab1_ "}, {U"", U" "}, {U"", U"12345 "}, {U"// TODO: ", U"x"}};
  const char32_t fixedEnds[] = {0, U'!', U'#', U'x', 0, 0};
  for (std::size_t i = 0; i < std::size(fixed); ++i) {
    if (!take(full(fixed[i].first, fixed[i].second, fixedEnds[i]))) return;
  }
  // The pattern's own characters, then those of its classes: each alone and all in turn, with and without an end none of them is.
  const std::u32string& own = expression.impl().characters;
  const std::u32string& classes = expression.impl().classes;
  char32_t stranger = U'!';
  for (char32_t candidate : std::u32string_view(U"!#~%&:;,")) {
    if (own.find(candidate) == std::u32string::npos && classes.find(candidate) == std::u32string::npos) {
      stranger = candidate;
      break;
    }
  }
  for (const std::u32string* characters : {&own, &classes}) {
    for (char32_t c : *characters) {
      if (!take(full(U"", std::u32string(1, c), 0)) || !take(full(U"", std::u32string(1, c), stranger))) return;
    }
  }
  for (const std::u32string* characters : {&own, &classes}) {
    if (characters->size() <= 1) continue;
    if (!take(full(U"", *characters, 0)) || !take(full(U"", *characters, stranger))) return;
  }
  for (const std::u32string& run : expression.impl().runs) {
    if (!take(full(U"", run, 0)) || !take(full(U"", run, stranger))) return;
  }
}

std::vector<std::string> probeLines(const Expression& expression) {
  std::vector<std::string> lines;
  forEachProbeLine(expression, [&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

namespace {

// The engine's work on one line, counted in steps against an allowance.
struct Steps {
  std::int64_t taken = 0;
  std::int64_t allowed = 0;
  bool over() const { return taken > allowed; }
};

// Ten thousand saved states: what the engine's match callback stands for.
constexpr std::int64_t kStepsPerCallback = 10'000;

// A line handed to the engine one code point at a time, through ICU's text
// interface: the engine asks for another piece whenever it reads at another
// place, and each asking is a step. Past the allowance the line seems to end
// there, so a search winds down at once.
class CountedLine {
 public:
  // The units must outlive this line.
  CountedLine(std::u16string_view units, Steps& steps) : units_(units.data()), length_(static_cast<int64_t>(units.size())), steps_(steps) {
    UErrorCode status = U_ZERO_ERROR;
    utext_setup(&text_, 0, &status);
    text_.pFuncs = &kFunctions;
    text_.context = this;
    text_.chunkContents = units_;
  }
  ~CountedLine() { utext_close(&text_); }
  CountedLine(const CountedLine&) = delete;
  CountedLine& operator=(const CountedLine&) = delete;

  UText* text() { return &text_; }

 private:
  static const CountedLine& of(const UText* text) { return *static_cast<const CountedLine*>(text->context); }

  static UText* U_CALLCONV clone(UText* destination, const UText* source, UBool /*deep*/, UErrorCode* status) {
    destination = utext_setup(destination, 0, status);
    if (U_FAILURE(*status)) return destination;
    destination->pFuncs = source->pFuncs;
    destination->context = source->context;
    destination->chunkContents = source->chunkContents;
    destination->chunkLength = source->chunkLength;
    destination->chunkNativeStart = source->chunkNativeStart;
    destination->chunkNativeLimit = source->chunkNativeLimit;
    destination->nativeIndexingLimit = source->nativeIndexingLimit;
    destination->chunkOffset = source->chunkOffset;
    return destination;
  }

  static int64_t U_CALLCONV nativeLength(UText* text) { return of(text).length_; }

  // The code point at `index` (forward) or before it, as the current piece.
  static UBool U_CALLCONV access(UText* text, int64_t index, UBool forward) {
    const CountedLine& line = of(text);
    ++line.steps_.taken;
    const int64_t length = line.length_;
    index = std::clamp<int64_t>(index, 0, length);
    const bool atEdge = forward ? index >= length : index <= 0;
    if (atEdge || line.steps_.over()) {
      text->chunkContents = line.units_ + index;
      text->chunkNativeStart = text->chunkNativeLimit = index;
      text->chunkLength = text->nativeIndexingLimit = text->chunkOffset = 0;
      return false;
    }
    int64_t start = forward ? index : index - 1;
    if (start > 0 && U16_IS_TRAIL(line.units_[start]) && U16_IS_LEAD(line.units_[start - 1])) --start;
    int64_t limit = start + 1;
    if (limit < length && U16_IS_LEAD(line.units_[start]) && U16_IS_TRAIL(line.units_[limit])) ++limit;
    text->chunkContents = line.units_ + start;
    text->chunkNativeStart = start;
    text->chunkNativeLimit = limit;
    text->chunkLength = text->nativeIndexingLimit = static_cast<int32_t>(limit - start);
    text->chunkOffset = static_cast<int32_t>(index - start);
    return true;
  }

  static int32_t U_CALLCONV extract(UText* text, int64_t start, int64_t limit, UChar* destination, int32_t capacity,
                                    UErrorCode* status) {
    const CountedLine& line = of(text);
    start = std::clamp<int64_t>(start, 0, line.length_);
    limit = std::clamp<int64_t>(limit, start, line.length_);
    const auto length = static_cast<int32_t>(limit - start);
    if (length > capacity) {
      *status = U_BUFFER_OVERFLOW_ERROR;
      return length;
    }
    std::copy(line.units_ + start, line.units_ + limit, destination);
    if (length < capacity) {
      destination[length] = 0;
    } else {
      *status = U_STRING_NOT_TERMINATED_WARNING;
    }
    return length;
  }

  static int64_t U_CALLCONV mapOffsetToNative(const UText* text) { return text->chunkNativeStart + text->chunkOffset; }

  static int32_t U_CALLCONV mapNativeIndexToUTF16(const UText* text, int64_t index) {
    return static_cast<int32_t>(index - text->chunkNativeStart);
  }

  static constexpr UTextFuncs kFunctions = {sizeof(UTextFuncs), 0, 0, 0, clone, nativeLength, access, extract,
                                            nullptr, nullptr, mapOffsetToNative, mapNativeIndexToUTF16, nullptr,
                                            nullptr, nullptr, nullptr};

  const UChar* units_;
  int64_t length_;
  Steps& steps_;
  UText text_ = UTEXT_INITIALIZER;
};

UBool U_CALLCONV countStates(const void* context, int32_t /*callbacks*/) {
  auto* steps = static_cast<Steps*>(const_cast<void*>(context));
  steps->taken += kStepsPerCallback;
  return steps->over() ? false : true;
}

UBool U_CALLCONV withinSteps(const void* context, int64_t /*index*/) {
  return static_cast<const Steps*>(context)->over() ? false : true;
}

// Searches the line for every match (at most mostRanges) and counts the
// engine's steps; whether it finished within them.
bool searchCounted(const Expression& expression, const icu::UnicodeString& line, Steps& steps) {
  UErrorCode status = U_ZERO_ERROR;
  CountedLine counted(std::u16string_view(line.getBuffer(), static_cast<std::size_t>(line.length())), steps);
  std::unique_ptr<icu::RegexMatcher> matcher(expression.impl().pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return false;
  matcher->reset(counted.text());
  matcher->setMatchCallback(countStates, &steps, status);
  matcher->setFindProgressCallback(withinSteps, &steps, status);
  if (U_FAILURE(status)) return false;
  std::size_t found = 0;
  while (!steps.over() && matcher->find(status) && U_SUCCESS(status)) {
    if (++found >= mostRanges) break;
  }
  return U_SUCCESS(status) && !steps.over();
}

}  // namespace

bool matchesEmptyText(const Expression& expression) {
  static constexpr char16_t kNothing[] = u"";
  Steps steps{0, probeSteps};
  UErrorCode status = U_ZERO_ERROR;
  CountedLine counted(std::u16string_view(kNothing, 0), steps);
  std::unique_ptr<icu::RegexMatcher> matcher(expression.impl().pattern->matcher(status));
  if (U_FAILURE(status) || !matcher) return false;
  matcher->reset(counted.text());
  matcher->setMatchCallback(countStates, &steps, status);
  matcher->setFindProgressCallback(withinSteps, &steps, status);
  const bool found = matcher->find(status);
  return found && U_SUCCESS(status) && !steps.over();
}

ProbeResult probe(const Expression& expression, ProbeBudget& spending, std::int64_t stepsPerLine) {
  if (expression.refersBack()) return ProbeResult::slow;
  ProbeResult result = ProbeResult::fast;
  forEachProbeLine(expression, [&](const std::string& line) {
    if (spending.steps <= 0) {
      result = ProbeResult::unchecked;
      return false;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    Steps steps{0, std::min(stepsPerLine, spending.steps)};
    const bool finished = searchCounted(expression, text, steps);
    spending.steps -= std::min(steps.taken, steps.allowed);
    if (steps.over()) {
      // Past the line's allowance: slow. Past only what the budget had left: unchecked.
      result = steps.allowed < stepsPerLine ? ProbeResult::unchecked : ProbeResult::slow;
      return false;
    }
    if (!finished) {
      result = ProbeResult::slow;
      return false;
    }
    return true;
  });
  return result;
}

bool isFastEnough(const Expression& expression) {
  ProbeBudget spending{std::numeric_limits<std::int64_t>::max() / 2};
  return probe(expression, spending) == ProbeResult::fast;
}

}  // namespace PluginHighlightPattern
}  // namespace vesk
