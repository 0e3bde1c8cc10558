#include "VeskCore/languages/run_command_plain.h"

#include <algorithm>
#include <map>
#include <optional>

#include "VeskCore/languages/run_command_words.h"

namespace vesk::RunCommands::detail {

namespace {

using Kind = RunTemplateError::Kind;
constexpr std::size_t kNone = std::string::npos;

// In a word's text: a value that needs quoting (or a shell variable that may
// carry one), and a value that needs none.
constexpr char kQuoted = '\x01';
constexpr char kBare = '\x02';

// Shell variables of the person's own that no name reaches: left unquoted,
// they are plain text.
constexpr std::string_view kOwnVariables[] = {"HOME", "USER", "LOGNAME", "TMPDIR"};

bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// One word of a simple command.
struct Word {
  std::string text;          // quotes taken away; each value or shell variable as one marker
  std::size_t quoted = kNone;  // where the first value that needs quoting stands in text
  std::string key;           // its placeholder ("" for a shell variable)
  bool placeholder = false;  // holds any placeholder
  std::string valueKeys;     // the keys of the placeholders in it, joined
};

// How a program reads its words.
enum class Operands {
  files,       // every operand may be a file's name
  script,      // the first operand is the file run; every word after it is that file's argument
  none,        // no operand may hold a name (make's targets)
  firstText,   // the first operand holds no name (printf's format, chmod's mode)
  wrapper,     // after its options (and `fixed` operands) the rest is a command of its own
  test,        // test, [ and [[: operands are strings, but some operators read them as numbers or names
};

// An option as the table writes it: "-x" a flag, "-x=" one taking a file (a
// name may stand there), "-x:" one taking text (no name), "-x!" one taking
// code (no name there or in any word after it), "-x?" text only in the same
// word (perl -i.bak), "-x*" every option beginning so (no name in it).
enum class Takes { nothing, file, text, code, attachedText, prefix };

struct Option {
  std::string name;
  Takes takes = Takes::nothing;
};

struct Program {
  std::string_view names;  // separated by spaces; "python3.*" takes any version after the dot
  Operands operands = Operands::files;
  std::string_view options = {};  // separated by spaces, as above
  bool clusters = true;           // short options join in one word (-Sc)
  std::string_view subcommands = {};  // the first operand is one of these
  bool subcommandOptional = false;
  int fixed = 0;            // wrapper operands before the command (timeout's duration)
  bool readsInput = false;  // without a script its input is code
  bool assignments = false;  // NAME=value words before the command (env)
  std::string_view modules = {};  // python -m: modules that run a file given to them
};

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      // Interpreters given a file.
      {"python python3 python3.* python2 python2.* pypy pypy3",
       Operands::script,
       "-b -B -d -E -h -i -I -O -OO -q -s -S -u -v -V -x -P -W: -X: -c! -m! --version --help",
       true, {}, false, 0, true, false, "pytest unittest pdb cProfile profile trace doctest py_compile"},
      {"node nodejs", Operands::script,
       "-e! --eval! -p! --print! -r= --require= --import= --env-file= --no-* --experimental-* --inspect* "
       "--enable-source-maps --watch --test --trace-* --max-old-space-size=* --stack-size=* --no-warnings -c --check "
       "-v --version -h --help",
       false, {}, false, 0, true},
      {"deno", Operands::script, "--allow-* --deny-* --unstable* --no-* -A -q --quiet --watch --check --reload -r",
       false, "run test check", false},
      {"bun", Operands::script, "--watch --hot --smol -e! --eval! -p! --print!", false, "run test", true, 0, true},
      {"ruby", Operands::script, "-a -c -d -l -n -p -s -S -v -w -W* -y -x? -I= -r= -C= -E: -F: -K: -e! --version "
       "--help --disable-* --enable-* --yjit --jit",
       true, {}, false, 0, true},
      {"perl", Operands::script, "-a -c -n -p -s -S -t -T -u -U -v -w -W -X -i? -l? -0? -x? -d? -D? -C? -I= -m: -M: "
       "-F? -e! -E! --version --help",
       true, {}, false, 0, true},
      {"php", Operands::script, "-a -e -h -H -i -l -n -q -s -v -w -c= -d: -f= -z= -t= -r! -B! -R! -E! -F!", true, {},
       false, 0, true},
      {"lua lua5.* luajit", Operands::script, "-i -v -E -W -e!", true, {}, false, 0, true},
      {"Rscript", Operands::script, "--vanilla --verbose --no-environ --no-site-file --no-init-file --restore "
       "--no-restore --default-packages=* -e! --expr!",
       false},
      {"runghc runhaskell", Operands::script, "--ghc-arg=* -f= --help --version", false},
      {"bash sh dash zsh ksh mksh", Operands::script,
       "-a -b -e -f -h -k -l -m -n -p -u -v -x -B -C -E -H -P -T -o: -O: --norc --noprofile --posix --login "
       "--noediting --rcfile= --init-file= -c! -s!",
       true, {}, false, 0, true},
      {"swift", Operands::script, "-O* -D* -I= -e!", false},
      {"dart", Operands::script, "--enable-* --define=* -D* --enable-asserts --no-* -v --verbose", false, "run test",
       true},
      {"julia", Operands::script, "-O* --project* -t: --threads=* -q --quiet --color=* -e! -E! --eval! --print!",
       false, {}, false, 0, true},
      {"elixir", Operands::script, "-e! --eval! -r= -pa= -pz=", false},
      {"scala", Operands::script, "-e! -cp= -classpath=", false},
      {"java", Operands::script, "-cp= -classpath= --class-path= -jar= -ea -da -server -client -X* -D* --source: "
       "-enableassertions -disableassertions -verbose* --enable-preview -showversion -version --version",
       false},
      {"kotlin", Operands::script, "-cp= -classpath= -J* -D* -e!", false},
      // Tools given a file to build or run.
      {"go", Operands::files, "-race -v -x -a -n -work -o= -C= -tags: -mod: -buildvcs* -trimpath -cover -count: "
       "-run: -timeout: -cpu: -short -failfast -p: -json",
       false, "run build test vet fmt", false, 0, true},
      {"dotnet", Operands::files, "--project= -c: --configuration: -f: --framework: -v: --verbosity: --no-build "
       "--no-restore -p:* --property:* -- ",
       false, "run build test", false, 0, true},
      {"cargo", Operands::files, "-q --quiet -v --verbose --release -r --bin: --example: --features: -F: --all-features "
       "--no-default-features -p: --package: -j: --jobs: --offline --locked",
       false, "run build test check", false, 0, true},
      {"uv", Operands::script, "-q --quiet -v --verbose --no-project --with: --python: -p: --isolated --frozen "
       "--locked --no-sync",
       false, "run", false},
      {"pytest py.test", Operands::files, "-q -v -x -s -l -r* --tb=* --maxfail=* --lf --ff --sw --co --collect-only "
       "-k: -m: --durations=* --no-header -W: --capture=* --color=*",
       true, {}, false, 0, true},
      {"clang clang++ gcc g++ cc c++", Operands::files,
       "-c -S -E -g* -O* -W* -f* -m* -std=* --std=* -D* -U* -I= -iquote= -isystem= -idirafter= -include= "
       "-imacros= -L= -l* -o= -x: -MF= -MT: -MQ: -MD -MMD -MP -M -MM -v -w -s -P -H -pthread -pedantic* -shared "
       "-static* -rdynamic -pipe -nostdlib* -nostdinc* -ansi -target: --target=* -save-temps* -print-*",
       false, {}, false, 0, true},
      {"rustc", Operands::files, "-O -g -v --test -o= --out-dir= -L= --edition: --edition=* -C: --crate-type: "
       "--crate-type=* --crate-name: -A: -W: -D: -F: --cfg: --emit=* --emit: --target:",
       false, {}, false, 0, true},
      {"javac", Operands::files, "-d= -cp= -classpath= --class-path= -sourcepath= -s= --release: -source: "
       "-target: -encoding: -g* -Xlint* -Werror -nowarn -verbose -deprecation -parameters",
       false, {}, false, 0, true},
      {"kotlinc", Operands::files, "-d= -cp= -classpath= -include-runtime -no-reflect -no-stdlib -jvm-target: "
       "-language-version: -api-version: -nowarn -Werror -verbose -X*",
       false, {}, false, 0, true},
      {"ghc", Operands::files, "-o= -outputdir= -odir= -hidir= -O* -W* -fno-* -dynamic -threaded -rtsopts* -v*",
       false, {}, false, 0, true},
      {"swiftc", Operands::files, "-o= -O* -g -D* -I= -L= -module-name:", false, {}, false, 0, true},
      // Programs that show, edit, copy or test a file.
      {"cat", Operands::files, "-A -b -e -E -n -s -t -T -u -v"},
      {"less more", Operands::files, "-N -R -S -X -F -i -I -M -m -r -s -K -+* +*"},
      {"head tail", Operands::files, "-n: -c: -q -v -f -F -z --lines=* --bytes=* --follow* -s:"},
      {"wc", Operands::files, "-l -w -c -m -L"},
      {"file", Operands::files, "-b -i -z -L -k --mime* --brief"},
      {"stat du ls", Operands::files, "-l -a -A -h -s -S -t -r -R -d -1 -F -G -L -c -b -k -m --color* -f:"},
      {"bat batcat", Operands::files, "-p -P -n -A --plain --paging=* --style=* -l: --language=*"},
      {"nano", Operands::files, "-l -m -c -L -w -v --linenumbers --mouse +*"},
      {"vim vi nvim view", Operands::files, "-R -n -b -M -p -o -O -d -N -y --noplugin +*"},
      {"emacs", Operands::files, "-nw -Q -q --no-init-file --no-splash -nsl +*", false},
      {"code codium subl", Operands::files, "-r -n -g -w --wait --reuse-window --new-window --goto", false},
      {"open xdg-open", Operands::files, "-a: -e -t -R -W -n -g"},
      {"touch cp mv rm mkdir ln rmdir diff cmp sort uniq tee", Operands::files,
       "-a -r -R -f -i -v -p -s -n -u -q -w -b -B -l -N -T -c -x --"},
      {"chmod", Operands::firstText, "-R -v -f -c --"},
      {"grep egrep fgrep rg", Operands::files,
       "-i -n -r -R -v -c -l -L -q -w -x -E -F -G -H -h -o -s -e= -f= -m: -A: -B: -C: --color* --include=* "
       "--exclude=*"},
      {"echo", Operands::files, "-n -e -E"},
      {"printf", Operands::firstText, "--", false},
      {"cd", Operands::files, "-L -P"},
      {"pwd true false :", Operands::files, "-L -P"},
      {"test [ [[", Operands::test, {}, false},
      {"make gmake", Operands::none, "-k -s -n -B -e -i -q -r -R -S -t -w --silent --keep-going --always-make -f= "
       "-C= -I= -j: -l: -o: -W: --file= --directory= --jobs=*",
       true},
      // Programs that start the rest of their words as a command.
      {"time", Operands::wrapper, "-p -v -f: -o=", true},
      {"nice", Operands::wrapper, "-n: --adjustment=*", true},
      {"nohup", Operands::wrapper, "--", true},
      {"env", Operands::wrapper, "-i -0 -v --ignore-environment -u: --unset=* -C= --chdir=", true, {}, false, 0, false,
       true},
      {"timeout", Operands::wrapper, "-s: -k: -v --preserve-status --foreground --verbose --signal=* --kill-after=*",
       true, {}, false, 1},
      {"stdbuf", Operands::wrapper, "-i: -o: -e: --input=* --output=* --error=*", true},
      {"command", Operands::wrapper, "-p", true},
      {"exec", Operands::wrapper, {}, true},
  };
  return table;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

std::vector<Option> parseOptions(std::string_view spec) {
  std::vector<Option> options;
  for (std::string_view token : split(spec)) {
    Option option;
    const char last = token.size() > 2 ? token.back() : '\0';
    switch (last) {
      case '=': option.takes = Takes::file; break;
      case ':': option.takes = Takes::text; break;
      case '!': option.takes = Takes::code; break;
      case '?': option.takes = Takes::attachedText; break;
      case '*': option.takes = Takes::prefix; break;
      default: break;
    }
    option.name = std::string(option.takes == Takes::nothing ? token : token.substr(0, token.size() - 1));
    options.push_back(std::move(option));
  }
  return options;
}

// A program's table row by the name it is started with.
const Program* programNamed(std::string_view name) {
  struct Index {
    std::map<std::string, const Program*, std::less<>> names;
    std::vector<std::pair<std::string, const Program*>> versioned;  // "python3." for "python3.*"
  };
  static const Index index = [] {
    Index made;
    for (const Program& program : programs()) {
      for (std::string_view candidate : split(program.names)) {
        if (candidate.ends_with(".*")) {
          made.versioned.emplace_back(candidate.substr(0, candidate.size() - 1), &program);
        } else {
          made.names.emplace(candidate, &program);
        }
      }
    }
    return made;
  }();
  if (auto found = index.names.find(name); found != index.names.end()) return found->second;
  for (const auto& [stem, program] : index.versioned) {
    if (name.size() > stem.size() && name.starts_with(stem) &&
        name.find_first_not_of("0123456789.", stem.size()) == std::string_view::npos) {
      return program;
    }
  }
  return nullptr;
}

bool holdsQuoted(const Word& word) { return word.quoted != kNone; }

// What a command's words are read as, for one program of the table.
class CommandCheck {
 public:
  // piped: its input is the previous command's output. written: the
  // template writes a file, which may hold a name, in this run or an earlier one.
  // built: words naming what earlier commands compiled into the output folder.
  CommandCheck(const std::vector<Word>& words, bool piped, bool written, std::vector<std::string>& built)
      : w_(words), piped_(piped), written_(written), built_(built) {}

  std::optional<PlainRefusal> run() {
    std::size_t at = 0;
    // NAME=value before the program: the value reaches the program's environment.
    while (at < w_.size() && assignedName(w_[at].text)) {
      if (holdsQuoted(w_[at])) return refusal(Kind::notPlain, std::string(*assignedName(w_[at].text)) + "=", at);
      ++at;
    }
    // A wrapper (env, nice, timeout) starts the command at next_: read on from there.
    while (at < w_.size()) {
      next_.reset();
      if (auto refused = program(at)) return refused;
      if (!next_) break;
      at = *next_;
    }
    return std::nullopt;
  }

 private:
  std::optional<PlainRefusal> refusal(Kind kind, std::string construct, std::size_t word) const {
    return PlainRefusal{kind, std::move(construct), word < w_.size() ? w_[word].key : std::string()};
  }

  // Every word from `from` on that holds a name needing quoting is refused.
  std::optional<PlainRefusal> noNamesFrom(std::size_t from, Kind kind, const std::string& construct) const {
    for (std::size_t k = from; k < w_.size(); ++k)
      if (holdsQuoted(w_[k])) return refusal(kind, construct, k);
    return std::nullopt;
  }

  std::optional<PlainRefusal> program(std::size_t at) {
    const Word& word = w_[at];
    if (word.placeholder || holdsQuoted(word)) {
      // The program is the value itself: a file run by its path ($out, ./$name); its words are its own.
      if (word.quoted != kNone && word.key.empty()) return refusal(Kind::unknownProgram, "$…", at);
      const bool path = word.text.find('/') != std::string::npos || word.valueKeys.find("dir") != std::string::npos ||
                        word.valueKeys.find("path") != std::string::npos ||
                        word.valueKeys.find("out") != std::string::npos;
      if (!path) return refusal(Kind::notAFile, "$" + word.valueKeys.substr(0, word.valueKeys.find(' ')), at);
      if (written_) return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
      if (auto unbuilt = notBuilt(at)) return unbuilt;
      return std::nullopt;
    }
    const std::string_view name = programName(word.text);
    const Program* entry = programNamed(name);
    if (!entry) return PlainRefusal{Kind::notAFile, std::string(name), {}};
    return options(at, name, *entry);
  }

  std::optional<PlainRefusal> options(std::size_t at, std::string_view name, const Program& entry) {
    static std::map<const Program*, std::vector<Option>> parsed = [] {
      std::map<const Program*, std::vector<Option>> all;
      for (const Program& p : programs()) all[&p] = parseOptions(p.options);
      return all;
    }();
    const std::vector<Option>& known = parsed.at(&entry);
    const std::string program(name);
    auto find = [&](std::string_view text, Takes takes) -> const Option* {
      for (const Option& option : known)
        if (option.name == text && (takes == Takes::nothing || option.takes == takes)) return &option;
      return nullptr;
    };

    if (entry.operands == Operands::test) return test(at, program);
    // Where the template writes a file, a program that reads code runs only
    // the person's own file, named by $file or $path alone.
    if (written_ && runsCode(entry) && entry.operands != Operands::script)
      return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
    if (piped_ && entry.readsInput) {
      // Input from the pipe is code unless a file is given to run.
      bool operand = false;
      for (std::size_t k = at + 1; k < w_.size(); ++k) {
        const std::string& t = w_[k].text;
        if (t == "-" || t.starts_with("/dev/") || t.starts_with("/proc/"))
          return PlainRefusal{Kind::readAsCode, program + " " + t, {}};
        if (!t.starts_with("-")) operand = true;
      }
      if (!operand) return PlainRefusal{Kind::readAsCode, program, {}};
    }

    bool optionsEnd = false;
    bool subcommandSeen = entry.subcommands.empty();
    std::size_t operandCount = 0;
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      const Word& word = w_[k];
      const std::string& t = word.text;
      const bool option = !optionsEnd && t.size() >= 2 && (t[0] == '-' || (t[0] == '+' && find("+", Takes::prefix)));
      if (t == "--" && !optionsEnd) {
        optionsEnd = true;
        continue;
      }
      if (!option) {
        if (!subcommandSeen) {
          auto subcommands = split(entry.subcommands);
          if (!holdsQuoted(word) && !word.placeholder &&
              std::find(subcommands.begin(), subcommands.end(), t) != subcommands.end()) {
            subcommandSeen = true;
            continue;
          }
          if (!entry.subcommandOptional) return refusal(Kind::notAFile, program + " " + t, k);
          subcommandSeen = true;
        }
        ++operandCount;
        switch (entry.operands) {
          case Operands::files: break;
          case Operands::script: {
            if (entry.readsInput && t == "-" && piped_) return PlainRefusal{Kind::readAsCode, program + " -", {}};
            const bool own = t.size() == 1 && word.placeholder && (word.valueKeys == "file " || word.valueKeys == "path ");
            if (written_ && !own) return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
            if (auto unbuilt = notBuilt(k)) return unbuilt;
            return std::nullopt;  // the file run, then its own arguments
          }
          case Operands::none:
            if (holdsQuoted(word)) return refusal(Kind::notAFile, program, k);
            break;
          case Operands::firstText:
            if (operandCount == 1 && holdsQuoted(word)) return refusal(Kind::notAFile, program, k);
            break;
          case Operands::wrapper:
            if (operandCount <= static_cast<std::size_t>(entry.fixed)) {
              if (holdsQuoted(word)) return refusal(Kind::notAFile, program, k);
              break;
            }
            if (entry.assignments && assignedName(t)) {
              if (holdsQuoted(word)) return refusal(Kind::notPlain, program + " " + std::string(*assignedName(t)) + "=", k);
              --operandCount;
              break;
            }
            next_ = k;
            return std::nullopt;
          case Operands::test: break;
        }
        continue;
      }
      // An option: known whole, with its value attached, or as a cluster of letters.
      std::optional<std::size_t> valueAt;   // where an attached value begins
      const Option* taking = nullptr;       // the option whose value is the next word, or the attached part
      if (const Option* exact = find(t, Takes::nothing); exact) {
        if (exact->takes == Takes::prefix && exact->name != t) exact = nullptr;
        if (exact && exact->takes != Takes::nothing && exact->takes != Takes::prefix &&
            exact->takes != Takes::attachedText) {
          taking = exact;
        } else if (exact) {
          if (holdsQuoted(word)) return refusal(Kind::notAFile, program + " " + exact->name, k);
          continue;
        } else {
          return refusal(Kind::notAFile, program + " " + t, k);
        }
      } else if (std::size_t eq = t.find('='); t.starts_with("--") && eq != std::string::npos &&
                                               find(t.substr(0, eq), Takes::nothing) &&
                                               find(t.substr(0, eq), Takes::nothing)->takes != Takes::nothing &&
                                               find(t.substr(0, eq), Takes::nothing)->takes != Takes::prefix) {
        const Option* long_ = find(t.substr(0, eq), Takes::nothing);
        if (long_->takes == Takes::code) return codeFrom(k, program + " " + long_->name);
        if (holdsQuoted(word) && (long_->takes != Takes::file || word.quoted <= eq))
          return refusal(long_->takes == Takes::file ? Kind::notAFile : Kind::notPlain, program + " " + long_->name, k);
        continue;
      } else if (const Option* prefix = prefixOf(known, t); prefix) {
        if (holdsQuoted(word)) return refusal(Kind::notAFile, program + " " + prefix->name, k);
        continue;
      } else if (!entry.clusters && t[0] == '-' && t[1] != '-' && t.size() > 2 && find(t.substr(0, 2), Takes::nothing) &&
                 find(t.substr(0, 2), Takes::nothing)->takes != Takes::nothing) {
        // -Ifolder, -ofile: a short option with its value attached.
        taking = find(t.substr(0, 2), Takes::nothing);
        valueAt = 2;
      } else if (entry.clusters && t[0] == '-' && t[1] != '-') {
        // -Sc, -ne: each letter a short option; one that takes a value ends the cluster.
        for (std::size_t c = 1; c < t.size(); ++c) {
          const Option* letter = find(std::string("-") + t[c], Takes::nothing);
          if (!letter || letter->takes == Takes::prefix) return refusal(Kind::notAFile, program + " -" + t.substr(c, 1), k);
          if (word.quoted != kNone && word.quoted <= c && letter->takes == Takes::nothing)
            return refusal(Kind::notAFile, program + " " + t.substr(0, c), k);
          if (letter->takes == Takes::nothing) continue;
          if (letter->takes == Takes::attachedText && (t[c] == 'l' || t[c] == '0')) {
            // perl -l and -0 take only digits: -le is -l then -e.
            while (c + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[c + 1]))) ++c;
            continue;
          }
          taking = letter;
          if (c + 1 < t.size() || letter->takes == Takes::attachedText) valueAt = c + 1;
          break;
        }
        if (!taking) continue;
      } else {
        return refusal(Kind::notAFile, program + " " + t, k);
      }
      // The option's value: the rest of this word, or the next word.
      const std::string construct = program + " " + taking->name;
      if (taking->name == "-m" && !entry.modules.empty()) {
        // python -m pytest: a module that runs the file it is given; the rest are its words.
        const std::size_t at_ = valueAt ? k : k + 1;
        const std::string module = valueAt ? t.substr(*valueAt) : at_ < w_.size() ? w_[at_].text : std::string();
        auto modules = split(entry.modules);
        if (at_ < w_.size() && !holdsQuoted(w_[at_]) && !w_[at_].placeholder &&
            std::find(modules.begin(), modules.end(), module) != modules.end()) {
          if (written_) return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
          return std::nullopt;
        }
        return codeFrom(at_, construct + " " + module);
      }
      if (taking->takes == Takes::code) return codeFrom(valueAt ? k : k + 1, construct);
      if (valueAt) {
        if (holdsQuoted(word) && (taking->takes != Takes::file || word.quoted < *valueAt))
          return refusal(Kind::notPlain, construct, k);
        if (taking->takes == Takes::file && runsCode(entry)) built_.push_back(wordName(word, *valueAt));
        continue;
      }
      if (taking->takes == Takes::attachedText) continue;
      if (k + 1 >= w_.size()) continue;
      ++k;
      if (holdsQuoted(w_[k]) && taking->takes != Takes::file) return refusal(Kind::notPlain, construct, k);
      if (taking->name == "-jar") {
        if (written_) return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
        if (auto unbuilt = notBuilt(k)) return unbuilt;
        return std::nullopt;  // the rest are the program's arguments
      }
      if (taking->takes == Takes::file && runsCode(entry)) built_.push_back(wordName(w_[k], 0));
    }
    if (entry.operands == Operands::wrapper) return std::nullopt;  // no command: nothing is started
    if (entry.readsInput && operandCount == 0 && piped_) return PlainRefusal{Kind::readAsCode, program, {}};
    if (written_ && runsCode(entry) && operandCount == 0)
      return PlainRefusal{Kind::notPlain, "a file written, then run", {}};
    return std::nullopt;
  }

  static const Option* prefixOf(const std::vector<Option>& known, std::string_view t) {
    for (const Option& option : known)
      if (option.takes == Takes::prefix && t.starts_with(option.name)) return &option;
    return nullptr;
  }

  // Code given in the template is an inner program: it may read a name (its
  // words, the working folder) as it likes.
  std::optional<PlainRefusal> codeFrom(std::size_t from, const std::string& construct) const {
    if (auto named = noNamesFrom(from, Kind::readAsCode, construct)) return named;
    return PlainRefusal{Kind::notPlain, construct, {}};
  }

  // test, [ and [[: operators that read an operand as a number (whose
  // subscripts run commands) or as a variable's name refuse every name.
  std::optional<PlainRefusal> test(std::size_t at, const std::string& program) const {
    static constexpr std::string_view kNumeric[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-v", "-R"};
    const std::string closing = program == "[" ? "]" : program == "[[" ? "]]" : "";
    if (!closing.empty() && (w_.size() < at + 2 || w_.back().text != closing))
      return PlainRefusal{Kind::notPlain, program, {}};
    for (std::size_t k = at + 1; k < w_.size(); ++k) {
      if (holdsQuoted(w_[k])) continue;
      if (std::find(std::begin(kNumeric), std::end(kNumeric), w_[k].text) != std::end(kNumeric))
        return noNamesFrom(at + 1, Kind::arithmetic, program + " " + w_[k].text);
    }
    return std::nullopt;
  }

  // A word as compared with another: its text from `from` on, and the placeholders in it.
  static std::string wordName(const Word& word, std::size_t from) { return word.text.substr(from) + "\n" + word.valueKeys; }

  // What runs from the output folder must have been compiled there by this
  // template before: another template may have written anything there.
  std::optional<PlainRefusal> notBuilt(std::size_t k) const {
    if (w_[k].valueKeys.find("out") == std::string::npos) return std::nullopt;
    if (std::find(built_.begin(), built_.end(), wordName(w_[k], 0)) != built_.end()) return std::nullopt;
    return PlainRefusal{Kind::notPlain, "$out before it is built", {}};
  }

  static bool runsCode(const Program& entry) {
    return entry.operands == Operands::script || entry.operands == Operands::none || entry.readsInput;
  }

  const std::vector<Word>& w_;
  bool piped_;
  bool written_;
  std::vector<std::string>& built_;
  std::optional<std::size_t> next_;  // where a wrapper's command begins
};

// The reading of the whole template.
class Reader {
 public:
  Reader(std::string_view text, const std::vector<std::string>& needsQuoting) : t_(text), needs_(needsQuoting) {}

  tl::expected<std::vector<PlainPlace>, PlainRefusal> read() {
    while (i_ < t_.size()) {
      if (auto refused = step()) return tl::unexpected(std::move(*refused));
    }
    if (auto refused = endCommand(false)) return tl::unexpected(std::move(*refused));
    // Each command is judged once all are read: a file the template writes
    // anywhere may be there from an earlier run.
    std::vector<std::string> built;
    for (const Finished& command : commands_) {
      if (auto refused = CommandCheck(command.words, command.piped, written_, built).run())
        return tl::unexpected(std::move(*refused));
    }
    return std::move(places_);
  }

 private:
  static PlainRefusal notPlain(std::string construct) { return PlainRefusal{Kind::notPlain, std::move(construct), {}}; }

  bool needsQuoting(std::string_view key) const {
    return std::find(needs_.begin(), needs_.end(), key) != needs_.end();
  }

  void beginWord() {
    if (inWord_) return;
    inWord_ = true;
    word_ = Word{};
  }

  void place(std::string_view key, std::size_t length, Quoting quoting) {
    beginWord();
    places_.push_back(PlainPlace{i_, length, std::string(key), quoting});
    word_.placeholder = true;
    word_.valueKeys += std::string(key) + " ";
    if (needsQuoting(key)) {
      if (word_.quoted == kNone) {
        word_.quoted = word_.text.size();
        word_.key = std::string(key);
      }
      word_.text += kQuoted;
    } else {
      word_.text += kBare;
    }
    i_ += length;
  }

  // A shell variable in double quotes: it may carry a name ($PWD, $_).
  void variable(std::size_t length) {
    beginWord();
    if (word_.quoted == kNone) word_.quoted = word_.text.size();
    word_.text += kQuoted;
    i_ += length;
  }

  std::optional<PlainRefusal> endWord() {
    if (!inWord_) return std::nullopt;
    inWord_ = false;
    if (target_) {
      // A redirection's target is a file the shell opens; output to one may hold a name.
      target_ = false;
      const bool output = redirection_.find('>') != std::string::npos;
      const bool duplicate = redirection_.ends_with("&") &&
                             word_.text.find_first_not_of("0123456789-") == std::string::npos;
      if (output && !duplicate && word_.text != "/dev/null") writes_ = true;
      return std::nullopt;
    }
    words_.push_back(std::move(word_));
    return std::nullopt;
  }

  std::optional<PlainRefusal> endCommand(bool pipeAfter) {
    endWord();
    if (target_) return notPlain("a redirection without its file");
    std::optional<PlainRefusal> refused;
    if (words_.empty() && (pipeAfter || piped_)) refused = notPlain("|");
    static constexpr std::string_view kWriters[] = {"tee", "cp", "mv", "ln", "install", "dd", "uniq"};
    for (const Word& word : words_)
      if (std::find(std::begin(kWriters), std::end(kWriters), word.text) != std::end(kWriters)) writes_ = true;
    written_ = written_ || writes_;
    writes_ = false;
    // cat given files writes what they hold, never their names.
    bool contents = words_.size() >= 2 && words_[0].text == "cat" && !piped_;
    for (std::size_t k = 1; k < words_.size(); ++k)
      if (words_[k].text.starts_with("-")) contents = false;
    if (!words_.empty()) commands_.push_back(Finished{std::move(words_), piped_});
    words_.clear();
    piped_ = pipeAfter && !contents;
    return refused;
  }

  // "$" outside single quotes: a placeholder, or a plain variable.
  std::optional<PlainRefusal> dollar(bool inDoubleQuotes) {
    if (auto p = bareAt(t_, i_)) {
      place(p->key, p->length, inDoubleQuotes ? Quoting::dquote : Quoting::bare);
      return std::nullopt;
    }
    std::size_t j = i_ + 1;
    const bool braced = j < t_.size() && t_[j] == '{';
    if (braced) ++j;
    const std::size_t nameStart = j;
    if (j < t_.size() && isNameStart(t_[j])) {
      while (j < t_.size() && isNameChar(t_[j])) ++j;
    }
    const std::string_view name = t_.substr(nameStart, j - nameStart);
    if (name.empty() || (braced && (j >= t_.size() || t_[j] != '}'))) {
      const std::size_t end = std::min(t_.size(), i_ + 2);
      std::string shown(t_.substr(i_, end - i_));
      if (shown == "${") shown = "${…}";
      else if (shown == "$(") shown = t_.substr(i_, 3) == "$((" ? "$((…))" : "$(…)";
      else if (shown == "$'") shown = "$'…'";
      else if (shown == "$[") shown = "$[…]";
      return notPlain(shown);
    }
    if (braced) ++j;
    // zsh reads $x[1] as an element.
    if (j < t_.size() && t_[j] == '[') return notPlain(std::string(t_.substr(i_, j - i_)) + "[");
    const bool own = std::find(std::begin(kOwnVariables), std::end(kOwnVariables), name) != std::end(kOwnVariables);
    if (inDoubleQuotes) {
      variable(j - i_);
    } else if (own) {
      beginWord();
      word_.text.append(t_.substr(i_, j - i_));
      i_ = j;
    } else {
      return notPlain(std::string(t_.substr(i_, j - i_)));
    }
    return std::nullopt;
  }

  std::optional<PlainRefusal> step() {
    const char c = t_[i_];
    switch (c) {
      case ' ':
      case '\t':
        ++i_;
        return endWord();
      case '\n':
        ++i_;
        return endCommand(false);
      case ';':
        if (t_.substr(i_, 2) == ";;") return notPlain(";;");
        ++i_;
        return endCommand(false);
      case '&':
        if (t_.substr(i_, 2) != "&&") return notPlain("&");
        i_ += 2;
        return endCommand(false);
      case '|':
        if (t_.substr(i_, 2) == "||") {
          i_ += 2;
          return endCommand(false);
        }
        if (t_.substr(i_, 2) == "|&") return notPlain("|&");
        ++i_;
        return endCommand(true);
      case '<':
      case '>': return redirection();
      case '\\':
        // A backslash before a line break joins the lines.
        if (i_ + 1 < t_.size() && t_[i_ + 1] != '\n') {
          beginWord();
          word_.text += t_[i_ + 1];
        }
        i_ += 2;
        return std::nullopt;
      case '\'': return singleQuotes();
      case '"': {
        if (auto p = quotedAt(t_, i_)) {
          place(p->key, p->length, Quoting::bare);
          return std::nullopt;
        }
        return doubleQuotes();
      }
      case '$': return dollar(false);
      case '`': return notPlain("`…`");
      case '(':
      case ')': return notPlain("(…)");
      case '{':
      case '}': return notPlain("{…}");
      case '!': return notPlain("!");
      case '#':
        if (!inWord_) return notPlain("#");
        break;
      default: break;
    }
    beginWord();
    word_.text += c;
    ++i_;
    return std::nullopt;
  }

  std::optional<PlainRefusal> redirection() {
    // Digits just before the operator name a descriptor.
    if (inWord_ && !word_.text.empty() && !word_.placeholder && word_.quoted == kNone &&
        word_.text.find_first_not_of("0123456789") == std::string::npos) {
      inWord_ = false;
    } else {
      endWord();
    }
    if (target_) return notPlain("a redirection without its file");
    const std::string_view two = t_.substr(i_, 2);
    if (two == "<<") return notPlain(t_.substr(i_, 3) == "<<<" ? "<<<" : "<<");
    if (two == "<(" || two == ">(") return notPlain(std::string(two) + "…)");
    std::size_t length = 1;
    if (two == ">>" || two == ">|" || two == "<>" || two == ">&" || two == "<&") length = 2;
    if (t_.substr(i_ + length, 1) == "&" || t_.substr(i_ + length, 1) == "(") return notPlain(std::string(t_.substr(i_, length + 1)));
    redirection_ = std::string(t_.substr(i_, length));
    i_ += length;
    target_ = true;
    return std::nullopt;
  }

  std::optional<PlainRefusal> singleQuotes() {
    beginWord();
    ++i_;
    while (i_ < t_.size() && t_[i_] != '\'') {
      if (t_[i_] == '"') {
        if (auto p = quotedAt(t_, i_)) {
          place(p->key, p->length, Quoting::single);
          continue;
        }
      } else if (t_[i_] == '$') {
        if (auto p = bareAt(t_, i_)) {
          place(p->key, p->length, Quoting::single);
          continue;
        }
      }
      word_.text += t_[i_];
      ++i_;
    }
    if (i_ >= t_.size()) return notPlain("'");
    ++i_;
    return std::nullopt;
  }

  std::optional<PlainRefusal> doubleQuotes() {
    beginWord();
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      const char c = t_[i_];
      if (c == '\\') {
        const char next = i_ + 1 < t_.size() ? t_[i_ + 1] : '\\';
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          word_.text += next;
        } else if (next != '\n') {
          word_.text += c;
          word_.text += next;
        }
        i_ += 2;
      } else if (c == '$') {
        if (auto refused = dollar(true)) return refused;
      } else if (c == '`') {
        return notPlain("`…`");
      } else if (c == '!') {
        return notPlain("!");
      } else {
        word_.text += c;
        ++i_;
      }
    }
    if (i_ >= t_.size()) return notPlain("\"");
    ++i_;
    return std::nullopt;
  }

  std::string_view t_;
  const std::vector<std::string>& needs_;
  std::size_t i_ = 0;
  std::vector<PlainPlace> places_;
  std::vector<Word> words_;
  Word word_;
  bool inWord_ = false;
  bool target_ = false;  // the word being read is a redirection's target
  bool piped_ = false;   // the command being read takes the previous one's output
  std::string redirection_;  // the operator of the target being read
  bool writes_ = false;      // the command being read writes a file
  bool written_ = false;     // some command writes one

  struct Finished {
    std::vector<Word> words;
    bool piped = false;
  };
  std::vector<Finished> commands_;
};

}  // namespace

tl::expected<std::vector<PlainPlace>, PlainRefusal> readPlainTemplate(std::string_view text,
                                                                      const std::vector<std::string>& needsQuoting) {
  return Reader(text, needsQuoting).read();
}

}  // namespace vesk::RunCommands::detail
