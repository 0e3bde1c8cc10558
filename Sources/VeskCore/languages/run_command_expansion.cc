// Filling a run command's placeholders. The template is read as a shell reads
// it (quotes, backslashes, command substitution, arithmetic, comments, the
// words of each command), so that each value is escaped for the quoting it
// stands in and no file or folder name, however odd, can end a quote early
// and run something. Text that a shell hands to another shell (the command of
// `sh -c`, the words of `eval`) is read again as that shell will read it, and
// the value is escaped for every shell on its way.
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/safe_file.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk {

std::string RunTemplateError::description() const {
  const std::string name = "$" + placeholder;
  switch (kind) {
    case Kind::substitutionForAnotherShell:
      return fmt::format(
          "This run command was not run: {} stands in a command substitution whose output another shell reads as a "
          "command, so a file or folder name could run as code.",
          name);
    case Kind::unknownShell:
      return fmt::format(
          "This run command was not run: {} is handed to {}, which reads quotes by rules of its own, so the file's "
          "name cannot be quoted for it.",
          name, shell);
    case Kind::tooDeep:
      return fmt::format("This run command was not run: {} is handed through more than {} shells, one inside another.",
                         name, RunCommands::maxNestedShells);
  }
  return "This run command was not run.";
}

namespace RunCommands {

namespace {

// The five placeholders' values for one file.
struct Values {
  std::string file, name, dir, path, out;

  const std::string* operator[](std::string_view key) const {
    if (key == "file") return &file;
    if (key == "name") return &name;
    if (key == "dir") return &dir;
    if (key == "path") return &path;
    if (key == "out") return &out;
    return nullptr;
  }
};

std::string_view nameWithoutExtension(std::string_view last) {
  std::string_view extension = LanguageCatalog::pathExtension(last);
  if (extension.empty()) return last;
  return last.substr(0, last.size() - extension.size() - 1);
}

// What the shell is reading at a point of the template.
enum class Context {
  plain,         // outside quotes
  single,        // '...'
  ansi,          // $'...'
  dquote,        // "..."
  substitution,  // $(...)
  arithmetic,    // $((...)) and ((...))
  // The pass over `...` that takes backslashes away before its command is
  // read (also before " when the backquotes stand in double quotes).
  backtick,
  backtickInQuotes,
};

bool unquoted(Context context) {
  return context == Context::plain || context == Context::substitution || context == Context::arithmetic;
}

// A code point that ICU's \w counts (so "$file" ends before it only when it is none).
bool isWordCodePoint(UChar32 c) {
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

bool wordFollows(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  UChar32 c;
  std::int32_t i = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && isWordCodePoint(c);
}

constexpr std::string_view kKeys[] = {"file", "name", "dir", "path", "out"};

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at) {
  for (std::string_view key : kKeys)
    if (text.substr(at, key.size()) == key) return key;
  return {};
}

// A placeholder found at a "$" or, for the quoted form, at a '"'.
struct Placeholder {
  std::string_view key;
  std::size_t length = 0;  // bytes of the template it takes
};

// "$key" or "${key}" (with its quotes) at a '"': each brace may be missing, as the pattern has it.
std::optional<Placeholder> quotedAt(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (text.substr(i, 1) != "$") return std::nullopt;
  ++i;
  if (text.substr(i, 1) == "{") ++i;
  std::string_view key = keyAt(text, i);
  if (key.empty()) return std::nullopt;
  i += key.size();
  if (text.substr(i, 1) == "}") ++i;
  if (text.substr(i, 1) != "\"") return std::nullopt;
  return Placeholder{key, i + 1 - at};
}

// "${key}" or "$key" ending at a word boundary, at a "$".
std::optional<Placeholder> bareAt(std::string_view text, std::size_t at) {
  if (text.substr(at + 1, 1) == "{") {
    std::string_view key = keyAt(text, at + 2);
    if (!key.empty() && text.substr(at + 2 + key.size(), 1) == "}") return Placeholder{key, key.size() + 3};
    return std::nullopt;
  }
  std::string_view key = keyAt(text, at + 1);
  if (key.empty() || wordFollows(text, at + 1 + key.size())) return std::nullopt;
  return Placeholder{key, key.size() + 1};
}

// The length of the shell's own expansion at a "$" that is no placeholder
// ($HOME, ${x:-y}, $1, $?), or 0 for a "$" that stands for itself.
std::size_t variableAt(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return 0;
  const char c = text[i];
  if (c == '{') {
    std::size_t close = text.find('}', i);
    return close == std::string_view::npos ? text.size() - at : close + 1 - at;
  }
  if (std::string_view("@*#?-$!0123456789").find(c) != std::string_view::npos) return 2;
  if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  while (i < text.size() && (text[i] == '_' || (text[i] >= 'a' && text[i] <= 'z') ||
                             (text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9'))) {
    ++i;
  }
  return i - at;
}

bool isPlain(const std::string& value) { return ShellQuote::quote(value) == value; }

// Text that the shell reading `context` turns back into exactly `text`.
std::string exact(const std::string& text, Context context) {
  switch (context) {
    case Context::plain:
    case Context::substitution:
    case Context::arithmetic: return ShellQuote::quote(text);
    case Context::backtick:
    case Context::backtickInQuotes: {
      // Inside `...` a backslash before \ ` $ is taken away before the inner
      // shell reads the text, and an unescaped ` would end it.
      std::string out;
      for (char c : text) {
        if (c == '\\' || c == '`' || c == '$' || (c == '"' && context == Context::backtickInQuotes)) out += '\\';
        out += c;
      }
      return out;
    }
    case Context::dquote: {
      // \ " $ ` escaped, and "!" in single quotes, out of reach of an
      // interactive shell's history expansion.
      std::string out;
      for (char c : text) {
        if (c == '!') {
          out += "\"'!'\"";
          continue;
        }
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
      }
      return out;
    }
    case Context::single: {
      // A single quote ends the quotes, stands escaped and opens them again.
      std::string out;
      for (char c : text) {
        if (c == '\'') {
          out += "'\\''";
        } else {
          out += c;
        }
      }
      return out;
    }
    case Context::ansi: {
      std::string out;
      for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
      return out;
    }
  }
  return ShellQuote::quote(text);
}

// The value written where the innermost shell reads `context`.
std::string escaped(const std::string& value, Context context) {
  switch (context) {
    case Context::dquote: return exact(value, Context::dquote);
    case Context::single:
    case Context::ansi:
      // Quoted text is taken for a command another shell reads: the value
      // becomes one word for that shell, its quotes written so the outer
      // quotes stay whole.
      if (isPlain(value)) return value;
      return exact(ShellQuote::quote(value), context);
    default: return ShellQuote::quote(value);
  }
}

// One placeholder and how its value is written: for every shell that reads
// it, outermost first, the quoting it stands in there (a backtick entry is a
// pass over `...` that takes backslashes away before its command is read).
struct Found {
  std::size_t at = 0;      // in the scanned text
  std::size_t length = 0;  // bytes it takes there
  std::string key;
  std::vector<Context> chain;
  bool filled = true;  // false: left as written (in a comment or a here-document of an inner shell)
};

std::string written(const Found& found, const Values& values) {
  std::string text = escaped(*values[found.key], found.chain.back());
  for (std::size_t k = found.chain.size() - 1; k-- > 0;) text = exact(text, found.chain[k]);
  return text;
}

// The shells whose -c command is read by the POSIX rules, and others whose
// quoting differs (a name quoted for a POSIX shell is not safe in them).
constexpr std::string_view kPosixShells[] = {"sh",  "bash", "dash", "zsh", "ksh",  "ksh93", "mksh", "pdksh",
                                             "oksh", "lksh", "ash",  "yash", "posh", "bosh"};
constexpr std::string_view kOtherShells[] = {"fish", "csh", "tcsh", "nu", "pwsh", "powershell", "xonsh", "elvish",
                                             "rc", "es"};

template <std::size_t N>
bool among(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

std::string_view programName(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The person's login shell, which may read quotes by any rules.
bool isShellVariable(std::string_view word) { return word == "$SHELL" || word == "${SHELL}"; }

bool takesArgument(std::string_view option) {
  return option == "-o" || option == "+o" || option == "-O" || option == "+O" || option == "--rcfile" ||
         option == "--init-file";
}

// Which shell, if any, reads the next word of a command as its command text:
// a shell word followed by options of which one holds "c" (-c, -lc, -ec).
std::optional<std::string> shellTakingCommand(const std::vector<std::string>& words) {
  // Only a shell word followed by nothing but options and their arguments
  // can be it: walked back from the end, the search stops at the first other
  // word, so a long command costs no more than its trailing options.
  std::optional<std::string> found;
  for (std::size_t s = words.size(); s-- > 0;) {
    std::string_view name = programName(words[s]);
    if (among(name, kPosixShells) || among(name, kOtherShells) || isShellVariable(words[s])) {
      bool command = false;
      std::size_t j = s + 1;
      for (; j < words.size(); ++j) {
        const std::string& w = words[j];
        if (w == "--" || w == "-") {
          ++j;
          break;
        }
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;  // an operand: the command or a script file
        if (w.starts_with("--")) {
          if (takesArgument(w)) ++j;
          continue;
        }
        if (takesArgument(w)) {
          ++j;
          continue;
        }
        if (w[0] == '-' && w.find('c') != std::string::npos) command = true;
      }
      // The first such shell decides: a later one may only be an option's argument.
      if (command && j == words.size()) found = std::string(isShellVariable(words[s]) ? words[s] : name);
    }
    const std::string& w = words[s];
    const bool option = w == "-" || (w.size() >= 2 && (w[0] == '-' || w[0] == '+'));
    const bool argument = s > 0 && takesArgument(words[s - 1]);
    if (!option && !argument) break;
  }
  return found;
}

// The words of the command being read in one unquoted frame.
struct Command {
  std::vector<std::string> words;  // finished words, quotes taken away (expansions stand as "x")
  std::string word;                // the word being read
  bool inWord = false;
  bool redirectNext = false;       // the next word is a redirection's target
  bool wordIsTarget = false;
  int wordScript = -1;             // the inner script the current word belongs to
  int evalScript = -1;             // after "eval": the inner script its words make
  // Placeholders inside the current word, where it feeds an inner script:
  // their place in the word and their index among the found ones.
  std::vector<std::pair<std::size_t, std::size_t>> wordMarks;
};

struct Frame {
  Context context;
  int parens = 0;
  Command command;  // for unquoted frames
};

// Text another shell reads (or the command of `...`, read again after its
// backslashes are taken away): its placeholders stand as one "x" each.
struct InnerScript {
  std::string shell;  // the shell that reads it ("eval" for eval)
  bool posix = true;
  std::string text;
  std::size_t words = 0;
  std::map<std::size_t, std::size_t> marks;  // place in text → index among the found ones
};

class Scanner {
 public:
  // markers: for text another shell reads, where its placeholders stand;
  // then nothing else in the text is a placeholder.
  Scanner(std::string_view text, const std::map<std::size_t, std::string>* markers, int depth)
      : t_(text), markers_(markers), depth_(depth) {}

  tl::expected<std::vector<Found>, RunTemplateError> scan() {
    stack_.push_back(Frame{Context::plain, 0, {}});
    while (i_ < t_.size()) {
      if (error_) return tl::unexpected(*error_);
      step();
    }
    while (!stack_.empty()) {
      popToWordEnd();
      stack_.pop_back();
    }
    if (error_) return tl::unexpected(*error_);
    for (InnerScript& script : scripts_) {
      if (script.marks.empty()) continue;
      const std::string& first = found_[script.marks.begin()->second].key;
      if (!script.posix) return tl::unexpected(RunTemplateError{RunTemplateError::Kind::unknownShell, first, script.shell});
      if (depth_ + 1 >= maxNestedShells) return tl::unexpected(RunTemplateError{RunTemplateError::Kind::tooDeep, first, {}});
      std::map<std::size_t, std::string> innerMarks;
      for (const auto& [at, index] : script.marks) innerMarks.emplace(at, found_[index].key);
      auto inner = Scanner(script.text, &innerMarks, depth_ + 1).scan();
      if (!inner) return tl::unexpected(inner.error());
      // A placeholder the inner shell never reads as one (a comment, a
      // here-document) is left as written.
      for (const auto& [at, index] : script.marks) found_[index].filled = false;
      for (const Found& f : *inner) {
        auto mark = script.marks.find(f.at);
        if (mark == script.marks.end()) continue;
        Found& outer = found_[mark->second];
        outer.filled = f.filled;
        outer.chain.insert(outer.chain.end(), f.chain.begin(), f.chain.end());
      }
    }
    return std::move(found_);
  }

 private:
  Frame& top() { return stack_.back(); }

  // The frame whose words the text at the top belongs to.
  std::size_t wordFrame() const {
    std::size_t k = stack_.size() - 1;
    while (!unquoted(stack_[k].context)) --k;
    return k;
  }

  void beginWord() {
    Frame& frame = stack_[wordFrame()];
    Command& command = frame.command;
    if (command.inWord) return;
    command.inWord = true;
    command.word.clear();
    command.wordMarks.clear();
    command.wordIsTarget = command.redirectNext;
    command.redirectNext = false;
    command.wordScript = -1;
    if (frame.context == Context::arithmetic || command.wordIsTarget) return;
    if (command.evalScript >= 0) {
      command.wordScript = command.evalScript;
    } else if (auto shell = shellTakingCommand(command.words)) {
      InnerScript script;
      script.shell = *shell;
      script.posix = among(*shell, kPosixShells);
      scripts_.push_back(std::move(script));
      command.wordScript = static_cast<int>(scripts_.size() - 1);
    }
  }

  void append(std::string_view text) {
    beginWord();
    stack_[wordFrame()].command.word.append(text);
  }

  void endWord(Frame& frame) {
    Command& command = frame.command;
    if (!command.inWord) return;
    command.inWord = false;
    if (command.wordIsTarget) return;
    if (command.wordScript >= 0) {
      InnerScript& script = scripts_[static_cast<std::size_t>(command.wordScript)];
      if (script.words++ > 0) script.text += ' ';  // eval joins its words with one space
      const std::size_t base = script.text.size();
      script.text += command.word;
      for (const auto& [at, index] : command.wordMarks) script.marks.emplace(base + at, index);
    }
    if (command.word == "eval" && command.evalScript < 0 && command.wordScript < 0) {
      scripts_.push_back(InnerScript{"eval", true, {}, 0, {}});
      command.evalScript = static_cast<int>(scripts_.size() - 1);
    }
    command.words.push_back(std::move(command.word));
    command.word.clear();
  }

  void endCommand(Frame& frame) {
    endWord(frame);
    frame.command = Command{};
  }

  // Closing a frame ends the word being read inside it.
  void popToWordEnd() {
    if (unquoted(top().context)) endWord(top());
  }

  void push(Context context) {
    if (context == Context::substitution || context == Context::arithmetic) {
      append("x");  // its output is part of the word around it
    } else {
      beginWord();
    }
    stack_.push_back(Frame{context, 0, {}});
  }

  void pop() {
    popToWordEnd();
    stack_.pop_back();
  }

  void place(std::string_view key, std::size_t length) {
    Found found;
    found.at = i_;
    found.length = length;
    found.key = std::string(key);
    i_ += length;
    const std::size_t index = found_.size();
    const std::size_t home = wordFrame();
    beginWord();
    Command& command = stack_[home].command;
    // Inside a substitution within a word another shell reads, the value
    // reaches that shell as output of the substitution: no quoting holds.
    for (std::size_t k = 0; k < home; ++k) {
      if (unquoted(stack_[k].context) && stack_[k].command.inWord && stack_[k].command.wordScript >= 0) {
        error_ = RunTemplateError{RunTemplateError::Kind::substitutionForAnotherShell, found.key, {}};
        return;
      }
    }
    found.chain.push_back(top().context);
    if (command.wordScript >= 0) command.wordMarks.emplace_back(command.word.size(), index);
    command.word += 'x';
    found_.push_back(std::move(found));
  }

  void skipTo(std::size_t end) { i_ = std::min(end, t_.size()); }

  // `...`: its command is the text up to the next backquote no backslash
  // escapes, with the backslashes before \ ` $ (and " in double quotes)
  // taken away; that text is read as a script of its own.
  void backquotes(bool inQuotes) {
    const std::size_t open = i_;
    append("x");  // its output is part of the word around it
    const std::size_t home = wordFrame();
    bool forAnotherShell = false;
    for (std::size_t k = 0; k <= home; ++k) {
      if (unquoted(stack_[k].context) && stack_[k].command.inWord && stack_[k].command.wordScript >= 0) {
        forAnotherShell = true;
      }
    }
    InnerScript script;
    script.shell = "`";
    std::size_t j = open + 1;
    while (j < t_.size() && t_[j] != '`') {
      const std::string* mark = nullptr;
      if (markers_) {
        if (auto found = markers_->find(j); found != markers_->end()) mark = &found->second;
      }
      std::optional<Placeholder> p;
      if (mark) {
        p = Placeholder{*mark, 1};
      } else if (!markers_ && t_[j] == '$') {
        p = bareAt(t_, j);
      }
      if (p) {
        if (forAnotherShell) {
          error_ = RunTemplateError{RunTemplateError::Kind::substitutionForAnotherShell, std::string(p->key), {}};
          i_ = t_.size();
          return;
        }
        Found found;
        found.at = j;
        found.length = p->length;
        found.key = std::string(p->key);
        found.chain.push_back(inQuotes ? Context::backtickInQuotes : Context::backtick);
        script.marks.emplace(script.text.size(), found_.size());
        found_.push_back(std::move(found));
        script.text += 'x';
        j += p->length;
        continue;
      }
      if (t_[j] == '\\' && j + 1 < t_.size()) {
        const char next = t_[j + 1];
        if (next == '\\' || next == '`' || next == '$' || (inQuotes && next == '"')) {
          script.text += next;
        } else {
          script.text.append(t_.substr(j, 2));
        }
        j += 2;
        continue;
      }
      script.text += t_[j];
      ++j;
    }
    scripts_.push_back(std::move(script));
    i_ = std::min(j + 1, t_.size());
  }

  // Text in single quotes, plain or $'...': a quote closes it; placeholders
  // are taken whole.
  void stepQuotedText(char c) {
    if (c == '\'') {
      pop();
      ++i_;
    } else if (!markers_ && c == '"' && quotedAt(t_, i_)) {
      auto p = quotedAt(t_, i_);
      place(p->key, p->length);
    } else if (!markers_ && c == '$' && bareAt(t_, i_)) {
      auto p = bareAt(t_, i_);
      place(p->key, p->length);
    } else {
      append(std::string_view(&c, 1));
      ++i_;
    }
  }

  void step() {
    const char c = t_[i_];
    if (markers_) {
      if (auto mark = markers_->find(i_); mark != markers_->end()) return place(mark->second, 1);
    }
    const Context context = top().context;
    if (unquoted(context)) return stepUnquoted(c, context);
    switch (context) {
      case Context::single:
        stepQuotedText(c);
        return;
      case Context::ansi:
        if (c == '\\') {
          const char next = i_ + 1 < t_.size() ? t_[i_ + 1] : '\\';
          if (next == '\'' || next == '\\' || next == '"') {
            append(std::string_view(&next, 1));
          } else if (next == 'n') {
            append("\n");
          } else if (next == 't') {
            append("\t");
          } else {
            append("x");
          }
          skipTo(i_ + 2);
        } else {
          stepQuotedText(c);
        }
        return;
      case Context::dquote:
        if (c == '\\') {
          const char next = i_ + 1 < t_.size() ? t_[i_ + 1] : '\\';
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            append(std::string_view(&next, 1));
          } else if (next != '\n') {
            append(t_.substr(i_, 2));
          }
          skipTo(i_ + 2);
        } else if (c == '"') {
          pop();
          ++i_;
        } else if (c == '`') {
          backquotes(true);
        } else if (t_.substr(i_, 3) == "$((") {
          push(Context::arithmetic);
          i_ += 3;
        } else if (t_.substr(i_, 2) == "$(") {
          push(Context::substitution);
          i_ += 2;
        } else if (c == '$') {
          dollar();
        } else {
          append(std::string_view(&c, 1));
          ++i_;
        }
        return;
      default: return;
    }
  }

  // A "$" that opens no quotes and no substitution.
  void dollar() {
    if (!markers_) {
      if (auto p = bareAt(t_, i_)) return place(p->key, p->length);
    }
    if (std::size_t n = variableAt(t_, i_)) {
      // The shell's own expansion, kept as written: its value is not known
      // here, and "$SHELL" names a shell that is not known either.
      append(t_.substr(i_, n));
      skipTo(i_ + n);
      return;
    }
    append("$");
    ++i_;
  }

  void stepUnquoted(char c, Context context) {
    Frame& frame = top();
    const bool arithmetic = context == Context::arithmetic;
    if (c == '\\') {
      if (t_.substr(i_ + 1, 1) != "\n") append(t_.substr(i_ + 1, 1));
      skipTo(i_ + 2);
    } else if (arithmetic && t_.substr(i_, 2) == "))" && frame.parens == 0) {
      pop();
      i_ += 2;
    } else if (arithmetic && (c == '(' || c == ')')) {
      frame.parens += c == '(' ? 1 : -1;
      ++i_;
    } else if (arithmetic && (c == '\'' || c == '"')) {
      // Arithmetic takes no quotes of its own; one here only ends it wrongly.
      ++i_;
    } else if (!arithmetic && t_.substr(i_, 3) == "<<<") {
      endWord(frame);
      frame.command.redirectNext = true;
      i_ += 3;
    } else if (!arithmetic && t_.substr(i_, 2) == "<<") {
      // A here-document's lines are read by rules of their own: from the
      // line after its operator on, nothing more is filled.
      hereDocument_ = true;
      endWord(frame);
      frame.command.redirectNext = true;
      i_ += 2;
    } else if (c == '\n' && hereDocument_ && !arithmetic) {
      skipTo(t_.size());
    } else if (c == '#' && !frame.command.inWord && !arithmetic) {
      // A comment runs nothing; its text is kept as written.
      std::size_t end = t_.find('\n', i_);
      skipTo(end == std::string_view::npos ? t_.size() : end);
    } else if (c == '\'') {
      push(Context::single);
      ++i_;
    } else if (c == '"') {
      if (auto p = markers_ ? std::nullopt : quotedAt(t_, i_)) {
        place(p->key, p->length);
      } else {
        push(Context::dquote);
        ++i_;
      }
    } else if (c == '`') {
      backquotes(false);
    } else if (t_.substr(i_, 2) == "$'") {
      push(Context::ansi);
      i_ += 2;
    } else if (t_.substr(i_, 3) == "$((") {
      push(Context::arithmetic);
      i_ += 3;
    } else if (t_.substr(i_, 2) == "$(") {
      push(Context::substitution);
      i_ += 2;
    } else if (c == '$') {
      dollar();
    } else if (!arithmetic && t_.substr(i_, 2) == "((" && !frame.command.inWord && frame.command.words.empty()) {
      push(Context::arithmetic);
      i_ += 2;
    } else if (c == ')' && context == Context::substitution && frame.parens == 0) {
      pop();
      ++i_;
    } else if (!arithmetic && (c == '(' || c == ')')) {
      if (context == Context::substitution) frame.parens += c == '(' ? 1 : -1;
      endCommand(frame);
      ++i_;
    } else if (!arithmetic && (c == '<' || c == '>' || t_.substr(i_, 2) == "&>")) {
      // Digits right before the operator name a descriptor, not a word.
      Command& command = frame.command;
      if (command.inWord && !command.word.empty() && command.wordMarks.empty() &&
          command.word.find_first_not_of("0123456789") == std::string::npos) {
        command.inWord = false;
        command.word.clear();
      }
      endWord(frame);
      command.redirectNext = true;
      // The whole operator: >>, >&, <&, <>, >|, &>, &>>.
      ++i_;
      while (i_ < t_.size() && (t_[i_] == '>' || t_[i_] == '&' || t_[i_] == '|') &&
             !(t_[i_] == '&' && t_.substr(i_, 2) == "&&")) {
        ++i_;
      }
    } else if (!arithmetic && (c == ';' || c == '&' || c == '|' || c == '\n')) {
      endCommand(frame);
      ++i_;
    } else if (c == ' ' || c == '\t') {
      endWord(frame);
      ++i_;
    } else {
      append(std::string_view(&c, 1));
      ++i_;
    }
  }

  std::string_view t_;
  const std::map<std::size_t, std::string>* markers_;
  int depth_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::vector<Found> found_;
  std::vector<InnerScript> scripts_;
  bool hereDocument_ = false;
  std::optional<RunTemplateError> error_;
};

// A real folder of this user that only the user may enter, made when missing.
bool privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

tl::expected<std::string, RunTemplateError> expand(std::string_view commandTemplate, std::string_view path,
                                                   std::string_view outputFolder) {
  Values values;
  std::string_view last = LanguageCatalog::lastPathComponent(path);
  values.file = last.starts_with("-") ? "./" + std::string(last) : std::string(last);
  values.name = std::string(nameWithoutExtension(last));
  values.dir = std::string(LanguageCatalog::deletingLastPathComponent(path));
  values.path = std::string(path);
  values.out = outputPath(outputFolder, path);

  auto found = Scanner(commandTemplate, nullptr, 0).scan();
  if (!found) return tl::unexpected(found.error());
  std::string out;
  out.reserve(commandTemplate.size() + 64);
  std::size_t at = 0;
  for (const Found& f : *found) {
    if (!f.filled) continue;
    out.append(commandTemplate.substr(at, f.at - at));
    out += written(f, values);
    at = f.at + f.length;
  }
  out.append(commandTemplate.substr(at));
  return out;
}

std::string outputPath(std::string_view folder, std::string_view path) {
  std::string name(nameWithoutExtension(LanguageCatalog::lastPathComponent(path)));
  if (name.size() > 64) {
    std::size_t cut = 64;
    // Cut at a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  std::string digest = platform::hexDigest(platform::sha256(path), 8);
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return joined + name + "-" + digest;
}

tl::expected<std::string, SystemError> outputFolder() {
  std::string shared = (temporaryFolder() / ("vesk-run-" + std::to_string(::geteuid()))).string();
  if (privateFolder(shared)) return shared;
  // Someone else holds that name: the support folder is the user's own.
  std::filesystem::path support = VeskPaths::supportDirectory();
  auto parent = SafeFile::makePrivateDirectory(support);
  std::string own = (support / "Run").string();
  if (parent && privateFolder(own)) return own;
  return tl::unexpected(SystemError{"mkdir", own, errno != 0 ? errno : EACCES});
}

}  // namespace RunCommands

}  // namespace vesk
