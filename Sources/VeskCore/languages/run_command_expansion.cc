// Filling a run command's placeholders. A value of letters, digits, marks
// and . _ - + / needs no quoting in any shell: it is written as it is where
// the shell expands the placeholder, which the scanner here finds by reading
// the template as a shell does (quotes, backslashes, substitutions,
// comments, here-documents, and the text of `sh -c`, `eval` and backquotes
// read again by the shell that runs it). Any other value is filled only in
// a plain template (run_command_plain.h), quoted for the quoting it stands in.
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/safe_file.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/run_command_plain.h"
#include "VeskCore/languages/run_command_words.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk {

std::string RunTemplateError::description() const {
  // Who the value belongs to, as the person knows it.
  std::string subject = "a file named like this";
  std::string its = "its name";
  std::string rename = "Rename the file";
  if (placeholder == "dir") {
    subject = "a file in a folder named like this";
    its = "its folder's name";
    rename = "Rename the folder";
  } else if (placeholder == "path") {
    subject = "a file at a path like this";
    its = "its path";
    rename = "Rename the file or its folders";
  }
  std::string how;
  switch (kind) {
    case Kind::notPlain:
      how = fmt::format("need quoting in a command that uses `{}`, and such names run only in commands of plain words",
                        construct);
      break;
    case Kind::notAFile: how = fmt::format("go to `{}`, which isn't known to take it as a file", construct); break;
    case Kind::readAsCode: how = fmt::format("be read as code by `{}`", construct); break;
    case Kind::arithmetic: how = fmt::format("be read as arithmetic in `{}`", construct); break;
    case Kind::unknownProgram:
      how = fmt::format("reach a program named by `{}`, which can't be known before it runs", construct);
      break;
  }
  return fmt::format("This command can't be run for {}: {} would {}. {}, or change the command in Settings.", subject,
                     its, how, rename);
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

using detail::bareAt;
using detail::keyAt;
using detail::Placeholder;
using detail::quotedAt;
using detail::kKeys;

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

// A character no shell reads as anything but part of a word: a letter, a
// digit or a mark in any script, or one of . _ - + /.
bool isPlainCodePoint(UChar32 c, bool first) {
  if (c == '.' || c == '_' || c == '-' || c == '+' || c == '/') return true;
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const int8_t type = u_charType(c);
  if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK) return !first;
  return u_isalpha(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A value that needs quoting: empty, or holding any other character or a byte that isn't UTF-8.
bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(value.size()); i < n;) {
    const bool first = i == 0;
    UChar32 c;
    U8_NEXT(value.data(), i, n, c);
    if (!isPlainCodePoint(c, first)) return true;
  }
  return false;
}

// A relative value that does not begin with a letter, a digit, "." or "_"
// gets "./" before it: "-x", "+x" and "@x" would read as options or files of options.
std::string notAnOption(std::string value) {
  if (value.empty()) return value;
  UChar32 c;
  std::int32_t i = 0;
  U8_NEXT(value.data(), i, static_cast<std::int32_t>(value.size()), c);
  const bool safe = c == '.' || c == '_' || c == '/' ||
                    (c >= 0 && isPlainCodePoint(c, true) && c != '-' && c != '+');
  return safe ? value : "./" + value;
}

// Text that a shell reading it within double quotes turns back into exactly
// `text`: \ " $ ` escaped, and "!" in single quotes, out of reach of an
// interactive shell's history expansion.
std::string inDoubleQuotes(const std::string& text) {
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

// The same within single quotes: a single quote ends them, stands escaped and opens them again.
std::string inSingleQuotes(const std::string& text) {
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

// One placeholder the shell expands.
struct Found {
  std::size_t at = 0;      // in the scanned text
  std::size_t length = 0;  // bytes it takes there
  std::string key;
  bool filled = true;  // false: left as written (in a comment or a here-document of an inner shell)
};

bool takesArgument(std::string_view option) {
  return option == "-o" || option == "+o" || option == "-O" || option == "+O" || option == "--rcfile" ||
         option == "--init-file";
}

// Which shell, if any, reads the next word of a command as its command text:
// a shell word followed by options of which one holds "c" (-c, -lc, -ec).
// Followed word by word, so a long command costs no more than a short one.
struct ShellCommandWatch {
  std::string shell;    // the last word that was no option nor an option's argument, when a shell
  bool command = false;  // an option holding "c" followed it
  bool argument = false;  // the next word is an option's argument
  bool ended = false;     // "--" or "-" ended its options
  bool valid = false;

  void add(const detail::CommandWord& word, bool previousTakesArgument) {
    const std::string& w = word.text;
    const bool option = w == "-" || (w.size() >= 2 && (w[0] == '-' || w[0] == '+'));
    if (!option && !previousTakesArgument) {
      const std::string_view name = detail::programName(w);
      const bool loginShell = word.dynamic && detail::isShellVariable(w);
      valid = (!word.dynamic && (detail::isPosixShell(name) || detail::isOtherShell(name))) || loginShell;
      shell = loginShell ? w : std::string(name);
      command = argument = ended = false;
      return;
    }
    if (!valid) return;
    if (ended) {
      valid = false;
    } else if (argument) {
      argument = false;
    } else if (w == "--" || w == "-") {
      ended = true;
    } else if (!option) {
      valid = false;
    } else if (takesArgument(w)) {
      argument = true;
    } else if (!w.starts_with("--") && w[0] == '-' && w.find('c') != std::string::npos) {
      command = true;
    }
  }

  std::optional<std::string> taking() const {
    if (valid && command && !argument) return shell;
    return std::nullopt;
  }
};

// The words of the command being read in one unquoted frame.
struct Command {
  std::vector<detail::CommandWord> words;  // finished words
  // The word being read.
  detail::CommandWord word;
  std::size_t wordStart = 0;
  bool inWord = false;
  bool redirectNext = false;  // the next word is a redirection's target
  std::string redirection;    // that redirection's operator
  bool wordIsTarget = false;
  std::string wordRedirection;
  int wordScript = -1;  // the inner script the current word belongs to
  int evalScript = -1;  // after "eval": the inner script its words make
  int script = -1;      // the inner script of a shell's command text (sh -c), and its word
  std::size_t scriptWord = 0;
  // Placeholders inside the current word, where it feeds an inner script:
  // their place in the word and their index among the found ones.
  std::vector<std::pair<std::size_t, std::size_t>> wordMarks;
  ShellCommandWatch shellWatch;
  bool atName = true;  // every finished word so far comes before the command's name
};

struct Frame {
  Context context;
  int parens = 0;
  Command command;        // for unquoted frames
  std::string construct;  // for arithmetic: "$[…]" when it ends at "]"
};

// Text another shell reads (or the command of `...`, read again after its
// backslashes are taken away): its placeholders stand as one "x" each.
struct InnerScript {
  std::string shell;  // the shell that reads it ("eval" for eval, "`" for backquotes)
  bool posix = true;
  std::string text;
  std::size_t words = 0;
  std::map<std::size_t, std::size_t> marks;  // place in text → index among the found ones
};

// A here-document whose lines follow the current one.
struct HereDocument {
  std::string delimiter;
  bool tabs = false;  // <<-: leading tabs are taken off its lines
};

class Scanner {
 public:
  // markers: for text another shell reads, where its placeholders stand;
  // then nothing else in the text is a placeholder.
  Scanner(std::string_view text, const std::map<std::size_t, std::string>* markers, int depth)
      : t_(text), markers_(markers), depth_(depth) {}

  std::vector<Found> scan() {
    stack_.push_back(Frame{Context::plain, 0, {}, {}});
    while (i_ < t_.size()) step();
    while (!stack_.empty()) {
      finishFrame();
      stack_.pop_back();
    }
    for (InnerScript& script : scripts_) readInner(script);
    return std::move(found_);
  }

 private:
  Frame& top() { return stack_.back(); }

  // A script another shell reads, scanned as that shell will read it. A
  // shell of other quoting, or one too deep, is not followed: its
  // placeholders are filled where they stand.
  void readInner(InnerScript& script) {
    if (!script.posix || depth_ + 1 >= maxNestedShells) return;
    std::map<std::size_t, std::string> innerMarks;
    for (const auto& [at, index] : script.marks) innerMarks.emplace(at, found_[index].key);
    std::vector<Found> inner = Scanner(script.text, &innerMarks, depth_ + 1).scan();
    // A placeholder the inner shell never reads as one (a comment, a
    // here-document) is left as written.
    for (const auto& [at, index] : script.marks) found_[index].filled = false;
    for (const Found& f : inner) {
      auto mark = script.marks.find(f.at);
      if (mark != script.marks.end()) found_[mark->second].filled = f.filled;
    }
  }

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
    command.word = {};
    command.wordStart = i_;
    command.wordMarks.clear();
    command.wordIsTarget = command.redirectNext;
    command.wordRedirection = command.redirection;
    command.redirectNext = false;
    command.wordScript = -1;
    if (frame.context == Context::arithmetic || command.wordIsTarget) return;
    if (command.evalScript >= 0) {
      command.wordScript = command.evalScript;
    } else if (auto shell = command.shellWatch.taking()) {
      InnerScript script;
      script.shell = *shell;
      script.posix = detail::isPosixShell(*shell);
      scripts_.push_back(std::move(script));
      command.wordScript = static_cast<int>(scripts_.size() - 1);
      if (command.script < 0) {
        command.script = command.wordScript;
        command.scriptWord = command.words.size();
      }
    }
  }

  void append(std::string_view text) {
    beginWord();
    stack_[wordFrame()].command.word.text.append(text);
  }

  // The word being read holds something of the shell's own whose value is not known here.
  void markDynamic() {
    beginWord();
    stack_[wordFrame()].command.word.dynamic = true;
  }

  // A found value stands in the word being read.
  void hold() {
    beginWord();
    stack_[wordFrame()].command.word.value = true;
  }

  void endWord(Frame& frame) {
    Command& command = frame.command;
    if (!command.inWord) return;
    command.inWord = false;
    // As written, as far as an assignment's "NAME=" or "NAME+=" could reach:
    // a word holding deep substitutions is not copied whole at every level.
    std::string_view raw = t_.substr(command.wordStart, i_ - command.wordStart);
    std::size_t name = 0;
    while (name < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[name])) || raw[name] == '_')) ++name;
    command.word.raw = std::string(raw.substr(0, name + 2));
    if (command.wordIsTarget) {
      if (command.wordRedirection == "<<" || command.wordRedirection == "<<-")
        hereDocuments_.push_back(HereDocument{command.word.text, command.wordRedirection == "<<-"});
      return;
    }
    if (command.wordScript >= 0) {
      InnerScript& script = scripts_[static_cast<std::size_t>(command.wordScript)];
      if (script.words++ > 0) script.text += ' ';  // eval joins its words with one space
      const std::size_t base = script.text.size();
      script.text += command.word.text;
      for (const auto& [at, index] : command.wordMarks) script.marks.emplace(base + at, index);
    }
    const bool named = command.atName;
    command.shellWatch.add(command.word, !command.words.empty() && takesArgument(command.words.back().text));
    command.atName = named && detail::atCommandName({command.word});
    if (command.word.text == "eval" && !command.word.dynamic && !command.word.value && command.evalScript < 0 &&
        command.wordScript < 0 && named) {
      scripts_.push_back(InnerScript{"eval", true, {}, 0, {}});
      command.evalScript = static_cast<int>(scripts_.size() - 1);
    }
    command.words.push_back(std::move(command.word));
    command.word = {};
  }

  // The end of a simple command.
  void endCommand(Frame& frame) {
    endWord(frame);
    frame.command = Command{};
  }

  // Closing a frame ends the command being read inside it.
  void finishFrame() {
    if (unquoted(top().context)) endCommand(top());
  }

  void push(Context context, std::string construct = {}) {
    if (context == Context::substitution || context == Context::arithmetic) {
      append("x");  // its output is part of the word around it
      markDynamic();
    } else {
      beginWord();
    }
    stack_.push_back(Frame{context, 0, {}, std::move(construct)});
  }

  void pop() {
    finishFrame();
    stack_.pop_back();
  }

  void place(std::string_view key, std::size_t length) {
    Found found;
    found.at = i_;
    found.length = length;
    found.key = std::string(key);
    beginWord();
    i_ += length;
    Command& command = stack_[wordFrame()].command;
    if (command.wordScript >= 0) command.wordMarks.emplace_back(command.word.text.size(), found_.size());
    command.word.text += 'x';
    found_.push_back(std::move(found));
    hold();
  }

  void skipTo(std::size_t end) { i_ = std::min(end, t_.size()); }

  // `...`: its command is the text up to the next backquote no backslash
  // escapes, with the backslashes before \ ` $ (and " in double quotes)
  // taken away; that text is read as a script of its own.
  void backquotes(bool inQuotes) {
    const std::size_t open = i_;
    append("x");  // its output is part of the word around it
    markDynamic();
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
        Found found;
        found.at = j;
        found.length = p->length;
        found.key = std::string(p->key);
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
          push(Context::arithmetic, "$((…))");
          i_ += 3;
        } else if (t_.substr(i_, 2) == "$[") {
          push(Context::arithmetic, "$[…]");
          i_ += 2;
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
    std::size_t n = variableAt(t_, i_);
    if (markers_ && n > 0) {
      // A placeholder ends a variable's name before it: the value is written
      // with braces round that name ($x$name stays two).
      if (auto mark = markers_->upper_bound(i_); mark != markers_->end() && mark->first < i_ + n && t_[i_ + 1] != '{')
        n = mark->first - i_;
    }
    if (n > 1) {
      // The shell's own expansion, kept as written: its value is not known
      // here, and "$SHELL" names a shell that is not known either.
      const std::string_view expansion = t_.substr(i_, n);
      const std::string_view name = variableName(expansion);
      append(expansion);
      if (name != "HOME") markDynamic();
      skipTo(i_ + n);
      return;
    }
    append("$");
    ++i_;
  }

  // The variable an expansion reads: "x" of $x, ${x}, ${x:-y} and ${#x}.
  static std::string_view variableName(std::string_view expansion) {
    std::string_view rest = expansion.substr(1);
    if (rest.starts_with("{")) {
      rest.remove_prefix(1);
      if (rest.starts_with("#") && rest.size() > 1 && rest[1] != '}') rest.remove_prefix(1);
      if (rest.starts_with("!")) rest.remove_prefix(1);
    }
    if (!rest.empty() && std::string_view("@*#?-$!0123456789").find(rest[0]) != std::string_view::npos)
      return rest.substr(0, 1);
    std::size_t n = 0;
    while (n < rest.size() && (rest[n] == '_' || std::isalnum(static_cast<unsigned char>(rest[n])))) ++n;
    return rest.substr(0, n);
  }

  // The lines of the here-documents opened on the line just ended: left as
  // written, up to each one's delimiter line.
  void skipHereDocuments() {
    for (const HereDocument& document : hereDocuments_) {
      while (i_ < t_.size()) {
        std::size_t end = t_.find('\n', i_);
        std::string_view line = t_.substr(i_, end == std::string_view::npos ? std::string_view::npos : end - i_);
        skipTo(end == std::string_view::npos ? t_.size() : end + 1);
        if (document.tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == document.delimiter) break;
      }
    }
    hereDocuments_.clear();
  }

  void stepUnquoted(char c, Context context) {
    Frame& frame = top();
    const bool arithmetic = context == Context::arithmetic;
    const bool bracket = arithmetic && frame.construct == "$[…]";
    if (c == '\\') {
      if (t_.substr(i_ + 1, 1) != "\n") append(t_.substr(i_ + 1, 1));
      skipTo(i_ + 2);
    } else if (bracket && c == ']' && frame.parens == 0) {
      pop();
      ++i_;
    } else if (arithmetic && !bracket && t_.substr(i_, 2) == "))" && frame.parens == 0) {
      pop();
      i_ += 2;
    } else if (arithmetic && (c == '(' || c == ')')) {
      frame.parens += c == '(' ? 1 : -1;
      ++i_;
    } else if (arithmetic && (c == '\'' || c == '"')) {
      // Arithmetic takes no quotes of its own; one here only ends it wrongly.
      ++i_;
    } else if (!arithmetic && t_.substr(i_, 3) == "<<<") {
      redirect(frame, "<<<", 3);
    } else if (!arithmetic && t_.substr(i_, 3) == "<<-") {
      redirect(frame, "<<-", 3);
    } else if (!arithmetic && t_.substr(i_, 2) == "<<") {
      redirect(frame, "<<", 2);
    } else if (c == '\n' && !arithmetic) {
      endCommand(frame);
      ++i_;
      if (!hereDocuments_.empty()) skipHereDocuments();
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
      push(Context::arithmetic, "$((…))");
      i_ += 3;
    } else if (t_.substr(i_, 2) == "$[") {
      push(Context::arithmetic, "$[…]");
      i_ += 2;
    } else if (t_.substr(i_, 2) == "$(") {
      push(Context::substitution);
      i_ += 2;
    } else if (c == '$') {
      dollar();
    } else if (!arithmetic && t_.substr(i_, 2) == "((" && !frame.command.inWord && frame.command.words.empty()) {
      push(Context::arithmetic, "((…))");
      i_ += 2;
    } else if (!arithmetic && (t_.substr(i_, 2) == "<(" || t_.substr(i_, 2) == ">(")) {
      // Process substitution: its output or input is a file another program reads.
      endWord(frame);
      push(Context::substitution, std::string(t_.substr(i_, 1)) + "(…)");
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
      if (command.inWord && !command.word.text.empty() && command.wordMarks.empty() && !command.word.value &&
          command.word.text.find_first_not_of("0123456789") == std::string::npos) {
        command.inWord = false;
        command.word = {};
      }
      const std::size_t start = i_;
      // The whole operator: >>, >&, <&, <>, >|, &>, &>>.
      ++i_;
      while (i_ < t_.size() && (t_[i_] == '>' || t_[i_] == '&' || t_[i_] == '|') &&
             !(t_[i_] == '&' && t_.substr(i_, 2) == "&&")) {
        ++i_;
      }
      const std::size_t end = i_;
      i_ = start;
      redirect(frame, t_.substr(start, end - start), end - start);
    } else if (!arithmetic && c == '|') {
      endCommand(frame);
      i_ += t_.substr(i_, 2) == "||" || t_.substr(i_, 2) == "|&" ? 2 : 1;
    } else if (!arithmetic && (c == ';' || c == '&')) {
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

  void redirect(Frame& frame, std::string_view op, std::size_t length) {
    endWord(frame);
    frame.command.redirectNext = true;
    frame.command.redirection = std::string(op);
    i_ += length;
  }

  std::string_view t_;
  const std::map<std::size_t, std::string>* markers_;
  int depth_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::vector<Found> found_;
  std::vector<InnerScript> scripts_;
  std::vector<HereDocument> hereDocuments_;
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
  values.file = notAnOption(std::string(last));
  values.name = notAnOption(std::string(nameWithoutExtension(last)));
  values.dir = notAnOption(std::string(LanguageCatalog::deletingLastPathComponent(path)));
  values.path = notAnOption(std::string(path));
  values.out = notAnOption(outputPath(outputFolder, path));

  // The working folder is the file's folder: the command can always reach its name.
  std::vector<Found> found = Scanner(commandTemplate, nullptr, 0).scan();
  // The values that need quoting among those the command can reach: the
  // folder's always, as the folder the command runs in.
  std::vector<std::string> quoted;
  for (std::string_view key : kKeys) {
    const bool used = key == "dir" || std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.key == key; });
    if (used && needsQuoting(*values[key])) quoted.emplace_back(key);
  }

  std::string out;
  out.reserve(commandTemplate.size() + 64);
  std::size_t at = 0;
  // Copies the template up to a placeholder, braces round a variable's name
  // just before it ($x$name would read as $xname), then the value.
  auto fill = [&](std::size_t place, std::size_t length, const std::string& text) {
    std::size_t name = place;
    while (name > at && (std::isalnum(static_cast<unsigned char>(commandTemplate[name - 1])) ||
                         commandTemplate[name - 1] == '_')) {
      --name;
    }
    const bool variable = name < place && name > at && commandTemplate[name - 1] == '$' &&
                          !std::isdigit(static_cast<unsigned char>(commandTemplate[name]));
    const bool lengthens = !text.empty() && std::string_view("./-+'\"").find(text.front()) == std::string_view::npos;
    if (variable && lengthens) {
      out.append(commandTemplate.substr(at, name - at));
      out += '{';
      out.append(commandTemplate.substr(name, place - name));
      out += '}';
    } else {
      out.append(commandTemplate.substr(at, place - at));
    }
    out += text;
    at = place + length;
  };

  if (quoted.empty()) {
    // Letters, digits, marks and . _ - + / need no quoting in any shell: each is written as it is.
    for (const Found& f : found) {
      if (f.filled) fill(f.at, f.length, *values[f.key]);
    }
    out.append(commandTemplate.substr(at));
    return out;
  }

  // Other values only in a plain template, quoted as they stand.
  auto plain = detail::readPlainTemplate(commandTemplate, quoted);
  if (!plain) {
    const std::string& key = plain.error().key.empty() ? quoted.front() : plain.error().key;
    return tl::unexpected(RunTemplateError{plain.error().kind, key, plain.error().construct});
  }
  for (const detail::PlainPlace& place : *plain) {
    const std::string& value = *values[place.key];
    std::string text = value;
    if (std::find(quoted.begin(), quoted.end(), place.key) != quoted.end()) {
      switch (place.quoting) {
        case detail::Quoting::bare: text = ShellQuote::quote(value); break;
        case detail::Quoting::dquote: text = inDoubleQuotes(value); break;
        case detail::Quoting::single: text = inSingleQuotes(value); break;
      }
    }
    fill(place.at, place.length, text);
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
