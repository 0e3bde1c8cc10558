// Editor highlights of plugins, made safe to run on every line the editor
// shows: setting values put into patterns as literal pieces, matching under a
// time budget with a line-length and a range cap, a speed test on probe lines
// judged by the engine's counted work, and the colours a plugin may write. Patterns are ICU regular
// expressions; ranges are in UTF-16 code units of the line. No state beyond
// fixed tables; a compiled Expression may be used from several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/text_units.h"

namespace vesk {

// A colour as a plugin writes it: one of the names, or red, green, blue and
// alpha from 0 to 1.
struct PluginColor {
  struct Named {
    std::string name;  // one of names, lower case
    bool operator==(const Named&) const = default;
  };
  struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const RGBA&) const = default;
  };
  std::variant<Named, RGBA> value;
  bool operator==(const PluginColor&) const = default;

  static PluginColor named(std::string name) { return {Named{std::move(name)}}; }
  static PluginColor rgba(double red, double green, double blue, double alpha) {
    return {RGBA{red, green, blue, alpha}};
  }

  // The accepted names, in this order; "grey" is read as "gray" too.
  static constexpr std::array<std::string_view, 14> names = {"red",  "orange", "yellow", "green",  "mint",
                                                             "teal", "cyan",   "blue",   "indigo", "purple",
                                                             "pink", "brown",  "gray",   "accent"};

  // A name (spaces and tabs around it and letter case ignored), or "#" and 3,
  // 4, 6 or 8 hexadecimal digits (#rgb, #rgba, #rrggbb, #rrggbbaa); nothing
  // for anything else.
  static std::optional<PluginColor> parse(std::string_view text);
};

namespace PluginHighlightPattern {

// Lines longer than this many UTF-16 code units are not searched.
inline constexpr std::int64_t longestLine = 2000;
// The search of one line stops once this many ranges are collected.
inline constexpr std::size_t mostRanges = 200;
// The time budget of matches().
inline constexpr std::chrono::milliseconds budget{2};

// A compiled pattern; copies share it.
class Expression {
 public:
  struct Impl;
  explicit Expression(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // The number of capture groups of the pattern.
  std::int64_t groupCount() const;
  // Whether the pattern refers back to what a group matched (refersBack below).
  bool refersBack() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

struct CompileOptions {
  bool caseInsensitive = false;
};

// Whether an ICU pattern refers back to what a group matched: a backslash
// followed by a digit from 1 to 9, or by "k<", that is neither escaped nor
// between \Q and \E.
bool refersBack(std::string_view pattern);

// The pattern compiled; nothing when it is not a regular expression.
std::optional<Expression> compile(std::string_view pattern, const CompileOptions& options = {});

// The longest pattern fill() makes: references to long lists can multiply a
// pattern's length.
inline constexpr std::size_t longestFilledPattern = 1u << 20;

// The pattern with every "${settings.KEY}" replaced by a piece that matches
// the setting's value literally: a list matches any of its non-empty
// elements; a key the map lacks (or a list with nothing in it) matches
// nothing, "(?!)"; an empty value leaves nothing. An unclosed "${settings."
// and everything after it stay as written. Nothing when the result would be
// longer than longestFilledPattern.
std::optional<std::string> filled(std::string_view pattern, const std::map<std::string, JSONValue>& settings);

// filled(), or "(?!)" (matching nothing) for a result that would be too long.
std::string fill(std::string_view pattern, const std::map<std::string, JSONValue>& settings);

// The text escaped so that it matches itself literally, under any flags:
// every character but an ASCII letter or digit written as \x{...}.
std::string escaped(std::string_view text);

struct TimedMatches {
  std::vector<TextRange> ranges;
  bool tooSlow = false;
  bool operator==(const TimedMatches&) const = default;
};

// The ranges the expression highlights on one line (UTF-8; invalid bytes
// count as U+FFFD): each match, or its capture `group` when the match has
// that group (an absent, negative or too large group takes the whole match);
// groups that took no part and empty ranges are skipped. A line over
// longestLine gives nothing and is not too slow; an expression that refers
// back (no time limit holds one) is not searched and is too slow. The search stops after
// mostRanges ranges, and when the budget is spent (checked while the engine
// works, so a catastrophic pattern cannot run on), with tooSlow set and the
// ranges found so far.
TimedMatches timedMatches(const Expression& expression, std::optional<std::int64_t> group, std::string_view line,
                          std::chrono::nanoseconds limit);

// timedMatches with the 2 ms budget, ranges only.
std::vector<TextRange> matches(const Expression& expression, std::optional<std::int64_t> group, std::string_view line);

// Whether the expression finds a match, of any length, in the empty text;
// false when the search takes more than probeSteps.
bool matchesEmptyText(const Expression& expression);

// The six fixed probe lines, in order.
const std::array<std::string, 6>& probes();

// The lines a pattern is tried on, each of longestLine UTF-16 units: the six
// fixed probes drawn out to that length ("word " repeated, "a" repeated and
// "!", "ab1_ " repeated and "#", " " repeated and "x", "12345 " repeated,
// "// TODO: " and "x" repeated); then for each of the pattern's characters
// (both cases when it ignores case), and for each character it stands for
// through a class it names (\d, \w, \s, \p{..}, ".", "[...]" and their
// opposites: a few of each, ranges by their ends and middle), a line of only
// that character and one ended by a character the pattern doesn't hold; then
// both kinds of line of all its own characters in turn, and of all the
// classes' characters in turn; then, for each run of two or more literal
// characters the pattern writes (outside classes, escapes and group syntax),
// both kinds of line of that run repeated. Lines already heard are not heard
// again. `take(line)` hears each in that order and returns false to stop.
void forEachProbeLine(const Expression& expression, const std::function<bool(const std::string&)>& take);
std::vector<std::string> probeLines(const Expression& expression);

// The engine's work on a probe line is counted in steps, never timed: the
// line is handed to the engine one character at a time, each character it
// reads at another place than the last is a step, and so are the states it
// saves to go back to (counted by ten thousand). The count is the same on a
// loaded machine as on a quiet one, so the answer doesn't depend on load. A
// pattern may take this many steps on one probe line of 2,000 characters:
// about the editor's 2 ms a line; a search that reads the line a few times
// over takes some thousands.
inline constexpr std::int64_t probeSteps = 200'000;

// What checking patterns may spend together, shared by every pattern of one
// validation, in steps (a probe line takes at least its length).
struct ProbeBudget {
  std::int64_t steps = 100'000'000;
};

enum class ProbeResult { fast, slow, unchecked };

// Whether the expression searches each of its probe lines within
// `stepsPerLine` steps (slow on the first that doesn't; an expression that
// refers back is slow unsearched); unchecked when the budget ran out first.
// Spends from the budget.
ProbeResult probe(const Expression& expression, ProbeBudget& budget, std::int64_t stepsPerLine = probeSteps);

// probe() with a budget of its own that never runs out: fast only.
bool isFastEnough(const Expression& expression);

}  // namespace PluginHighlightPattern
}  // namespace vesk
