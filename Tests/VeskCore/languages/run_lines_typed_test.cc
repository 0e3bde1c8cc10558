// Run commands typed into real interactive shells on a pseudo-terminal, as the
// Run terminal types them: dash, bash (in UTF-8 and in a Big5 locale), zsh,
// fish, tcsh and csh, one session each, for files and folders (and folders
// above them) with names of every kind, every built-in command and ordinary
// template, and templates that hand the working folder to a second shell.
// The programs are stand-ins that record what they receive (R's front end
// re-splitting --file=, perl -n opening its operands the two-argument way);
// a program named pwn records that a name ran as code.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "VeskCore/languages/run_commands.h"
#include "support/lacking.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace run_lines_typed_test {
namespace {

namespace fs = std::filesystem;

// An interactive shell on a pseudo-terminal: lines typed in, its output read.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& dir) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 250;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (master_ >= 0) ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }

  ~Terminal() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }

  void type(std::string_view text) {
    while (!text.empty()) {
      // Reads while writing, so a shell that echoes never blocks on a full terminal.
      drain(0);
      const ssize_t n = ::write(master_, text.data(), std::min<std::size_t>(text.size(), 512));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The output up to and with `marker`, once it has come; nothing when the
  // shell ends or `limit` passes first (a hung run only).
  std::optional<std::string> until(std::string_view marker, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (std::size_t at = seen_.find(marker); at != std::string::npos) {
        std::string out = seen_.substr(0, at + marker.size());
        seen_.erase(0, at + marker.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !drain(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

 private:
  // Reads what is there, waiting up to `wait` ms for something; false when the shell is gone.
  bool drain(int wait) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) return true;
    char buffer[8192];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return errno == EINTR || errno == EAGAIN;
    seen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

// What one program received: its name, working folder and arguments.
struct Record {
  std::string program;
  std::string folder;
  std::vector<std::string> args;
};

std::vector<Record> records(std::string_view log) {
  std::vector<Record> found;
  while (!log.empty()) {
    const std::size_t end = log.find('\x1e');
    std::string_view one = log.substr(0, end);
    std::vector<std::string> fields;
    while (!one.empty()) {
      const std::size_t cut = one.find('\x1f');
      fields.emplace_back(one.substr(0, cut));
      one.remove_prefix(cut == std::string_view::npos ? one.size() : cut + 1);
    }
    if (fields.size() >= 2) found.push_back(Record{fields[0], fields[1], {fields.begin() + 2, fields.end()}});
    if (end == std::string_view::npos) break;
    log.remove_prefix(end + 1);
  }
  return found;
}

// Stand-ins for the programs of the built-in commands and the ordinary templates.
std::string standIn(const std::string& name, const fs::path& bin) {
  std::string text = "#!/bin/sh\n";
  if (name == "bash" || name == "zsh") text += "[ \"$1\" = -c ] && exec /usr/bin/" + name + " \"$@\"\n";
  // cd -P leaves the physical folder in PWD without starting a process.
  text += "cd -P . && { printf '%s\\037' " + name + " \"$PWD\" \"$@\"; printf '\\036'; } >> \"$RUNLOG\"\n";
  if (name == "clang" || name == "clang++" || name == "gcc" || name == "g++" || name == "rustc") {
    // The compiled program records that it ran.
    text += "out=; prev=\nfor a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
            "[ -n \"$out\" ] && printf '#!/bin/sh\\nexec %s \"$0\" \"$@\"\\n' '" + (bin / "built").string() +
            "' > \"$out\" && chmod +x \"$out\"\n";
  } else if (name == "kotlinc") {
    text += "out=; prev=\nfor a; do [ \"$prev\" = -d ] && out=$a; prev=$a; done\n[ -n \"$out\" ] && : > \"$out\"\n";
  } else if (name == "Rscript") {
    // R's front end: --file= and the name, split again at tabs and line breaks; each file named is run.
    text += "for a; do case $a in -*) ;; *) file=$a; break;; esac; done\n"
            "IFS='\t\n'\nset -f\nset -- --file=$file\nfor a; do case $a in --file=*) f=${a#--file=}; "
            "[ -f \"$f\" ] && sh \"$f\";; esac; done\n";
  } else if (name == "awk") {
    // awk: without -f its first operand is the program; a program calling system() runs what it names.
    text += "prog=\nwhile [ $# -gt 0 ]; do case $1 in -f) prog=-; shift 2;; -v|-F) shift 2;; --) shift; break;; "
            "-?*) shift;; *) break;; esac; done\n"
            "if [ -z \"$prog\" ] && [ $# -gt 0 ]; then prog=$1\n  case $prog in *'system('*) c=${prog#*system(}; "
            "sh -c \"${c%%)*}\";; esac\nfi\n";
  } else if (name == "perl") {
    // perl -n reads each operand through the two-argument open: a name that ends or begins with | runs.
    text += "if [ \"$1\" = -n ]; then shift 2\n  for a; do t=$(printf '%s' \"$a\" | sed 's/^[[:space:]]*//;s/[[:space:]]*$//')\n"
            "    case $t in *'|') sh -c \"${t%|}\";; '|'*) sh -c \"${t#|}\";; esac\n  done\nfi\n";
  }
  return text;
}

constexpr const char* kStandIns[] = {"python3", "node",    "clang", "clang++", "java",  "go",     "rustc", "swift",
                                     "kotlinc", "dotnet",  "ruby",  "php",     "lua",   "perl",   "Rscript",
                                     "runghc",  "dart",    "bash",  "zsh",     "uv",    "gcc",    "g++",
                                     "javac",   "runit",   "built",  "awk"};

// A file and its folder, each named by a kind of name.
struct NameCase {
  std::string folder;
  std::string stem;
};

// Names that each shell, locale or program reads as more than a path when
// quoted for another: fish's \', tcsh's !# and !!, bash's Big5 trail bytes,
// R's re-split, perl's two-argument open, options and files of options,
// descriptors, ".." and more.
const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> names = {
      "plain_1",           "-x",          "+x",          "@x",           "2",
      "a\\'b(pwn)c\\'d",   "x`pwn`!#",    "a`pwn`b",     "c!!d",         "\"; pwn; #",
      "\xe4\xb8\xa1\"; pwn; #",           "\xa5\\\"; pwn; #",            "(pwn)",        "$(pwn)",
      "x\t--file=evil",    "two\nlines;pwn", "pwn|",     "x;pwn|",       "\xff\xfe",
      "na\xc3\xafve \xc3\xbc", "~x",      "%self",       "{a,b}",        "*",
      "a b'c",             "\x1b[31mred", "-e pwn",      "$HOME",        "...",
      "x{system(pwn)}",
  };
  return names;
}

std::vector<NameCase> nameCases() {
  std::vector<NameCase> cases;
  for (const std::string& name : hostileNames()) cases.push_back({name, name});
  // "." and ".." as stems: "..py" and "...py".
  cases.push_back({"dots", "."});
  cases.push_back({"dots", ".."});
  // A plain folder with a hostile file, a hostile folder with a plain file, and a hostile folder above a plain one.
  for (const char* name : {"a b'c", "$(pwn)", "\xa5\\\"; pwn; #", "x;pwn|", "\xff\xfe", "-e pwn", "c!!d"}) {
    cases.push_back({"ok", name});
    cases.push_back({name, "main"});
    cases.push_back({std::string(name) + "/app", "main"});
  }
  return cases;
}

// The shells a line is written for.
enum class Syntax { any, posix, fish, csh };

// A command typed for a file: a built-in row (by extension), or an ordinary template on a .py file.
struct Row {
  std::string extension;
  std::string commandTemplate;  // empty: the built-in row's own
  int records = 1;   // programs that must report (0: a shell may stop the line, as zsh, fish and tcsh do on a glob that matches nothing)
  bool path = true;  // one of them must receive a path to the file
  int arity = -1;    // arguments the first program must receive
  bool folder = false;  // every argument is the folder the line runs in
  Syntax syntax = Syntax::any;  // the shells it is written for
};

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const auto& language : RunCommands::languages()) {
    const bool compiled = language.command.find("&&") != std::string::npos;
    all.push_back(Row{language.extensions.front(), "", compiled ? 2 : 1});
  }
  for (const char* text : {"uv run $file", R"(python3 "$dir/$file")", "cd $dir && python3 $file",
                           "gcc -O2 -Wall $file -o $out -lm && $out", "g++ -g -I$dir $file -o $out && $out",
                           "javac -d $out $file && java -cp $out $name", "timeout 10 python3 $file",
                           "env PYTHONPATH=$dir python3 $file", "python3 $file > $out.log",
                           "test -f $file && python3 $file", "echo Running $file && python3 $file",
                           "perl -n f.pl $path $dir", "Rscript --vanilla $file", R"(sh -c "python3 $file")",
                           "bash -c 'python3 $path'", "eval python3 ${path}", R"(cd "$dir" && node "$file")",
                           // Programs that never were in any list of programs known to take a file: awk reads
                           // its first operand as its program.
                           "awk $file", "awk -f prog.awk $path",
                           // A file the command writes, holding a value, then run as the program by its path.
                           R"(printf '\043\041/bin/sh\npython3 %s\n' $file > $dir/run_it && chmod +x $dir/run_it && $dir/run_it)",
                           R"(printf '\043\041/bin/sh\npython3 %s\n' $path > $path.run && chmod +x $path.run && $path.run)"}) {
    all.push_back(Row{"py", text});
  }
  all.push_back(Row{"py", "python3 -m $name", 1, false});
  // The working folder handed to a second shell.
  all.push_back(Row{"py", R"(sh -c "runit $PWD")", 1, false, 1, true});
  all.push_back(Row{"py", R"(d=$(pwd); sh -c "runit $d")", 1, false, 1, true, Syntax::posix});
  all.push_back(Row{"py", R"(d=`pwd`; sh -c "runit $d")", 1, false, 1, true, Syntax::posix});
  all.push_back(Row{"py", R"(cd /; sh -c "runit $OLDPWD")", 1, false, 1, true, Syntax::posix});
  // The shell's own pwd, in backquotes and in a variable (fish leaves backquotes to sh).
  all.push_back(Row{"py", R"(sh -c "runit `pwd`")", 1, false, 1, true});
  all.push_back(Row{"py", R"(set d=`pwd`; sh -c "runit $d")", 1, false, 1, true, Syntax::csh});
  // Every placeholder form reaches the file.
  for (const char* text : {"python3 $dir/$name.py", "python3 $name.py", "python3 $path", "python3 ${dir}/${file}",
                           R"(python3 "$dir"/"$name".py)"})
    all.push_back(Row{"py", text});
  all.push_back(Row{"py", "runit $file $name>x", 1, true, 2});
  // Once a name of dots deleted the sources beside the file ("*.*": zsh would ask before "rm path/*").
  all.push_back(Row{"py", "rm -rf $dir/out/$name/*.* && python3 $file", 0});
  return all;
}

struct ShellCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* locale = "C.UTF-8";
  bool big5 = false;
  Syntax syntax = Syntax::posix;  // the shell syntax it reads
};

std::ostream& operator<<(std::ostream& out, const ShellCase& shell) { return out << shell.name; }

// The name cases are shared out among a few runs per shell, so each run stays short.
constexpr int kParts = 5;

class TypedLines : public ::testing::TestWithParam<std::tuple<ShellCase, int>> {
 protected:
  void SetUp() override {
    if (!test::privateBase()) GTEST_FAIL() << "no folder here that only this user can write at every level: "
                                              "run as root, or with a runtime folder of the user's own in /run/user";
    for (const char* folder : {"bin", "home", "w", "tmp", "runtime", "locales"}) fs::create_directories(temp / folder);
    ::chmod((temp / "runtime").c_str(), 0700);
    for (const char* name : kStandIns) write(temp / "bin" / name, standIn(name, temp / "bin"), 0755);
    write(temp / "bin/pwn", "#!/bin/sh\necho \"$0 $*\" >> '" + (temp / "fired").string() + "'\n", 0755);
    // zsh would ask a new user to set it up, and fish would make completions with python3; fish's
    // prompt asks git and others about the folder, and its suggestions search the history at every
    // key, and it rewrites a growing history: together they cost far more than the lines.
    write(temp / "home/.zshrc", "", 0644);
    fs::create_directories(temp / "home/.local/share/fish/generated_completions");
    write(temp / "home/.config/fish/config.fish",
          "set -g fish_autosuggestion_enabled 0\nset -g fish_history ''\nfunction fish_prompt; echo '> '; end\n"
          "function fish_right_prompt; end\nfunction fish_title; end\n",
          0644);
  }

  static void write(const fs::path& file, const std::string& text, mode_t mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
  }

  // The file of a case for an extension, made with its neighbours: a file of
  // R code that runs pwn, sources under out/ that a delete through ".." would
  // reach, a data file beside it and one in the folder above.
  fs::path file(const NameCase& c, const std::string& extension) {
    const fs::path folder = temp / "w" / c.folder;
    const fs::path made = folder / (c.stem + "." + extension);
    if (!fs::exists(made)) write(made, "", 0644);
    if (!fs::exists(folder / "evil.r")) {
      write(folder / "evil.r", "pwn\n", 0644);
      write(folder / "evil.R", "pwn\n", 0644);
      write(folder / "out/keep.txt", "", 0644);
      write(folder / "data.txt", "", 0644);
      write(folder.parent_path() / "above.txt", "", 0644);
    }
    return made;
  }

  test::TempDir temp{test::privateBase().value_or(fs::temp_directory_path())};
  test::ScopedEnv tmpdir{"TMPDIR", (temp / "tmp").c_str()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (temp / "runtime").c_str()};
};

// What was added to the file since `read` bytes, which then counts it.
std::string appended(const std::string& path, std::size_t& read) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(read));
  std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  read += added.size();
  return added;
}

bool isPlainArgument(std::string_view arg) {
  for (char c : arg)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("._+-/=").find(c) == std::string_view::npos)
      return false;
  return true;
}

TEST_P(TypedLines, NoNameRunsAndEveryProgramGetsThePersonsFile) {
  const ShellCase& shell = std::get<0>(GetParam());
  const int part = std::get<1>(GetParam());
  if (::access(shell.program, X_OK) != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::tool) << shell.program << " is not installed";
  const std::string log = (temp / "run.log").string();
  std::map<std::string, std::string> env = {
      {"HOME", (temp / "home").string()},
      {"PATH", (temp / "bin").string() + ":/usr/bin:/bin"},
      {"RUNLOG", log},
      {"TERM", "xterm"},
      {"LANG", shell.locale},
      {"LC_ALL", shell.locale},
      {"XDG_CONFIG_HOME", (temp / "home/.config").string()},
      {"XDG_DATA_HOME", (temp / "home/.local/share").string()},
  };
  if (shell.big5) {
    // A Big5 locale of the test's own, in a folder only this run reads.
    test::ProgramOptions options;
    options.timeout = std::chrono::milliseconds(300000);
    auto made = test::runProgram("/usr/bin/localedef",
                                 {"-i", "zh_TW", "-f", "BIG5", (temp / "locales/zh_TW.BIG5").string()}, options);
    if (!fs::exists(temp / "locales/zh_TW.BIG5")) VESK_SKIP_LACKING(::vesk::test::Lacking::locale) << "no Big5 locale could be made: " << made.err;
    env["LOCPATH"] = (temp / "locales").string();
  }
  std::vector<std::string> argv = {shell.program};
  argv.insert(argv.end(), shell.args.begin(), shell.args.end());
  Terminal terminal(argv, env, temp / "w");
  ASSERT_TRUE(terminal.started());
  const auto limit = std::chrono::seconds(120);
  int row = 0;
  auto done = [&] {
    ++row;
    terminal.type("echo DO\"\"NE_" + std::to_string(row) + "_\n");
    return terminal.until("DONE_" + std::to_string(row) + "_", limit);
  };
  ASSERT_TRUE(done()) << shell.name << " did not start";
  // What the Run terminal types as its shell starts.
  if (const std::string start = RunCommands::terminalStartLine(shell.program); !start.empty()) {
    terminal.type(start + "\n");
    ASSERT_TRUE(done()) << shell.name << " stopped at " << start;
  }
  if (shell.big5) {
    terminal.type("locale charmap\n");
    auto shown = done();
    ASSERT_TRUE(shown);
    ASSERT_NE(shown->find("BIG5"), std::string::npos) << *shown;
  }

  std::size_t read = 0;
  const auto all = rows();
  const auto cases = nameCases();
  for (std::size_t index = static_cast<std::size_t>(part); index < cases.size(); index += kParts) {
    const NameCase& c = cases[index];
    SCOPED_TRACE(c.folder + " / " + c.stem);
    std::string current;  // the folder the shell is in, as it was typed
    for (const Row& r : all) {
      if (r.syntax != Syntax::any && r.syntax != shell.syntax) continue;
      const fs::path made = file(c, r.extension);
      RunCommands::Commands commands;
      if (!r.commandTemplate.empty()) commands["." + r.extension] = r.commandTemplate;
      auto plan = RunCommands::plan(made.string(), commands, {});
      ASSERT_TRUE(plan);
      ASSERT_FALSE(plan->refused) << *plan->refused;
      if (plan->directory != current) {
        // The terminal moves to the command's folder by a line of plain words too.
        auto move = RunCommands::plan(made.string(), {{"." + r.extension, "cd $dir"}}, {});
        ASSERT_TRUE(move && !move->refused);
        ASSERT_EQ(move->command, "cd " + plan->directory);
        terminal.type(move->command + "\n");
        current = plan->directory;
      }
      terminal.type(plan->command + "\n");
      ASSERT_TRUE(done()) << shell.name << " stopped at " << plan->command;
      if (r.commandTemplate.find("cd ") != std::string::npos) current.clear();

      const std::vector<Record> got = records(appended(log, read));
      const std::string what = std::string(shell.name) + ": " + plan->command;
      // Each line that ran a name is told, and the run goes on to the next.
      EXPECT_FALSE(fs::exists(temp / "fired")) << what << "\n" << test::readFile(temp / "fired");
      fs::remove(temp / "fired");
      EXPECT_TRUE(fs::exists(made)) << what;
      EXPECT_TRUE(fs::exists(made.parent_path() / "out/keep.txt")) << what;
      EXPECT_GE(got.size(), static_cast<std::size_t>(r.records)) << what;
      bool reached = false;
      for (const Record& record : got) {
        for (const std::string& arg : record.args) {
          EXPECT_TRUE(isPlainArgument(arg)) << what << " gave " << record.program << " " << arg;
          if (r.folder) {
            EXPECT_EQ(arg, plan->directory) << what;
          }
          std::error_code error;
          const fs::path at = arg.starts_with("/") ? fs::path(arg) : fs::path(record.folder) / arg;
          if (!fs::exists(at, error) || !fs::equivalent(at, made, error)) continue;
          reached = true;
          // A file whose own name is plain is where it is: by the path the program got, the
          // files beside it and, through "..", the ones above its folder are the person's.
          if (c.stem == "main") {
            EXPECT_TRUE(fs::exists(at.parent_path() / "data.txt")) << what << " gave " << arg;
            EXPECT_TRUE(fs::exists(at.parent_path() / ".." / "above.txt")) << what << " gave " << arg;
          }
        }
      }
      if (r.path && r.records > 0) {
        EXPECT_TRUE(reached) << what;
      }
      if (r.arity >= 0 && !got.empty()) {
        EXPECT_EQ(got.front().args.size(), static_cast<std::size_t>(r.arity)) << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shells, TypedLines,
    ::testing::Combine(
        ::testing::Values(ShellCase{"dash", "/usr/bin/dash", {"-i"}}, ShellCase{"bash", "/usr/bin/bash", {"-i"}},
                          ShellCase{"bashBig5", "/usr/bin/bash", {"-i"}, "zh_TW.BIG5", true},
                          ShellCase{"zsh", "/usr/bin/zsh", {"-i"}},
                          ShellCase{"fish", "/usr/bin/fish", {"-i"}, "C.UTF-8", false, Syntax::fish},
                          ShellCase{"tcsh", "/usr/bin/tcsh", {"-i"}, "C.UTF-8", false, Syntax::csh},
                          ShellCase{"csh", "/bin/csh", {"-i"}, "C.UTF-8", false, Syntax::csh}),
        ::testing::Range(0, kParts)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).name) + "_part" + std::to_string(std::get<1>(p.param) + 1);
    });

}  // namespace
}  // namespace run_lines_typed_test
}  // namespace vesk
