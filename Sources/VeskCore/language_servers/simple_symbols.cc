/*
 * Builds an outline by reading text one line at a time. scan picks a rule set from the language of
 * the path, and scanWith tries its expressions on each line in order, the first that yields a name
 * giving that line's one symbol. Markdown goes to headings, which tracks open headings instead of
 * using expressions. Both get their lines and line numbers from forEachLine and stop it by
 * answering false at the limit.
 */
#include "VeskCore/language_servers/simple_symbols.h"

#include <memory>
#include <string>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "VeskCore/languages/language_catalog.h"

namespace vesk::SimpleSymbols {

namespace {

using Kind = DocumentSymbol::Kind;
using Style = LanguageDefinition::SymbolStyle;

struct Rule {
  std::shared_ptr<const icu::RegexPattern> regex;
  Kind kind;
};

struct RuleSet {
  std::vector<Rule> rules;
  int group = 1;  // the capture group that holds the name
};

// The groups in here are all non-capturing, so a rule starting with it still has the name in group
// 1. Several modifiers may come first, as in "export default async function load".
const std::string kModifiers =
    R"((?:(?:public|private|internal|fileprivate|open|protected|static|final|override|abstract|export|default|async|pub(?:\([^)]*\))?|unsafe|nonisolated|mutating|class|@\w+(?:\([^)]*\))?)\s+)*)";

Rule compiled(const std::string& source, Kind kind) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::shared_ptr<const icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status));
  if (U_FAILURE(status)) pattern.reset();  // a rule that does not compile finds nothing
  return {std::move(pattern), kind};
}

struct Rules {
  RuleSet code, shell, make, keys, section, css;

  Rules() {
    // Order matters, as the first rule to match a line wins. "func (r *T) Name(" fails the first
    // rule, because a bracket follows func, and falls to the method rule. The last rule, for a
    // return type before a name and bracket, is the loosest: it refuses lines led by words such as
    // return and lines with a semicolon after the bracket.
    code.rules = {
        compiled(R"(^\s*)" + kModifiers + R"((?:func|fn|def|function\*?|fun|sub)\s+([A-Za-z_$][\w$!?]*))", Kind::function),
        compiled(R"(^\s*func\s*\([^)]*\)\s*([A-Za-z_][\w]*)\s*\()", Kind::method),
        compiled(R"(^\s*)" + kModifiers +
                     R"((?:class|struct|enum|actor|protocol|interface|trait|impl|extension|type|typealias|union|record|object|module|mod|namespace)\s+(?:<[^>]*>\s*)?([A-Za-z_$][\w$.]*))",
                 Kind::type),
        compiled(R"(^\s*)" + kModifiers +
                     R"((?:const|let|var|val)\s+([A-Za-z_$][\w$]*)\s*(?:[:=]\s*(?:async\s*)?(?:function|\([^)]*\)\s*(?:=>|:)|[A-Za-z_$][\w$]*\s*=>)))",
                 Kind::function),
        compiled(R"(^#\s*define\s+([A-Za-z_][\w]*))", Kind::constant),
        compiled(
            R"(^(?!\s*(?:return|else|new|throw|await|yield|delete|case|goto|if|for|while|switch|do|using|typedef)\b)[A-Za-z_][\w:<>,*&\[\]\s]*?[\s*&]([A-Za-z_~][\w:~]*)\s*\([^;]*$)",
            Kind::function),
    };
    shell.rules = {compiled(R"(^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\))", Kind::function)};
    // The lookahead keeps an assignment such as "OUT := build" from counting as a target.
    make.rules = {compiled(R"(^([A-Za-z_][\w.-]*)\s*:(?!=))", Kind::function)};
    keys.rules = {compiled(R"(^(\s{0,2})([A-Za-z_"'][\w"'.-]*)\s*[:=])", Kind::property)};
    // Group 1 is the indent of at most two white-space characters, so the name is in group 2.
    keys.group = 2;
    section.rules = {compiled(R"(^\s*\[+([^\]]+)\]+\s*$)", Kind::module)};
    css.rules = {compiled(R"(^([.#@]?[A-Za-z_][^{;]*?)\s*\{\s*$)", Kind::type)};
  }
};

const Rules& rules() {
  static const Rules built;  // thread-safe one-time initialisation
  return built;
}

// Calls visit(line, number) for each line: LF, CR, CR LF, U+2028 and U+2029
// end one; no empty line follows a final break. visit answers false to stop.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t start = 0;
  std::int64_t number = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t breakLength = 0;
    char c = text[i];
    if (c == '\n') {
      breakLength = 1;
    } else if (c == '\r') {
      breakLength = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    if (!visit(text.substr(start, i - start), number++)) return;
    i += breakLength;
    start = i;
  }
  // A last line without a break is still visited; after a final break start equals the size and
  // nothing is left.
  if (start < text.size()) visit(text.substr(start), number);
}

std::string_view trimmedOf(std::string_view text, std::string_view characters) {
  std::size_t from = text.find_first_not_of(characters);
  if (from == std::string_view::npos) return {};
  std::size_t to = text.find_last_not_of(characters);
  return text.substr(from, to - from + 1);
}

std::vector<DocumentSymbol> scanWith(const RuleSet& set, std::string_view text, std::size_t limit) {
  std::vector<DocumentSymbol> found;
  // The limit is checked after a symbol is added, so zero has to be caught first.
  if (limit == 0) return found;
  // One matcher per rule for this scan; the patterns are shared.
  std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
  for (const Rule& rule : set.rules) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.regex ? rule.regex->matcher(status) : nullptr);
    if (U_FAILURE(status)) matcher.reset();
    // A rule without a matcher still takes a null slot, since r indexes matchers and set.rules
    // alike.
    matchers.push_back(std::move(matcher));
  }
  // The matcher refers to this string rather than copying it, so it must not change between the
  // reset and the reading of the groups.
  icu::UnicodeString line;
  forEachLine(text, [&](std::string_view bytes, std::int64_t number) {
    // Past 3 bytes a unit, a line is surely too long; below, count its units.
    if (bytes.size() > 3 * longestLine) return true;
    line = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    if (static_cast<std::size_t>(line.length()) > longestLine) return true;
    for (std::size_t r = 0; r < matchers.size(); ++r) {
      icu::RegexMatcher* matcher = matchers[r].get();
      if (!matcher) continue;
      UErrorCode status = U_ZERO_ERROR;
      matcher->reset(line);
      if (!matcher->find(status) || U_FAILURE(status)) continue;
      if (matcher->groupCount() < set.group) continue;
      int32_t start = matcher->start(set.group, status);
      int32_t end = matcher->end(set.group, status);
      // A group that took no part in the match starts at -1, and the next rule is then tried.
      if (U_FAILURE(status) || start < 0 || end <= start) continue;
      std::string name;
      line.tempSubStringBetween(start, end).toUTF8String(name);
      DocumentSymbol symbol;
      // Quotes belong to the captured key but not to its name: for "port" in quotes after two
      // spaces, the name is port while the column is 3, where the opening quote stands.
      symbol.name = std::string(trimmedOf(name, "\"'"));
      symbol.kind = set.rules[r].kind;
      symbol.line = number;
      symbol.column = start + 1;
      found.push_back(std::move(symbol));
      break;
    }
    return found.size() < limit;
  });
  return found;
}

}  // namespace

std::vector<DocumentSymbol> headings(std::string_view text, std::size_t limit) {
  std::vector<DocumentSymbol> found;
  if (limit == 0) return found;
  bool fenced = false;
  // A stack with strictly rising levels. With "# A", "## B", "## C", the third heading pops B and
  // finds A on top as its container.
  std::vector<std::pair<std::size_t, std::string>> open;  // level and name
  forEachLine(text, [&](std::string_view line, std::int64_t number) {
    // On an empty or all-space line the search gives npos, which min turns into the size, so
    // stripped is empty.
    std::string_view stripped = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (stripped.starts_with("```") || stripped.starts_with("~~~")) {
      fenced = !fenced;
      return true;
    }
    // A fence may be indented, but a heading must have its # as the very first byte.
    if (fenced || !line.starts_with('#')) return true;
    std::size_t level = std::min(line.find_first_not_of('#'), line.size());
    if (level > 6) return true;
    std::string_view rest = line.substr(level);
    if (rest.empty() || rest[0] != ' ') return true;
    // Closing marks go too: "## Setup ##" gives Setup.
    std::string_view title = trimmedOf(rest, " #");
    if (title.empty()) return true;
    while (!open.empty() && open.back().first >= level) open.pop_back();
    DocumentSymbol symbol;
    symbol.name = std::string(title);
    symbol.kind = Kind::heading;
    if (!open.empty()) symbol.container = open.back().second;
    symbol.line = number;
    symbol.column = 1;
    found.push_back(std::move(symbol));
    open.emplace_back(level, std::string(title));
    return found.size() < limit;
  });
  return found;
}

std::vector<DocumentSymbol> scan(std::string_view text, std::string_view path, std::size_t limit) {
  auto language = LanguageCatalog::languageForPath(path);
  Style style = language ? language->symbols : Style::code;
  const Rules& all = rules();
  switch (style) {
    case Style::headings: return headings(text, limit);
    case Style::code: return scanWith(all.code, text, limit);
    case Style::shell: return scanWith(all.shell, text, limit);
    case Style::make: return scanWith(all.make, text, limit);
    case Style::keys: return scanWith(all.keys, text, limit);
    case Style::sections: return scanWith(all.section, text, limit);
    case Style::stylesheet: return scanWith(all.css, text, limit);
  }
  return {};
}

}  // namespace vesk::SimpleSymbols
