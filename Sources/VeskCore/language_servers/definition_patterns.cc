// Grading a line by how much it looks like the declaration of a symbol.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/language_servers/definition_search.h"

namespace vesk::DefinitionSearch {

namespace {

// The values index sources(), patterns_ and matchers_ alike, so their order must stay that of the
// strings in sources().
enum Pattern { declaration, binding, cLike, method, assignment, attribute, addition };

// The symbol as a literal inside a pattern: every ASCII character other than
// a letter, a digit or "_" behind a backslash.
std::string escapedPattern(std::string_view symbol) {
  std::string out;
  for (char c : symbol) {
    auto byte = static_cast<unsigned char>(c);
    // "operator+" becomes "operator\+". Bytes from 0x80 up stay bare, because a backslash there
    // would land inside a multi-byte character and break the UTF-8.
    bool plain = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

// Builds the seven expressions, in the order of Pattern. Those anchored with ^ count on text whose
// leading blanks are already gone, which candidates() sees to.
std::array<std::string, 7> sources(std::string_view symbol) {
  const std::string s = escapedPattern(symbol);
  // Keeps the symbol "run" from matching at the start of "runner" or "run$".
  const std::string guard = R"((?![\w$]))";
  return {
      R"((?:^|[\s(])(?:(?:func|function\*?|def|class|struct|enum|union|protocol|interface|trait|type|typealias|fn|actor|record|module|mod|namespace|package|macro_rules!|sub|object)\s+)" +
          s + guard + R"(|func\s*\([^)]*\)\s*)" + s + guard + R"(|#\s*define\s+)" + s + guard + ")",
      R"((?:^|[\s(])(?:let|var|const|val|static)\s+(?:mut\s+)?)" + s + guard + R"(|^(?:async\s+)?)" + s +
          R"(\s*[:=]\s*(?:async\s*)?(?:function|\([^)]*\)\s*=>|\w+\s*=>))",
      R"(^(?!return\b|else\b|new\b|throw\b|await\b|yield\b|delete\b|case\b|goto\b)[\w:<>,*&\[\]\s]+?[\s*&:])" + s +
          R"(\s*\([^;]*$)",
      R"(^(?:(?:async|static|public|private|protected|get|set|override)\s+)*)" + s +
          R"(\s*\([^)]*\)\s*(?::[^{]*)?\{\s*$)",
      "^" + s + R"(\s*(?::[^=]*)?=(?!=))",
      R"(^(?:self|this)\.)" + s + R"(\s*(?::[^=]*)?=(?!=))",
      R"(^(?:(?:public|private|internal|fileprivate|open)\s+)?(?:extension|impl(?:<[^>]*>)?)\s+)" + s + guard,
  };
}

// Expects trimmed text. "* " needs its blank, so "*p = 1" is still graded, while any "#" line
// other than the two define spellings, such as "#include", grades 0.
bool isCommentLine(std::string_view text) {
  if (text.starts_with("//") || text.starts_with("* ") || text.starts_with("/*") || text.starts_with("--")) return true;
  return text.starts_with("#") && !text.starts_with("#define") && !text.starts_with("# define");
}

// Bytes past ASCII count as word bytes, so a symbol touching an accented letter is not a whole
// word for isWhole().
bool isWordByte(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_';
}

// What the expressions cannot match without, tested on bytes. Each test is
// generous where bytes cannot tell (a byte past ASCII may belong to a space
// or a letter), so it only ever rules out lines that an expression would
// not match.
class QuickChecks {
 public:
  QuickChecks(std::string_view text, std::string_view symbol) : text_(text), symbol_(symbol) {
    // Steps by one byte, not by the symbol's length, so overlapping occurrences are kept: "aa" in
    // "aaa" gives 0 and 1.
    for (std::size_t at = text.find(symbol); at != std::string_view::npos; at = text.find(symbol, at + 1))
      at_.push_back(at);
  }

  bool declaration() const {
    // Shorter words stand in for longer ones: "func" is found in "function", "type" in
    // "typealias", "mod" in "module". A keyword added to the expression needs an entry here unless
    // one already covers it, or its lines are never tried.
    static constexpr std::string_view words[] = {
        "func", "def",   "class",  "struct", "enum",      "union",   "protocol",     "interface", "trait",  "type",
        "fn",   "actor", "record", "mod",    "namespace", "package", "macro_rules!", "sub",       "object", "define"};
    return holdsAny(words) && anyOccurrence([&](std::size_t at) {
             // A ")" may touch the symbol because the receiver form, as in "func (r T)run", allows
             // no blank after the parenthesis.
             return at > 0 && (maybeSpace(at - 1) || text_[at - 1] == ')') && guardHolds(at);
           });
  }

  bool binding() const {
    static constexpr std::string_view words[] = {"let", "var", "const", "val", "static"};
    if (holdsAny(words) &&
        anyOccurrence([&](std::size_t at) { return at > 0 && maybeSpace(at - 1) && guardHolds(at); }))
      return true;
    // The second form of the binding expression is anchored at the start, so the line opens with
    // the symbol or "async", and it cannot match without "function" or "=>".
    return (text_.starts_with(symbol_) || text_.starts_with("async")) && (holds("function") || holds("=>"));
  }

  bool method() const {
    std::size_t end = text_.size();
    while (end > 0 && isASCIISpace(text_[end - 1])) --end;
    if (end == 0) return false;
    auto last = static_cast<unsigned char>(text_[end - 1]);
    // The expression ends in "{" and blanks. A last byte past ASCII may be the tail of a wide
    // space after the brace, so it passes on to the expression.
    if (last < 0x80 && last != '{') return false;
    static constexpr std::string_view words[] = {"async",     "static", "public", "private",
                                                 "protected", "get",    "set",    "override"};
    bool opens = text_.starts_with(symbol_);
    for (std::string_view w : words) opens = opens || text_.starts_with(w);
    return opens && anyOccurrence([&](std::size_t at) { return callFollows(at) != std::string_view::npos; });
  }

  // "int run(int a) {" passes with the symbol at 4: "int" is the prefix, the blank separates and
  // "(" follows. "return run(a)" passes too, and it is the expression's lookahead that turns it
  // down.
  bool cLike() const {
    return anyOccurrence([&](std::size_t at) {
      if (at < 2) return false;  // one prefix character and one before the symbol at least
      char before = text_[at - 1];
      if (!maybeSpace(at - 1) && before != '*' && before != '&' && before != ':') return false;
      // Checks the bytes ahead of the separator at at - 1, which was tested just above by its own
      // rule.
      for (std::size_t i = 0; i + 1 < at; ++i)
        if (!inPrefixClass(text_[i])) return false;
      std::size_t open = callFollows(at);
      // A ";" anywhere after the parenthesis rules the line out, which separates "int run(int a)
      // {" from the prototype "int run(int a);".
      return open != std::string_view::npos && text_.find(';', open) == std::string_view::npos;
    });
  }

  // "==" passes here as well; the expression's lookahead rejects it.
  bool assignment() const { return text_.starts_with(symbol_) && holds("="); }

  bool attribute() const {
    // Both prefixes are five bytes long, hence the single substr(5).
    return (text_.starts_with("self.") || text_.starts_with("this.")) && text_.substr(5).starts_with(symbol_);
  }

  bool addition() const {
    return (holds("extension") || holds("impl")) &&
           anyOccurrence([&](std::size_t at) { return at > 0 && maybeSpace(at - 1) && guardHolds(at); });
  }

 private:
  // Every byte that \s could match alone, and a few more.
  static bool isASCIISpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }
  static bool isASCIIWord(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  bool maybeSpace(std::size_t i) const {
    // A byte past ASCII may be part of a wide space such as U+00A0, which \s matches.
    return isASCIISpace(text_[i]) || static_cast<unsigned char>(text_[i]) >= 0x80;
  }
  // (?![\w$]) after the occurrence at `at`: only an ASCII word byte or "$" rules it out.
  bool guardHolds(std::size_t at) const {
    std::size_t after = at + symbol_.size();
    // A symbol that ends the text has nothing after it to break the guard.
    if (after >= text_.size()) return true;
    auto c = static_cast<unsigned char>(text_[after]);
    return !(isASCIIWord(c) || c == '$');
  }
  static bool inPrefixClass(char c) {
    auto b = static_cast<unsigned char>(c);
    // Must accept at least what the bracket class in the cLike expression accepts; a character
    // added there and not here would lose lines.
    return b >= 0x80 || isASCIIWord(b) || c == ':' || c == '<' || c == '>' || c == ',' || c == '*' || c == '&' ||
           c == '[' || c == ']' || isASCIISpace(c);
  }
  // The position of the "(" after the occurrence and its blanks; npos when none follows.
  std::size_t callFollows(std::size_t at) const {
    std::size_t i = at + symbol_.size();
    while (i < text_.size() && (isASCIISpace(text_[i]) || static_cast<unsigned char>(text_[i]) >= 0x80)) {
      if (static_cast<unsigned char>(text_[i]) >= 0x80) return i;  // a wide space may lead on: let the expression tell
      ++i;
    }
    return i < text_.size() && text_[i] == '(' ? i : std::string_view::npos;
  }
  bool holds(std::string_view word) const { return text_.find(word) != std::string_view::npos; }
  template <std::size_t N>
  bool holdsAny(const std::string_view (&words)[N]) const {
    for (std::string_view w : words)
      if (holds(w)) return true;
    return false;
  }
  template <class Test>
  bool anyOccurrence(Test test) const {
    for (std::size_t at : at_)
      if (test(at)) return true;
    return false;
  }

  std::string_view text_;
  std::string_view symbol_;
  std::vector<std::size_t> at_;
};

}  // namespace

// Absent as soon as one expression fails to compile, so a Patterns that exists has all seven and
// Scorer can use each entry without a null test.
std::optional<Patterns> Patterns::make(std::string_view symbol) {
  Patterns made;
  made.symbol_ = std::string(symbol);
  auto texts = sources(symbol);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(texts[i]), 0, error, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    made.patterns_[i] = std::move(compiled);
  }
  return made;
}

// Each matcher refers to its compiled pattern, so the Patterns must outlive the Scorer. A matcher
// that cannot be created is left null, and its expression then counts as not found.
Patterns::Scorer::Scorer(const Patterns& patterns, bool quickChecks)
    : symbol_(patterns.symbol_), quickChecks_(quickChecks) {
  for (std::size_t i = 0; i < matchers_.size(); ++i) {
    UErrorCode status = U_ZERO_ERROR;
    matchers_[i].reset(patterns.patterns_[i]->matcher(status));
    if (U_FAILURE(status)) matchers_[i].reset();
  }
}

Patterns::Scorer::~Scorer() = default;

// Returns the grade of the first expression that hits, so the tests run from the highest grade
// down. Each call resets the shared matchers, so one Scorer must not be used by two threads at
// once.
int Patterns::Scorer::score(std::string_view text, std::int64_t column) {
  if (isCommentLine(text)) return 0;
  icu::UnicodeString line;
  bool converted = false;
  auto found = [&](Pattern which) {
    // The UTF-16 copy is made at most once a line, and not at all when the byte tests rule out
    // every expression.
    if (!converted) {
      line = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
      converted = true;
    }
    icu::RegexMatcher* m = matchers_[which].get();
    if (m == nullptr) return false;
    // The matcher refers to the string instead of copying it, and each call has its own, so the
    // reset has to come before find().
    m->reset(line);
    UErrorCode status = U_ZERO_ERROR;
    bool hit = m->find(status);
    // An error while matching counts as no match.
    return U_SUCCESS(status) && hit;
  };
  const QuickChecks may(text, symbol_);
  // Without quick checks every expression is tried; the grade should come out the same, only with
  // more work.
  const bool all = !quickChecks_;
  if ((all || may.declaration()) && found(declaration)) return 5;
  if ((all || may.binding()) && found(binding)) return 4;
  if ((all || may.method()) && found(method)) return 4;
  if ((all || may.cLike()) && found(cLike)) return 4;
  // Kept in a variable because the grade depends on the column, and the attribute test comes
  // between its two uses.
  const bool assigned = (all || may.assignment()) && found(assignment);
  // The column comes from the match and not from the trimmed text: "count = 0" at column 1 grades
  // 4, the same assignment indented grades 2.
  if (column == 1 && assigned) return 4;
  if ((all || may.attribute()) && found(attribute)) return 2;
  if (assigned) return 2;
  if ((all || may.addition()) && found(addition)) return 1;
  return 0;
}

int Patterns::score(std::string_view text, std::int64_t column) const {
  // Creates seven matchers for a single line; loops should hold on to a Scorer, as run() does for
  // each worker.
  Scorer scorer(*this);
  return scorer.score(text, column);
}

bool isWhole(const ContentMatch& match, std::string_view symbol) {
  std::string_view text = match.text;
  if (symbol.empty()) return false;
  // One whole occurrence is enough: for "run" in "runner run" the one at 0 fails on the "n" after
  // it, and the one at 7 passes.
  for (std::size_t at = text.find(symbol); at != std::string_view::npos; at = text.find(symbol, at + 1)) {
    bool before = at > 0 && isWordByte(static_cast<unsigned char>(text[at - 1]));
    std::size_t end = at + symbol.size();
    bool after = end < text.size() && isWordByte(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

std::string_view trimmedOfBlanks(std::string_view text) { return utf8::trimmed(text, utf8::isBlank); }

}  // namespace vesk::DefinitionSearch
