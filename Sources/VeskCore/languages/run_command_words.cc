#include "VeskCore/languages/run_command_words.h"

#include <algorithm>
#include <initializer_list>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::RunCommands::detail {

namespace {

using Kind = RunTemplateError::Kind;
using Names = std::vector<std::string_view>;

template <class Set>
bool among(std::string_view word, const Set& set) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}
bool among(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

constexpr std::string_view kPosixShells[] = {"sh",   "bash", "dash", "zsh", "ksh",  "ksh93", "mksh",
                                "pdksh", "oksh", "lksh", "ash", "yash", "posh",  "bosh"};
constexpr std::string_view kOtherShells[] = {"fish", "csh", "tcsh", "nu", "pwsh", "powershell", "xonsh", "elvish", "rc", "es"};

// Words that open or join commands; the command's name comes after them.
constexpr std::string_view kReserved[] = {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"};

// Builtins whose words are plain arguments (checked further below where an
// option makes a word a variable's name or arithmetic).
constexpr std::string_view kPlainBuiltins[] = {"cd",    "echo", "printf", "pwd",    "pushd", "popd",  "true",   "false",
                                  ":",     "exit", "return", "shift",  "source", ".",    "test",   "[",
                                  "set",   "export", "umask", "ulimit", "kill",  "jobs", "times",  "type",
                                  "dirs",  "break", "continue", "eval", "case",  "esac", "in"};
// Builtins and keywords that read a word as code, arithmetic or a variable's
// name (whose subscript is arithmetic): no value that needs quoting goes there.
constexpr std::string_view kCodeBuiltins[] = {"alias",   "unalias",  "trap",     "declare", "typeset",  "local",  "integer",
                                 "float",   "readonly", "read",     "mapfile", "readarray", "unset", "getopts",
                                 "compgen", "complete", "compopt",  "fc",      "enable",   "bind",   "select",
                                 "coproc",  "function", "caller",   "history", "shopt",    "print",  "vared",
                                 "zle",     "autoload", "emulate",  "sched",   "repeat",   "functions",
                                 "zmodload", "bindkey", "wait",     "hash",    "fg",       "bg",     "disown"};
constexpr std::string_view kArithmeticBuiltins[] = {"let", "[["};
// Operators of test and [ whose operands some shells read as arithmetic or as a variable's name.
constexpr std::string_view kArithmeticTests[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-v", "-R"};

// A program that starts another one with the rest of its words.
struct Wrapper {
  std::string_view name;
  Names arguments = {};  // options that take the next word
  Names shellOptions = {};  // long options, or exact short ones, that hand the rest to a shell
  std::string_view shellLetters = {};  // short option letters that do so, also within a cluster
  Names stops = {};  // options after which it starts nothing (command -v)
  int operands = 0;  // words before the program it starts (timeout's duration, flock's lock)
  bool assignments = false;  // NAME=value words before the program (env)
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = {
      {"exec", {"-a"}},
      {"command", {}, {}, {}, {"-v", "-V"}},
      {"builtin"},
      {"time", {"-f", "-o", "--format", "--output"}},
      {"nohup"},
      {"setsid"},
      {"noglob"},
      {"nocorrect"},
      {"busybox"},
      {"stdbuf", {"-i", "-o", "-e"}},
      {"nice", {"-n"}},
      {"ionice", {"-c", "-n", "-p", "-P", "-u"}},
      {"chrt", {}, {}, {}, {}, 1},
      {"taskset", {}, {}, {}, {}, 1},
      {"timeout", {"-s", "-k"}, {}, {}, {}, 1},
      {"env", {"-u", "-C", "--unset", "--chdir"}, {"--split-string"}, "S", {}, 0, true},
      {"sudo", {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "--user", "--group", "--chdir",
                "--prompt", "--host", "--role", "--type", "--close-from", "--command-timeout", "--other-user"},
       {"--shell", "--login"}, "si"},
      {"doas", {"-u", "-C"}, {}, "s"},
      {"flock", {"-w", "-E", "--timeout", "--wait", "--conflict-exit-code"}, {"--command"}, "c", {}, 1},
  };
  return table;
}

// A program that reads some of its words, or its input, as code.
struct Interpreter {
  std::string_view name;  // a trailing "*" takes any version after it (python3.12)
  Names code = {};        // options whose argument (or the rest of the option) is code
  std::string_view codeLetters = {};  // short code options within a cluster (perl -ne)
  Names arguments = {};   // options that take the next word
  Names files = {};       // options that name the program's file (awk -f)
  bool programOperand = false;  // the first operand is the program (awk, sed)
  bool readsInput = false;      // without an operand (or with "-") its input is the program
};

const std::vector<Interpreter>& interpreters() {
  static const std::vector<Interpreter> table = {
      {"python*", {"-c"}, "c", {"-m", "-W", "-X", "-Q"}, {}, false, true},
      {"pypy*", {"-c"}, "c", {"-m", "-W", "-X"}, {}, false, true},
      {"perl", {"-e", "-E"}, "eE", {"-I", "-M", "-m", "-x"}, {}, false, true},
      {"ruby", {"-e"}, "e", {"-I", "-r", "-C", "-E"}, {}, false, true},
      {"node", {"-e", "--eval", "-p", "--print"}, "ep", {"-r", "--require", "--import", "--loader"}, {}, false,
       true},
      {"nodejs", {"-e", "--eval", "-p", "--print"}, "ep", {"-r", "--require"}, {}, false, true},
      {"bun", {"-e", "--eval", "-p", "--print"}, {}, {}, {}, false, false},
      {"deno", {"eval", "-e", "--eval"}, {}, {}, {}, false, false},
      {"php", {"-r", "-B", "-R", "-E"}, {}, {"-c", "-d", "-z"}, {}, false, true},
      {"lua*", {"-e"}, {}, {"-l"}, {}, false, true},
      {"luajit", {"-e"}, {}, {"-l"}, {}, false, true},
      {"Rscript", {"-e", "--expr"}, {}, {}, {}, false, false},
      {"R", {"-e"}, {}, {}, {}, false, true},
      {"julia", {"-e", "-E", "--eval", "--print"}, {}, {}, {}, false, true},
      {"osascript", {"-e"}, {}, {}, {}, false, true},
      {"expect", {"-c"}, {}, {}, {}, false, true},
      {"tclsh*", {}, {}, {}, {}, false, true},
      {"guile", {"-c", "-e"}, {}, {}, {}, false, true},
      {"racket", {"-e", "--eval"}, {}, {}, {}, false, true},
      {"sbcl", {"--eval"}, {}, {}, {}, false, true},
      {"ghc", {"-e"}, {}, {}, {}, false, false},
      {"ghci", {"-e"}, {}, {}, {}, false, true},
      {"runghc", {"--ghc-arg"}, {}, {}, {}, false, false},
      {"erl", {"-eval", "-s", "-run"}, {}, {}, {}, false, true},
      {"elixir", {"-e", "--eval"}, {}, {}, {}, false, false},
      {"scala", {"-e"}, {}, {}, {}, false, true},
      {"groovy", {"-e"}, {}, {}, {}, false, false},
      {"swift", {"-e"}, {}, {}, {}, false, true},
      {"vim", {"-c", "--cmd", "-S"}, {}, {}, {}, false, false},
      {"nvim", {"-c", "--cmd", "-S"}, {}, {}, {}, false, false},
      {"vi", {"-c", "--cmd"}, {}, {}, {}, false, false},
      {"ex", {"-c", "--cmd"}, {}, {}, {}, false, true},
      {"emacs", {"--eval", "-eval", "--execute"}, {}, {}, {}, false, false},
      {"gdb", {"-ex", "-iex", "--eval-command", "-eval-command", "--init-eval-command"}, {}, {}, {}, false, true},
      {"awk", {"-e", "--source"}, {}, {"-v", "-F"}, {"-f", "--file"}, true, false},
      {"gawk", {"-e", "--source"}, {}, {"-v", "-F"}, {"-f", "--file"}, true, false},
      {"mawk", {}, {}, {"-v", "-F"}, {"-f"}, true, false},
      {"nawk", {}, {}, {"-v", "-F"}, {"-f"}, true, false},
      {"sed", {"-e", "--expression"}, {}, {"-l"}, {"-f", "--file"}, true, false},
      {"gsed", {"-e", "--expression"}, {}, {"-l"}, {"-f", "--file"}, true, false},
      {"sqlite3", {"-cmd"}, {}, {}, {}, false, true},
      {"psql", {"-c", "--command"}, {}, {}, {}, false, true},
      {"mysql", {"-e", "--execute"}, {}, {}, {}, false, true},
      {"ed", {}, {}, {}, {}, false, true},
      {"dc", {"-e", "--expression"}, {}, {}, {}, false, true},
  };
  return table;
}

// Programs that hand their words to a shell (on this machine or another).
constexpr std::string_view kShellTakers[] = {"ssh",    "slogin", "rsh",  "watch", "su",   "runuser", "sg",   "tmux",
                                "screen", "xargs",  "parallel", "at", "batch", "xterm", "pkexec", "dtach"};
// Options of find that hand found names to another program.
constexpr std::string_view kFindRuns[] = {"-exec", "-execdir", "-ok", "-okdir"};
// Options of make that take the next word (every other word is a target or a NAME=value the makefile expands).
constexpr std::string_view kMakeArguments[] = {"-f", "-C", "-I", "-o", "-W", "-j", "-l", "--file", "--makefile", "--directory",
                                  "--include-dir", "--old-file", "--assume-old", "--what-if", "--new-file",
                                  "--assume-new"};

bool isShortCluster(std::string_view t) { return t.size() >= 2 && t[0] == '-' && t[1] != '-'; }

const Interpreter* interpreter(std::string_view name) {
  for (const Interpreter& entry : interpreters()) {
    if (entry.name.ends_with('*')) {
      std::string_view stem = entry.name.substr(0, entry.name.size() - 1);
      if (name.starts_with(stem) &&
          name.find_first_not_of("0123456789.", stem.size()) == std::string_view::npos) {
        return &entry;
      }
    } else if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

const Wrapper* wrapper(std::string_view name) {
  for (const Wrapper& entry : wrappers())
    if (name == entry.name) return &entry;
  return nullptr;
}

bool shellTakesArgument(std::string_view option) {
  return option == "-o" || option == "+o" || option == "-O" || option == "+O" || option == "--rcfile" ||
         option == "--init-file";
}

// An option written "--long=value" or "-xvalue" for an option in `set`.
template <class Set>
bool attachedTo(std::string_view word, const Set& set) {
  for (std::string_view option : set) {
    if (option.starts_with("--") ? word.starts_with(std::string(option) + "=")
                                 : (word.size() > option.size() && word.starts_with(option) && option.size() == 2)) {
      return true;
    }
  }
  return false;
}

class Judge {
 public:
  Judge(const std::vector<CommandWord>& words, std::optional<std::size_t> scriptWord)
      : w_(words), scriptWord_(scriptWord) {
    v_.words.resize(words.size());
  }

  CommandVerdict run() {
    std::size_t at = prefix();
    if (at >= w_.size()) return std::move(v_);
    const std::string& first = w_[at].text;
    if (!w_[at].dynamic && !w_[at].value && first == "for") {
      // for NAME in WORDS: the words are plain, and NAME carries them.
      if (at + 2 < w_.size() && w_[at + 2].text == "in") {
        for (std::size_t k = at + 3; k < w_.size(); ++k) v_.sets.emplace_back(w_[at + 1].text, k);
      }
      return std::move(v_);
    }
    program(at);
    return std::move(v_);
  }

 private:
  void refuse(std::size_t k, Kind kind, std::string construct) {
    if (k < v_.words.size() && !v_.words[k]) v_.words[k] = Refusal{kind, std::move(construct)};
  }

  void refuseFrom(std::size_t from, Kind kind, const std::string& construct) {
    for (std::size_t k = from; k < w_.size(); ++k) refuse(k, kind, construct);
  }

  void refuseInput(Kind kind, std::string construct) {
    if (!v_.input) v_.input = Refusal{kind, std::move(construct)};
  }

  // Reserved words and assignments before the command's name.
  std::size_t prefix() {
    std::size_t k = 0;
    while (k < w_.size()) {
      const CommandWord& word = w_[k];
      if (!word.dynamic && !word.value && among(word.text, kReserved)) {
        ++k;
        continue;
      }
      if (auto name = assignedName(word.raw)) {
        v_.sets.emplace_back(std::string(*name), k);
        ++k;
        continue;
      }
      if (isArrayAssignment(word.raw)) {
        // The subscript is arithmetic.
        if (word.value) refuse(k, Kind::arithmetic, "name[…]=");
        ++k;
        continue;
      }
      break;
    }
    return k;
  }

  static bool isArrayAssignment(std::string_view raw) {
    std::size_t i = 0;
    while (i < raw.size() && (raw[i] == '_' || std::isalnum(static_cast<unsigned char>(raw[i])))) ++i;
    if (i == 0 || std::isdigit(static_cast<unsigned char>(raw[0])) || i >= raw.size() || raw[i] != '[') return false;
    return raw.find("]=", i) != std::string_view::npos || raw.find("]+=", i) != std::string_view::npos;
  }

  void program(std::size_t at) {
    while (at < w_.size()) {
      const CommandWord& word = w_[at];
      if (word.value && !word.dynamic) return;  // the program is the value itself: its words are arguments
      if (isShellVariable(word.raw)) return shell(at, "$SHELL", false);
      if (word.dynamic) {
        refuseFrom(at, Kind::unknownProgram, word.raw);
        refuseInput(Kind::unknownProgram, word.raw);
        return;
      }
      const std::string_view name = programName(word.text);
      if (const Wrapper* entry = wrapper(name)) {
        auto next = wrapped(at, *entry);
        if (!next) return;
        at = *next;
        continue;
      }
      if (among(name, kPosixShells)) return shell(at, std::string(name), true);
      if (among(name, kOtherShells)) return shell(at, std::string(name), false);
      if (among(name, kPlainBuiltins)) return plainBuiltin(at, name);
      if (among(name, kArithmeticBuiltins)) return refuseFrom(at + 1, Kind::arithmetic, std::string(name));
      if (among(name, kCodeBuiltins)) {
        if (among(name, {"declare", "typeset", "local", "readonly", "integer"})) declaresIntegers(at, name);
        // read, mapfile: what they read goes into variables no one follows.
        refuseInput(Kind::throughShell, std::string(name));
        return refuseFrom(at + 1, Kind::throughShell, std::string(name));
      }
      if (among(name, kShellTakers)) {
        refuseFrom(at + 1, Kind::throughShell, std::string(name));
        refuseInput(Kind::throughShell, std::string(name));
        return;
      }
      if (name == "find") return find(at);
      if (name == "make" || name == "gmake" || name == "bmake") return make(at, name);
      if (name == "script") return script(at);
      if (const Interpreter* entry = interpreter(name)) return interpreted(at, name, *entry);
      return;  // a program that takes its words as words
    }
  }

  // The word after a wrapper's own options and operands; nothing when it starts no program.
  std::optional<std::size_t> wrapped(std::size_t at, const Wrapper& entry) {
    std::size_t j = at + 1;
    while (j < w_.size()) {
      const std::string& t = w_[j].text;
      if (t == "--") {
        ++j;
        break;
      }
      if (entry.assignments && assignedName(w_[j].raw)) {
        ++j;
        continue;
      }
      if (t.size() < 2 || t[0] != '-') break;
      const bool handsToShell =
          among(t, entry.shellOptions) || attachedTo(t, entry.shellOptions) ||
          (isShortCluster(t) && !among(t, entry.arguments) &&
           t.find_first_of(entry.shellLetters.empty() ? std::string_view("\x01") : entry.shellLetters, 1) !=
               std::string::npos);
      if (handsToShell) return handedToShell(at, entry, t);
      if (among(t, entry.stops)) return std::nullopt;
      j += among(t, entry.arguments) ? 2 : 1;
    }
    j += static_cast<std::size_t>(entry.operands);
    if (j >= w_.size()) return std::nullopt;
    // flock LOCK -c COMMAND: the option comes after the lock.
    if (entry.operands > 0 && (among(w_[j].text, entry.shellOptions) ||
                               (!entry.shellLetters.empty() && w_[j].text == "-" + std::string(entry.shellLetters)))) {
      return handedToShell(at, entry, w_[j].text);
    }
    return j;
  }

  std::optional<std::size_t> handedToShell(std::size_t at, const Wrapper& entry, const std::string& option) {
    const std::string construct = std::string(entry.name) + " " + option;
    refuseFrom(at + 1, Kind::throughShell, construct);
    refuseInput(Kind::throughShell, construct);
    return std::nullopt;
  }

  void shell(std::size_t at, const std::string& name, bool posix) {
    bool command = false;
    bool input = false;
    std::size_t j = at + 1;
    for (; j < w_.size(); ++j) {
      const std::string& t = w_[j].text;
      if (t == "--" || t == "-") {
        ++j;
        break;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (shellTakesArgument(t)) {
        ++j;
        continue;
      }
      if (t.starts_with("--")) continue;
      if (t[0] == '-' && t.find('c') != std::string::npos) command = true;
      if (t[0] == '-' && t.find('s') != std::string::npos) input = true;
    }
    if (command) {
      std::size_t script = scriptWord_ && *scriptWord_ > at ? *scriptWord_ : j;
      if (posix) {
        v_.scriptArgumentsFrom = script + 1;
      } else {
        refuseFrom(script, Kind::unknownShell, name);
      }
      return;
    }
    if (input || j >= w_.size()) {
      // The script comes from its input; any words are its arguments.
      refuseInput(Kind::throughShell, name);
      refuseFrom(j, Kind::throughShell, name);
    }
  }

  void plainBuiltin(std::size_t at, std::string_view name) {
    const std::size_t n = w_.size();
    if (name == "printf" && at + 2 < n && w_[at + 1].text == "-v") {
      refuse(at + 2, Kind::arithmetic, "printf -v");
    } else if (name == "test" || name == "[") {
      for (std::size_t k = at + 1; k < n; ++k) {
        if (among(w_[k].text, kArithmeticTests)) return refuseFrom(at + 1, Kind::arithmetic, std::string(name) + " " + w_[k].text);
      }
    } else if (name == "set") {
      v_.positionalsFrom = at + 1;
    } else if (name == "export") {
      for (std::size_t k = at + 1; k < n; ++k) {
        if (auto assigned = assignedName(w_[k].raw)) {
          v_.sets.emplace_back(std::string(*assigned), k);
        } else if (w_[k].value) {
          refuse(k, Kind::throughShell, "export");  // a variable named by the value
        }
      }
      declaresIntegers(at, name);
    } else if (name == "source" || name == ".") {
      if (at + 1 < n && among(w_[at + 1].text, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-"}))
        refuseInput(Kind::throughShell, std::string(name));
    }
  }

  void declaresIntegers(std::size_t at, std::string_view name) {
    if (name == "integer") v_.declaresIntegers = true;
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      const std::string& t = w_[k].text;
      if (isShortCluster(t) && t.find('i') != std::string::npos) v_.declaresIntegers = true;
    }
  }

  void find(std::size_t at) {
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      if (among(w_[k].text, kFindRuns)) {
        // A name it finds (or is given) reaches the program as that program takes it.
        refuseFrom(at + 1, Kind::throughShell, "find " + w_[k].text);
        return;
      }
    }
  }

  void make(std::size_t at, std::string_view name) {
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      const std::string& t = w_[k].text;
      if (among(t, kMakeArguments)) {
        ++k;
      } else if (t.starts_with("--eval")) {
        refuse(k, Kind::readAsCode, std::string(name) + " --eval");
      } else if (!t.starts_with("-")) {
        refuse(k, Kind::readAsCode, std::string(name));  // a target, or NAME=value that the makefile expands
      }
    }
  }

  // script -c COMMAND (also within a cluster, script -qc): the command goes to a shell.
  void script(std::size_t at) {
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      const std::string& t = w_[k].text;
      std::size_t letter = isShortCluster(t) ? t.find('c', 1) : std::string::npos;
      if (t == "--command" || (letter != std::string::npos && letter + 1 == t.size())) {
        refuse(k + 1, Kind::throughShell, "script -c");
      } else if (t.starts_with("--command=") || letter != std::string::npos) {
        refuse(k, Kind::throughShell, "script -c");
      }
    }
  }

  void interpreted(std::size_t at, std::string_view name, const Interpreter& entry) {
    bool code = false;
    bool file = false;
    std::size_t j = at + 1;
    for (; j < w_.size(); ++j) {
      const std::string& t = w_[j].text;
      if (t == "--") {
        ++j;
        break;
      }
      if (among(t, entry.code)) {
        // deno eval: the subcommand's words are code.
        refuse(j + 1, Kind::readAsCode, std::string(name) + " " + t);
        code = true;
        ++j;
        continue;
      }
      if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
      if (t[0] == '+' && (name == "vim" || name == "nvim" || name == "vi" || name == "ex")) {
        refuse(j, Kind::readAsCode, std::string(name) + " +");
        continue;
      }
      if (attachedTo(t, entry.code)) {
        refuse(j, Kind::readAsCode, std::string(name) + " " + t.substr(0, t.find('=') != std::string::npos && t.starts_with("--") ? t.find('=') : 2));
        code = true;
        continue;
      }
      if (among(t, entry.files) || attachedTo(t, entry.files)) {
        file = true;
        if (among(t, entry.files)) ++j;
        continue;
      }
      if (among(t, entry.arguments)) {
        ++j;
        continue;
      }
      if (isShortCluster(t) && !entry.codeLetters.empty()) {
        std::size_t letter = t.find_first_of(entry.codeLetters, 1);
        if (letter != std::string::npos) {
          const std::string construct = std::string(name) + " -" + t[letter];
          // The code is the rest of the cluster, or the next word.
          if (letter + 1 < t.size()) {
            refuse(j, Kind::readAsCode, construct);
          } else {
            refuse(j + 1, Kind::readAsCode, construct);
            ++j;
          }
          code = true;
          continue;
        }
      }
    }
    if (entry.programOperand && !code && !file && j < w_.size()) {
      refuse(j, Kind::readAsCode, std::string(name));
      ++j;
    }
    if (entry.readsInput && !code && (j >= w_.size() || w_[j].text == "-"))
      refuseInput(Kind::readAsCode, std::string(name));
  }

  const std::vector<CommandWord>& w_;
  std::optional<std::size_t> scriptWord_;
  CommandVerdict v_;
};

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

}  // namespace

// The key at `at`, when one of the five starts there.
std::string_view keyAt(std::string_view text, std::size_t at) {
  for (std::string_view key : kKeys)
    if (text.substr(at, key.size()) == key) return key;
  return {};
}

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


bool isPosixShell(std::string_view name) { return among(name, kPosixShells); }
bool isOtherShell(std::string_view name) { return among(name, kOtherShells); }
bool isShellVariable(std::string_view word) { return word == "$SHELL" || word == "${SHELL}"; }

std::string_view programName(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::optional<std::string_view> assignedName(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && (word[i] == '_' || std::isalnum(static_cast<unsigned char>(word[i])))) ++i;
  if (i == 0 || std::isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;
  if (word.substr(i, 1) == "=" || word.substr(i, 2) == "+=") return word.substr(0, i);
  return std::nullopt;
}

bool atCommandName(const std::vector<CommandWord>& before) {
  for (const CommandWord& word : before) {
    if (word.dynamic || word.value) return false;
    if (assignedName(word.raw) || among(word.text, kReserved) || word.text == "builtin" || word.text == "command")
      continue;
    return false;
  }
  return true;
}

CommandVerdict judge(const std::vector<CommandWord>& words, std::optional<std::size_t> scriptWord) {
  return Judge(words, scriptWord).run();
}

}  // namespace vesk::RunCommands::detail
