// The validator's entry, its shared steps and its first checks: the manifest
// as a whole, ids, commands, settings, grammars, languages, panels, viewers.
#include "VeskCore/plugins/plugin_validator.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/plugin_contributions.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_network.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_template.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_validator_run.h"
#include "VeskCore/plugins/plugin_version.h"
#include "VeskCore/settings/keybindings_file.h"
#include "VeskCore/settings/keymap.h"

namespace vesk::PluginValidator {

namespace detail {

bool isPlainID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::string q(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

namespace {

constexpr std::string_view kPluginPrefix = "${plugin}/";

template <class T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

bool isSettingKey(std::string_view key) {
  std::string plain(key);
  for (char& c : plain) {
    if (c == '.') c = '_';
  }
  return isPlainID(plain);
}

// Whether something is at the path, links followed.
bool somethingAt(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The presses of every default key, read once.
const std::unordered_set<std::vector<KeyStroke>, KeyStrokesHash>& defaultStrokes() {
  static const auto made = [] {
    std::unordered_set<std::vector<KeyStroke>, KeyStrokesHash> strokes;
    for (const auto& entry : Keymap::defaults()) {
      if (auto parsed = Keymap::parseStrokes(entry.key)) strokes.insert(std::move(*parsed));
    }
    return strokes;
  }();
  return made;
}


}  // namespace

std::optional<std::string> Run::unhashedPlaceOf(const std::filesystem::path& resolved) const {
  const auto root = resolve(".", folder);
  if (!root) return std::nullopt;
  const std::string top = root->string();
  const std::string path = resolved.string();
  const std::string inside = top == "/" ? top : top + "/";
  if (!path.starts_with(inside)) return std::nullopt;
  std::string place = path.substr(inside.size());
  if (!PluginTree::isUnhashedPlace(place)) return std::nullopt;
  return place;
}

void Run::checkUnique(const std::vector<std::string>& ids, std::string_view kind) {
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) error("two " + std::string(kind) + " are called " + q(id));
  }
  for (const std::string& id : ids) {
    if (!isPlainID(id))
      error(std::string(kind) + " id " + q(id) + " should be letters, numbers, dashes and underscores");
  }
}

void Run::checkProgram(const std::vector<std::string>& arguments, const std::string& label, bool wholeLine) {
  if (arguments.empty() || arguments.front().empty()) {
    error(label + " has nothing to run");
    return;
  }
  const std::string& program = arguments.front();
  const bool inPlugin = program.starts_with(kPluginPrefix);
  const std::string relative = inPlugin ? program.substr(kPluginPrefix.size()) : program;
  checkArguments(arguments, label);
  // Filled, any other placeholder would make the program one this check never saw.
  if (relative.find("${") != std::string::npos) {
    error(label + " runs " + program + ", and a program may hold a placeholder only as a leading ${plugin}/");
    return;
  }
  if (!inPlugin) {
    // Spelled in a form no check can follow, it is refused as that form.
    if (!checkWords(program, false, label, std::nullopt, Word::program)) return;
    if (wholeLine) checkCommand(arguments, label, std::nullopt, 0);
    // A bare name is a program on the search path; absolute and home paths are the person's own, but not the plugins'.
    if (program.find('/') == std::string::npos || program.starts_with('/') || program.starts_with('~')) return;
    // Any other path is read from a folder no check here can know.
    errorOnce(relativeSentence(program, label, std::nullopt));
    return;
  }
  if (wholeLine) checkCommand(arguments, label, std::nullopt, 0);
  if (PluginTree::isInSkippedFolder(relative)) {
    error(label + " runs " + program + ", inside a folder that isn't part of what's approved");
    return;
  }
  const auto resolved = resolve(relative, folder);
  if (!resolved) {
    error(label + " runs " + program + ", which is outside the plugin");
  } else if (const auto place = unhashedPlaceOf(*resolved)) {
    error(label + " runs " + program + ", which leads to " + *place + kNotApproved);
  } else if (!somethingAt(*resolved)) {
    error(label + " runs " + program + ", which doesn't exist");
  } else if (!isExecutableFile(*resolved)) {
    error(label + " runs " + program + ", which isn't executable: chmod +x it");
  }
}

namespace {

// What ends a word of a shell line, and may stand right before a path.
bool isShellBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

// A character a path may hold in a shell line outside quotes: nothing the
// shell expands, quotes or escapes.
bool isPlainPathByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+@,:%=-").find(c) != std::string_view::npos;
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a shell line's first word lies: after the blanks that begin the line,
// up to the first byte that ends a word for the shell. Empty for a blank line.
std::pair<std::size_t, std::size_t> firstWord(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !isShellBreak(line[end])) ++end;
  return {begin, end};
}

// Whether the shell reads a program word as it is written: plain path bytes
// only, after a leading ${plugin}/ or ~/ (which the filling or the shell turn into a folder).
bool isPlainProgramWord(std::string_view word) {
  for (std::string_view lead : {std::string_view("${plugin}/"), std::string_view("~/")}) {
    if (word.starts_with(lead)) {
      word.remove_prefix(lead.size());
      break;
    }
  }
  return std::all_of(word.begin(), word.end(), isPlainPathByte);
}

// One way a program text names a folder: the text searched for, and whether
// it is a variable's name (written $NAME or ${NAME}) or a placeholder as it stands.
struct FolderName {
  std::string_view text;
  bool variable;
  bool agentPart;  // names the agent part's folder rather than the plugin's
};

constexpr FolderName kFolderNames[] = {
    {"${plugin}", false, false},
    {"VESK_PLUGIN_DIR", true, false},
    {"CLAUDE_PLUGIN_ROOT", true, true},
};

}  // namespace

void Run::checkPlaces(std::string_view text, bool shellLine, const std::string& label,
                      const std::optional<std::string>& agentPart) {
  const std::string shownText = q(text);
  for (const FolderName& name : kFolderNames) {
    // Each part has its own name for its folder; checkWords refuses the other's.
    if (name.agentPart != agentPart.has_value()) continue;
    for (std::size_t found = text.find(name.text); found != std::string_view::npos;
         found = text.find(name.text, found + 1)) {
      // The mention as a whole: the placeholder, $NAME or ${NAME}.
      std::size_t start = found;
      std::size_t end = found + name.text.size();
      bool wellFormed = true;
      if (name.variable) {
        if (found >= 2 && text.substr(found - 2, 2) == "${" && end < text.size() && text[end] == '}') {
          start = found - 2;
          end += 1;
        } else if (found >= 1 && text[found - 1] == '$' && (end == text.size() || !isNameByte(text[end]))) {
          start = found - 1;
        } else {
          wellFormed = false;
        }
      }
      const std::string mention(text.substr(start, end - start));
      const char before = start == 0 ? ' ' : text[start - 1];
      const bool quoted = shellLine && (before == '"' || before == '\'');
      const bool atStart = start == 0 || before == '=' || (shellLine && (quoted || isShellBreak(before)));
      // A closing quote right after the mention ends the word there, or the path goes on past it.
      const bool closed = quoted && end < text.size() && text[end] == before &&
                          (end + 1 == text.size() || isShellBreak(text[end + 1]));
      const bool followed =
          end == text.size() || text[end] == '/' || closed || (shellLine && !quoted && isShellBreak(text[end]));
      if (!wellFormed || !atStart || !followed) {
        error(label + " has " + shownText + ", which names a folder of the plugin other than at the start of a path, " +
              "as ${plugin}/");
        continue;
      }
      if (end == text.size() || text[end] != '/') {
        // In a shell line the folder alone leads on to paths no check can follow ("cd" there, then ".git/x").
        if (shellLine) {
          error(label + " has " + shownText + ", which names the plugin's folder alone in a shell line: name " +
                "each file as " + mention + "/ and its path");
        }
        continue;
      }
      // The path after the mention.
      std::size_t stop = end + 1;
      bool plain = true;
      if (!shellLine) {
        stop = text.size();
        plain = text.find("${", end) == std::string_view::npos;
      } else if (quoted) {
        stop = text.find(before, end + 1);
        if (stop == std::string_view::npos) {
          plain = false;
          stop = text.size();
        }
        for (std::size_t i = end + 1; i < stop && plain; ++i) {
          plain = text[i] != '$' && text[i] != '`' && text[i] != '\\' && text[i] != '"' && text[i] != '\'';
        }
        // The word ends with the quote, or the path goes on past it.
        if (stop + 1 < text.size() && !isShellBreak(text[stop + 1])) plain = false;
      } else {
        while (stop < text.size() && !isShellBreak(text[stop])) {
          if (!isPlainPathByte(text[stop])) plain = false;
          ++stop;
        }
      }
      const std::string rest(text.substr(end + 1, stop - end - 1));
      if (!plain) {
        error(label + " has " + shownText + ", where the path after " + mention +
              " holds what the shell or the filling would change");
        continue;
      }
      const std::string base = name.agentPart ? *agentPart : std::string(".");
      const std::string relative = rest.empty() ? base : base + "/" + rest;
      const auto resolved = resolve(relative, folder);
      if (!resolved) {
        error(label + " names " + mention + "/" + rest + ", which is outside the plugin");
      } else if (const auto place = unhashedPlaceOf(*resolved)) {
        error(label + " names " + mention + "/" + rest + ", which leads to " + *place + kNotApproved);
      }
    }
  }
}

namespace {

// Where a piece of a word ends, for the shell or for a program reading an
// option's value or a search path; quotes end one too, so that a later
// reader (an inner shell) is judged as well.
bool isPieceBreak(char c) {
  return isShellBreak(c) || c == '=' || c == ':' || c == '"' || c == '\'' || c == '`';
}

// The values Vesk fills into its own program lines, as ${NAME}.
bool isFilledValue(std::string_view name) {
  return name == "file" || name == "folder" || name == "line" || name == "selection" ||
         (name.starts_with("args.") && name.size() > 5);
}

// Letters, digits and "_", not starting with a digit.
bool isVariableName(std::string_view name) {
  return !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
         std::all_of(name.begin(), name.end(), isNameByte);
}

bool isSpecialParameter(char c) {
  return (c >= '0' && c <= '9') || std::string_view("?#@!*-$").find(c) != std::string_view::npos;
}

// Whether a word changes the folder the rest of its line runs in: a shell's
// own folder changes, or a program's option that runs it elsewhere.
bool changesFolder(std::string_view piece) {
  for (std::string_view builtin : {"cd", "pushd", "popd", "chdir"}) {
    if (piece == builtin) return true;
  }
  if (piece.starts_with("-C")) return true;
  if (!piece.starts_with("--")) return false;
  piece.remove_prefix(2);
  for (std::string_view name : {"chdir", "cwd", "dir", "directory", "workdir"}) {
    // Long options may be shortened to any prefix that is still theirs alone (--direc for --directory).
    if ((piece.size() >= 2 && name.starts_with(piece)) ||
        (piece.ends_with(name) && piece.size() > name.size() &&
         (piece[piece.size() - name.size() - 1] == '-' || piece[piece.size() - name.size() - 1] == '_'))) {
      return true;
    }
  }
  return false;
}

bool hasComponent(std::string_view path, std::string_view wanted) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (path.substr(at, slash - at) == wanted) return true;
    at = slash + 1;
  }
  return false;
}

}  // namespace

bool Run::checkWords(std::string_view text, bool shellLine, const std::string& label,
                     const std::optional<std::string>& agentPart, Word word) {
  const std::size_t before = issues.size();
  const std::string folderForm = agentPart ? "${CLAUDE_PLUGIN_ROOT}/" : "${plugin}/";
  const std::string allowed = " a program line names the plugin's files as " + folderForm +
                              "… and other programs by their name";

  // Variables and substitutions: only the plugin's folder (checkPlaces judges
  // where it stands) and the values Vesk fills in pass; a server's
  // environment may pass on one of the person's own variables whole.
  std::set<std::string> told;
  const auto refuse = [&](const std::string& mention, const std::string& why) {
    if (told.insert(mention).second) error(label + " has " + mention + why);
  };
  for (std::size_t at = text.find_first_of("$`"); at != std::string_view::npos;
       at = text.find_first_of("$`", at + 1)) {
    if (text[at] == '`') {
      refuse("`", ", which runs what it encloses and puts its output in its place:" + allowed);
      continue;
    }
    std::string name;
    std::size_t end = at + 1;
    bool braced = false;
    if (end < text.size() && text[end] == '{') {
      braced = true;
      const std::size_t close = text.find('}', end);
      end = close == std::string_view::npos ? text.size() : close + 1;
      name = std::string(text.substr(at + 2, (close == std::string_view::npos ? text.size() : close) - at - 2));
    } else if (end < text.size() && isNameByte(text[end]) && !(text[end] >= '0' && text[end] <= '9')) {
      while (end < text.size() && isNameByte(text[end])) ++end;
      name = std::string(text.substr(at + 1, end - at - 1));
    } else if (end < text.size() && isSpecialParameter(text[end])) {
      ++end;
      name = std::string(text.substr(at + 1, 1));
    } else if (end == text.size() || text[end] == ' ' || text[end] == '\t' || text[end] == '\n') {
      continue;  // a "$" standing alone is itself
    } else if (text[end] == '(') {
      refuse("$(", ", which runs what it encloses and puts its output in its place:" + allowed);
      continue;
    } else {
      refuse(std::string(text.substr(at, 2)), ", which the shell would read as more than a dollar sign:" + allowed);
      continue;
    }
    const std::string mention(text.substr(at, end - at));
    const bool folderName = agentPart ? name == "CLAUDE_PLUGIN_ROOT"
                                      : name == "VESK_PLUGIN_DIR" || (braced && name == "plugin");
    if (folderName) continue;
    if (!agentPart && braced) {
      if (!isFilledValue(name)) {
        refuse(mention, ", which isn't a value Vesk fills in (file, folder, line, selection, plugin or args.NAME)");
      }
      continue;
    }
    // The person's own variable, handed on whole to a server.
    const bool own = isVariableName(name) && !name.starts_with("VESK_") && !name.starts_with("CLAUDE_");
    if (word == Word::environment && own && mention.size() == text.size()) continue;
    refuse(mention, ", a variable:" + allowed);
    at = end - 1;
  }

  // Home folders: only the person's own, "~" or "~/...".
  for (std::size_t at = text.find('~'); at != std::string_view::npos; at = text.find('~', at + 1)) {
    if (at > 0 && !isPieceBreak(text[at - 1])) continue;
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '/' && !isPieceBreak(text[end])) ++end;
    if (end == at + 1) continue;
    std::size_t stop = end;
    while (stop < text.size() && !isPieceBreak(text[stop])) ++stop;
    error(label + " names " + std::string(text.substr(at, stop - at)) + ", in the home folder of " +
          std::string(text.substr(at + 1, end - at - 1)) + ", which only ~/ for your own may name");
  }

  // Pieces as a shell, an inner shell or an option's reader would split them.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && !isPieceBreak(text[end])) ++end;
    const std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    // What the line's other words reach is judged from the folder it starts in.
    if (changesFolder(piece)) {
      refuse(q(piece), ", which changes the folder the line runs in, so what its other words name can't be judged:" +
                           allowed);
      continue;
    }
    if (piece.empty() || piece.find('$') != std::string_view::npos) {
      // After a value Vesk fills in, a path stays below it.
      if (!agentPart && piece.starts_with("${") && !piece.starts_with("${plugin}") && hasComponent(piece, "..")) {
        error(label + " names " + std::string(piece) + ", which climbs with .. out of a value Vesk fills in");
      }
      continue;
    }
    const bool path = piece.find('/') != std::string_view::npos || piece == ".." || piece.starts_with('~');
    if (!path) continue;
    const bool full = piece.starts_with('/') || piece.starts_with('~');
    // A pattern names whatever files match it, wherever they came from.
    const bool expands = piece.find_first_of("*?[{\\") != std::string_view::npos;
    if (expands) {
      error(label + " names " + std::string(piece) +
            ", a path a shell would expand into others: write it plainly, without * ? [ { or \\");
      continue;
    }
    if (full) {
      if (hasComponent(piece, "..")) {
        error(label + " names " + std::string(piece) + ", a full path that climbs with ..: write it without ..");
      } else if (piece == "/proc" || piece.starts_with("/proc/") || piece.starts_with("/dev/fd")) {
        error(label + " names " + std::string(piece) + ", which leads wherever the program that reads it is");
      }
      continue;
    }
    const std::string normal = std::filesystem::path(piece).lexically_normal().string();
    if (normal == ".." || normal.starts_with("../")) {
      if (word != Word::program) {
        error(label + " names " + std::string(piece) + ", which climbs with .. out of the folder it runs in");
      }
    } else if (word != Word::program) {
      // The folder a line runs in is the session's for the agent, and anything may change it.
      errorOnce(relativeSentence(piece, label, agentPart));
    }
  }

  // Places named whole: a full or home path may not lead among the plugins
  // or into Vesk's support folder, which only ${plugin}/ may name; a
  // relative one may not lie where the content hash doesn't look.
  const auto root = resolve(".", folder);
  std::error_code ec;
  const auto canonical = [&](const std::filesystem::path& path) {
    const auto made = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : made.string();
  };
  const std::string plugins = canonical(VeskPaths::configDirectory() / "plugins");
  const std::string original = options.copiedFrom.empty() ? std::string() : canonical(options.copiedFrom);
  const std::string support = canonical(VeskPaths::supportDirectory());
  const auto within = [](const std::string& path, const std::string& top) {
    return !top.empty() && (path == top || path.starts_with(top == "/" ? top : top + "/"));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    char quote = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (shellLine && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == '=' || c == ':' || (shellLine && isShellBreak(c))) {
        break;
      }
    }
    std::string piece;
    for (char c : text.substr(at, end - at)) {
      if (c != '"' && c != '\'') piece += c;
    }
    at = end + 1;
    // Mentions of the folders are checkPlaces' part.
    if (piece.empty() || piece.find('$') != std::string::npos) continue;
    if (piece.starts_with('/') || piece == "~" || piece.starts_with("~/")) {
      const std::filesystem::path full =
          piece.starts_with('~') ? VeskPaths::homeDirectory() / piece.substr(std::min<std::size_t>(2, piece.size()))
                                 : std::filesystem::path(piece);
      const std::string place = canonical(full);
      const std::string written = full.lexically_normal().string();
      const auto into = [&](const std::string& top) { return within(place, top) || within(written, top); };
      if ((root && into(root->string())) || into(plugins) || into(original)) {
        error(label + " names " + piece + " by its full path, a place among the plugins: write ${plugin}/ and a path " +
              "inside the plugin");
      } else if (into(support)) {
        error(label + " names " + piece + ", a place in Vesk's support folder, where no plugin's program may reach");
      }
      continue;
    }
    if (word == Word::program) continue;
    std::string normal = std::filesystem::path(piece).lexically_normal().string();
    if (agentPart) normal = (std::filesystem::path(*agentPart) / normal).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == ".." || normal.starts_with("../")) continue;
    if (PluginTree::isUnhashedPlace(normal)) error(label + " names " + piece + kNotApproved);
  }
  return issues.size() == before;
}

namespace {

// How many shells may stand one inside another's -c text.
constexpr int kDeepestShell = 4;

// A simple command of a shell line: its words and the files it redirects to,
// as the shell hands them on, quotes taken away.
struct ShellCommand {
  std::vector<std::string> words;
  std::vector<std::string> targets;
};

// A shell line read by the grammar, or the first thing it doesn't read.
struct ReadLine {
  std::vector<ShellCommand> commands;
  std::optional<std::string> unread;
};

// The words of a shell line in the grammar checkLine allows.
ReadLine readLine(std::string_view text) {
  ReadLine out;
  ShellCommand command;
  std::string word;
  bool inWord = false;
  bool quotedWord = false;     // the word so far holds a quote
  bool toTarget = false;       // the next word is a redirection's file
  bool commandNeeded = false;  // after && || |, a command must follow
  const auto stop = [&](std::string what) {
    if (!out.unread) out.unread = std::move(what);
  };
  const auto endWord = [&] {
    if (!inWord) return;
    (toTarget ? command.targets : command.words).push_back(word);
    toTarget = false;
    word.clear();
    inWord = quotedWord = false;
  };
  // Ends the command at an operator; `joining` (&& || |) needs one on each side.
  const auto endCommand = [&](std::string_view op, bool joining) {
    endWord();
    if (toTarget) return stop(std::string(op));
    if (command.words.empty()) {
      if (!command.targets.empty() || joining || commandNeeded || op == ";") return stop(std::string(op));
      return;  // a line break after nothing
    }
    out.commands.push_back(std::move(command));
    command = {};
    commandNeeded = joining;
  };
  for (std::size_t i = 0; i < text.size() && !out.unread; ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\r') {
      endWord();
    } else if (c == '\n') {
      endCommand("\n", false);
    } else if (c == ';') {
      endCommand(";", false);
    } else if (c == '&' && next == '&') {
      endCommand("&&", true);
      ++i;
    } else if (c == '|' && next == '|') {
      endCommand("||", true);
      ++i;
    } else if (c == '|' && next != '&') {
      endCommand("|", true);
    } else if (c == '>' || c == '<') {
      // A file descriptor written right before it belongs to it.
      const bool descriptor = inWord && !quotedWord && !word.empty() &&
                              std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; });
      if (descriptor) word.clear(), inWord = false;
      endWord();
      if (toTarget) return stop(std::string(1, c)), out;
      if (c == '>' && next == '>') {
        ++i;
      } else if (c == '>' && next == '&') {
        // Onto another descriptor: digits only.
        std::size_t end = i + 2;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == i + 2) return stop(">&"), out;
        i = end - 1;
        continue;
      } else if (next == '<' || next == '>' || next == '(' || next == '|' || next == '&') {
        return stop(std::string(text.substr(i, 2))), out;
      }
      toTarget = true;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return stop("'"), out;
      word += text.substr(i + 1, close - i - 1);
      inWord = quotedWord = true;
      i = close;
    } else if (c == '"') {
      std::size_t at = i + 1;
      for (; at < text.size() && text[at] != '"'; ++at) {
        // Inside double quotes a backslash escapes these; before others it is itself.
        if (text[at] == '\\' && at + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[at + 1]) != std::string_view::npos) {
          return stop("\\"), out;
        }
        word += text[at];
      }
      if (at == text.size()) return stop("\""), out;
      inWord = quotedWord = true;
      i = at;
    } else if (c == '\\' || c == '(' || c == ')' || c == '&' || c == '|' || (c == '#' && !inWord) ||
               (static_cast<unsigned char>(c) < 0x20) || c == 0x7f) {
      return stop(std::string(1, c)), out;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (out.unread) return out;
  endWord();
  if (toTarget || (commandNeeded && command.words.empty())) {
    out.unread = "the end of the line";
    return out;
  }
  if (!command.words.empty()) out.commands.push_back(std::move(command));
  return out;
}

// What a program is to the judge of what a line reaches.
enum class ProgramKind {
  other,
  changesFolder,  // a shell's own folder change
  shell,          // reads shell code: its -c text is judged again
  language,       // reads code of another language: only its script may follow
  textProgram,    // reads a program text (awk, sed): only -f and its script may follow
  builds,         // runs commands it builds as it runs
  splits,         // env, which may split a text into a command (-S)
};

ProgramKind kindOf(std::string_view name) {
  for (std::string_view n : {"cd", "pushd", "popd", "chdir"}) {
    if (name == n) return ProgramKind::changesFolder;
  }
  for (std::string_view n : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "rbash"}) {
    if (name == n) return ProgramKind::shell;
  }
  for (std::string_view n : {"xargs", "parallel", "eval", "trap", "watch"}) {
    if (name == n) return ProgramKind::builds;
  }
  if (name == "env") return ProgramKind::splits;
  // Versions written after the name (python3.12, perl5.36, lua5.4) are the same language.
  std::string_view bare = name;
  while (!bare.empty() && ((bare.back() >= '0' && bare.back() <= '9') || bare.back() == '.')) bare.remove_suffix(1);
  for (std::string_view n : {"awk", "gawk", "mawk", "nawk", "sed", "gsed"}) {
    if (bare == n) return ProgramKind::textProgram;
  }
  for (std::string_view n : {"python", "pypy", "perl", "ruby", "irb", "jruby", "node", "nodejs", "deno", "bun",
                             "php", "lua", "luajit", "tclsh", "wish", "expect", "Rscript", "R", "julia", "osascript",
                             "pwsh", "powershell", "fish", "csh", "tcsh", "guile", "racket", "gjs", "groovy",
                             "ocaml", "swift", "scala", "elixir", "erl", "escript", "runghc", "nu", "xonsh", "elvish",
                             "busybox", "jshell", "kotlin", "sbcl", "clisp", "gdb", "vim", "nvim", "emacs",
                             "jython"}) {
    // A longer name held anywhere in the program's (python3-dbg, ipython3, pythonw) is the same language.
    if (bare == n || (n.size() >= 4 && name.find(n) != std::string_view::npos)) return ProgramKind::language;
  }
  return ProgramKind::other;
}

// Words a shell reads as the start of a compound command.
// Whether a command's first word sets a variable (NAME=value) rather than naming a program.
bool isAssignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos || (word[0] >= '0' && word[0] <= '9')) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool isReservedWord(std::string_view word) {
  for (std::string_view w : {"if", "then", "else", "elif", "fi", "do", "done", "case", "esac", "while", "until",
                             "for", "select", "function", "time", "coproc", "{", "}", "[[", "]]", "!"}) {
    if (word == w) return true;
  }
  return false;
}

// A byte a program's bare name may hold.
bool isProgramNameByte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || isNameByte(c) ||
         std::string_view(".+-@,%:").find(c) != std::string_view::npos;
}

// Whether a word starts with the part's own folder and a "/".
bool underOwnFolder(std::string_view word, const std::optional<std::string>& agentPart) {
  if (agentPart) return word.starts_with("${CLAUDE_PLUGIN_ROOT}/") || word.starts_with("$CLAUDE_PLUGIN_ROOT/");
  return word.starts_with("${plugin}/") || word.starts_with("$VESK_PLUGIN_DIR/") ||
         word.starts_with("${VESK_PLUGIN_DIR}/");
}

// Whether a word may name the script a language or a shell reads: a file
// whose bytes were shown, or the person's own.
bool isScriptWord(std::string_view word, const std::optional<std::string>& agentPart) {
  if (underOwnFolder(word, agentPart) || word.starts_with('/') || word.starts_with("~/")) return true;
  if (agentPart || !word.starts_with("${")) return false;
  const std::size_t close = word.find('}');
  return close != std::string_view::npos && isFilledValue(word.substr(2, close - 2));
}

}  // namespace

std::string Run::relativeSentence(std::string_view word, const std::string& label,
                                  const std::optional<std::string>& agentPart) {
  const std::string folderForm = agentPart ? "${CLAUDE_PLUGIN_ROOT}/" : "${plugin}/";
  const std::string allowed = " a program line names the plugin's files as " + folderForm +
                              "… and other programs by their name";
  if (agentPart) {
    return label + " has " + std::string(word) + ", a path relative to the folder the agent runs it in, the " +
           "session's, not the plugin's:" + allowed;
  }
  return label + " has " + std::string(word) + ", a path relative to the folder the line runs in, which no check " +
         "can know once anything may change it:" + allowed;
}

void Run::checkLine(std::string_view text, const std::string& label, const std::optional<std::string>& agentPart,
                    int depth, bool optionText) {
  const std::string lineForm = "a line is simple commands joined by ; && || or |, each word plain or quoted plain "
                               "text, with > >> or < into a plain file";
  if (depth > kDeepestShell) {
    errorOnce(label + " has " + q(text) + ", a shell inside more than " + std::to_string(kDeepestShell) +
              " others, which no check here follows");
    return;
  }
  const ReadLine read = readLine(text);
  if (read.unread) {
    errorOnce(label + " has " + q(*read.unread) + " in " + q(text) + ", which a line here may not hold: " + lineForm);
    return;
  }
  for (const ShellCommand& command : read.commands) {
    checkCommand(command.words, label, agentPart, depth, optionText);
    for (const std::string& target : command.targets) {
      if (target.empty() || target.starts_with('$') || target.starts_with('/') || target.starts_with('~')) continue;
      if (target.find('/') != std::string::npos || target == "." || target == "..") {
        errorOnce(relativeSentence(target, label, agentPart));
      }
    }
  }
}

void Run::checkCommand(const std::vector<std::string>& words, const std::string& label,
                       const std::optional<std::string>& agentPart, int depth, bool optionText) {
  if (words.empty()) return;
  const std::string folderForm = agentPart ? "${CLAUDE_PLUGIN_ROOT}/" : "${plugin}/";
  const std::string allowed = " a program line names the plugin's files as " + folderForm +
                              "… and other programs by their name";
  const std::string computes = ": code for another language computes paths no check can follow, so name its script "
                               "as ";
  const std::string builds = ", which runs a command it builds as it runs, so what that reaches can't be judged:";

  // The program: a bare name, a full or home path, or a path under the part's folder.
  const std::string& program = words.front();
  const bool folderLed = underOwnFolder(program, agentPart);
  const bool full = program.starts_with('/') || program.starts_with("~/");
  if (!folderLed && !full && program != ".") {
    if ((program.find('/') != std::string::npos && !program.starts_with('$')) || program == "..") {
      errorOnce(relativeSentence(program, label, agentPart));
    } else if (isReservedWord(program)) {
      errorOnce(label + " has " + q(program) + ", which begins a compound command: a line is simple commands " +
                "joined by ; && || or |");
    } else if ((!optionText || isAssignment(program)) &&
               (program.empty() || !std::all_of(program.begin(), program.end(), isProgramNameByte))) {
      errorOnce(label + " runs " + q(program) + ", which isn't a program's name, a full path or " + folderForm +
                "… and a path:" + allowed);
    }
  }

  std::set<std::size_t> shellTexts;  // words a shell reads as code, judged by checkLine
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir") {
      errorOnce(label + " has " + q(word) + builds + allowed);
      continue;
    }
    // A program named here, by its name or its full path, runs the words after it.
    if (word.empty() || word.find('$') != std::string::npos || word.starts_with('-')) continue;
    const bool named = word.find('/') == std::string::npos || word.starts_with('/');
    if (!named && !(i == 0 && word == ".")) continue;
    const std::string name(word == "." ? std::string_view("source") : LanguageCatalog::lastPathComponent(word));
    const std::size_t after = i + 1;
    const std::string_view following = after < words.size() ? std::string_view(words[after]) : std::string_view();
    const std::string readsInput = label + " runs " + name + " with no script, so it runs the code it reads from " +
                                   "its input, which no check can follow: name its script as " + folderForm +
                                   "… after " + name;
    switch (kindOf(name)) {
      case ProgramKind::other:
        if (name == "source" && (after == words.size() || !isScriptWord(following, agentPart))) {
          errorOnce(label + " runs " + word + " " + std::string(following) + computes + folderForm + "… right after " +
                    word);
        }
        break;
      case ProgramKind::changesFolder:
        errorOnce(label + " has " + q(word) + ", which changes the folder the line runs in, so what its other words " +
                  "name can't be judged:" + allowed);
        break;
      case ProgramKind::builds: errorOnce(label + " has " + q(word) + builds + allowed); break;
      case ProgramKind::splits:
        // Only variables set or unset come before the program env runs.
        for (std::size_t j = after; j < words.size(); ++j) {
          const std::string& option = words[j];
          if (option == "-i" || option == "--ignore-environment" || option == "-") continue;
          if (option == "-u" && j + 1 < words.size()) {
            ++j;
            continue;
          }
          if (option.starts_with("--unset=")) continue;
          if (option.starts_with('-') && option.size() > 1 && option.find('S') != std::string::npos &&
              !option.starts_with("--")) {
            errorOnce(label + " has " + q(option) + builds + allowed);
          } else if (option.starts_with('-')) {
            errorOnce(label + " has " + q(option) + ", an option of env no check here reads: env may only set (NAME=" +
                      "value) or unset (-u NAME, -i) variables before the program");
          } else if (option.find('=') == std::string::npos) {
            break;  // the program, judged as the words go on
          }
        }
        break;
      case ProgramKind::language:
        if (after == words.size()) {
          errorOnce(readsInput);
        } else if (!isScriptWord(following, agentPart)) {
          errorOnce(label + " runs " + name + " " + std::string(following) + computes + folderForm + "… right after " +
                    name);
          // The words after it are that language's code and its arguments, refused already.
          for (std::size_t j = after; j < words.size(); ++j) shellTexts.insert(j);
        }
        i = after;
        break;
      case ProgramKind::textProgram:
        if (following != "-f" || after + 1 >= words.size() || !isScriptWord(words[after + 1], agentPart)) {
          errorOnce(label + " runs " + name + " " + (after == words.size() ? std::string("alone") : std::string(following)) +
                    computes + "-f " + folderForm + "…");
          shellTexts.insert(after);  // refused as its program text already
        } else {
          // After its script, files: another option could add program text.
          for (std::size_t j = after + 2; j < words.size(); ++j) {
            if (words[j].size() > 1 && words[j].starts_with('-')) {
              errorOnce(label + " runs " + name + " " + words[j] + computes + "-f " + folderForm + "… and nothing " +
                        "else");
            }
          }
        }
        i = after + 1;
        break;
      case ProgramKind::shell: {
        // Options of letters only; -c takes the text after them, -s and -i read the input, -o and -O a name.
        std::size_t j = after;
        bool text = false;
        bool refused = false;
        for (; j < words.size() && words[j].size() > 1 && (words[j].front() == '-' || words[j].front() == '+'); ++j) {
          if (words[j] == "--") {
            ++j;
            break;
          }
          const std::string_view option = std::string_view(words[j]).substr(1);
          const bool letters = std::all_of(option.begin(), option.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          });
          if (!letters || option.find_first_of("siOo") != std::string_view::npos) {
            errorOnce(label + " runs " + name + " " + words[j] + ", an option no check here reads: name its script "
                      "as " + folderForm + "… or its line after -c");
            refused = true;
            break;
          }
          text = text || option.find('c') != std::string_view::npos;
        }
        if (refused) break;
        if (text) {
          if (j == words.size()) {
            errorOnce(readsInput);
          } else {
            shellTexts.insert(j);
            checkLine(words[j], label, agentPart, depth + 1);
          }
        } else if (j == words.size()) {
          errorOnce(readsInput);
        } else if (!isScriptWord(words[j], agentPart)) {
          errorOnce(label + " runs " + name + " " + words[j] + ", a script named from a folder no check can know: " +
                    "name it as " + folderForm + "…");
        }
        i = j;
        break;
      }
    }
  }

  // Text another program may run as a line, judged as one.
  for (std::size_t i = optionText ? 0 : 1; i < words.size(); ++i) {
    if (shellTexts.contains(i)) continue;
    const std::string_view word = words[i];
    const auto judge = [&](std::string_view text) {
      if (text.starts_with('!')) text.remove_prefix(1);
      checkLine(text, label, agentPart, depth + 1, true);
    };
    // An operator alone ("|", "2>&1") is no line, only an argument.
    const bool operatorsOnly = word.find_first_not_of("0123456789;&|()<> \t") == std::string_view::npos;
    const bool line = !operatorsOnly && (word.starts_with('!') || word.find_first_of(" \t\n\r;&|()<>`") !=
                                                                      std::string_view::npos);
    if (line) {
      shellTexts.insert(i);
      judge(word);
    }
    // An option's value, which its program may run as a command (a pager, an editor, a shell).
    if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
      const std::string_view value = word.substr(equals + 1);
      if (!value.empty() && value.find_first_of("$/~-") != 0 &&
          value.find_first_not_of("0123456789;&|()<> \t") != std::string_view::npos) {
        shellTexts.insert(i);
        if (value.starts_with('!') || value.find_first_of(" \t\n\r;&|()<>`") != std::string_view::npos) {
          judge(value);
        } else {
          // One word: each of its pieces between "=" as a program named alone, no deeper.
          for (std::size_t at = 0; at <= value.size();) {
            const std::size_t end = std::min(value.find('=', at), value.size());
            const std::string_view piece = value.substr(at, end - at);
            at = end + 1;
            if (!piece.empty() && piece.find_first_of("$/~-") != 0) {
              checkCommand({std::string(piece)}, label, agentPart, depth, true);
            }
          }
        }
      }
    }
  }

  // Relative paths, in any word a program reads as it stands.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (shellTexts.contains(i)) continue;
    const std::string_view word = words[i];
    for (std::size_t at = 0; at <= word.size();) {
      const std::size_t end = std::min(word.find_first_of("=:", at), word.size());
      const std::string_view piece = word.substr(at, end - at);
      at = end + 1;
      if (piece.empty() || piece.starts_with('$') || piece.starts_with('/') || piece.starts_with('~')) continue;
      if (piece.find('/') != std::string_view::npos || piece == "." || piece == "..") {
        errorOnce(relativeSentence(piece, label, agentPart));
      }
    }
  }
}

void Run::checkArguments(const std::vector<std::string>& arguments, const std::string& label) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    checkPlaces(arguments[i], false, label);
    checkWords(arguments[i], false, label);
  }
}

void Run::checkLocalBins(const std::vector<std::string>& folders, const std::string& label) {
  for (const std::string& entry : folders) {
    bool plain = !entry.empty() && !entry.starts_with('/') && !entry.starts_with('~') &&
                 entry.find('$') == std::string::npos && entry.find('\\') == std::string::npos;
    std::size_t at = 0;
    while (plain && at <= entry.size()) {
      const std::size_t slash = std::min(entry.find('/', at), entry.size());
      plain = entry.substr(at, slash - at) != "..";
      at = slash + 1;
    }
    if (!plain) {
      error(label + " looks for its program in " + q(entry) +
            ", and localBins should be folders inside the workspace, like node_modules/.bin");
    }
  }
}

void Run::checkFile(std::string_view path, const std::string& label) {
  const std::string shown(path);
  if (PluginTree::isInSkippedFolder(path)) {
    error(label + ": " + shown + " is inside a folder that isn't part of what's approved");
    return;
  }
  const auto resolved = resolve(path, folder);
  if (!resolved) {
    error(label + ": " + shown + " is outside the plugin");
  } else if (const auto place = unhashedPlaceOf(*resolved)) {
    error(label + ": " + shown + " leads to " + *place + kNotApproved);
  } else if (!somethingAt(*resolved)) {
    error(label + ": " + shown + " doesn't exist");
  }
}

void Run::checkProvider(const PluginManifest::Provider& provider, const std::string& label) {
  if (provider.exec && !provider.process) {
    checkProgram(*provider.exec, label);
    return;
  }
  if (provider.exec.has_value() == provider.process.has_value()) {
    error(label + " needs either " + q("exec") + " or " + q("process"));
    return;
  }
  if (!processIDs.contains(*provider.process)) {
    error(label + " asks process " + q(*provider.process) + ", which isn't declared");
  }
  if (!provider.method) error(label + " asks a process, and needs a " + q("method"));
}

void Run::checkRefresh(const std::optional<PluginManifest::Refresh>& refresh, const std::string& label) {
  if (!refresh || !refresh->every || !(*refresh->every < 30)) return;
  const double every = std::trunc(*refresh->every);
  // Whole numbers beyond 64 bits are written as they are.
  const std::string shown =
      std::fabs(every) < 9.2e18 ? std::to_string(static_cast<std::int64_t>(every)) : fmt::format("{:.0f}", every);
  error(label + " refreshes every " + shown + " seconds, and 30 is the shortest allowed");
}

bool Run::isOwnCommand(std::string_view reference) const {
  const std::string prefix = manifest.name + ".";
  if (reference.starts_with(prefix)) reference.remove_prefix(prefix.size());
  return commandIDs.contains(std::string(reference));
}

void Run::wholeManifest() {
  if (!isValidName(manifest.name)) {
    error("name " + q(manifest.name) + " should be lowercase letters, numbers and dashes");
  }
  if (!PluginVersion::parse(manifest.version)) {
    error("version " + q(manifest.version) + " isn't a version like 1.2.3");
  }
  if (manifest.apiVersion != PluginManifest::currentAPI) {
    error(fmt::format("it's written for plugin API {}, and this Vesk speaks {}", manifest.apiVersion,
                      PluginManifest::currentAPI));
  }
  if (!manifest.vesk) {
    warning("it doesn't say which versions of Vesk it works with: add " + q("vesk") + ": " + q(">=" + veskVersion));
    return;
  }
  const auto fits = PluginVersionRange::contains(veskVersion, *manifest.vesk);
  if (!fits) {
    error("vesk " + q(*manifest.vesk) + " isn't a version range like >=0.1.0 <2");
  } else if (!*fits) {
    error("it needs Vesk " + *manifest.vesk + ", and this is " + veskVersion);
  }
}

void Run::uniqueIDs() {
  std::vector<std::string> ids;
  for (const auto& command : listOf(manifest.commands)) ids.push_back(command.id);
  checkUnique(ids, "commands");
  commandIDs.insert(ids.begin(), ids.end());
  ids.clear();
  for (const auto& process : listOf(manifest.processes)) ids.push_back(process.id);
  checkUnique(ids, "processes");
  processIDs.insert(ids.begin(), ids.end());
  ids.clear();
  for (const auto& panel : listOf(manifest.panels)) ids.push_back(panel.id);
  checkUnique(ids, "panels");
  panelIDs.insert(ids.begin(), ids.end());
}

void Run::commands() {
  for (const auto& command : listOf(manifest.commands)) {
    const std::string label = "command " + q(command.id);
    if (command.actions().size() != 1) {
      error(label + " should do one thing: one of exec, terminal, panel, ask or process");
    }
    if (command.exec) checkProgram(*command.exec, label);
    if (command.terminal && command.terminal->find_first_not_of(" \t") != std::string::npos) {
      // The program is the first word as the shell splits it ("bin/ok;.git/x" runs bin/ok, then .git/x).
      const std::string_view whole = *command.terminal;
      const auto [begin, end] = firstWord(whole);
      const std::string program(whole.substr(begin, end - begin));
      if (!isPlainProgramWord(program)) {
        error(label + " runs " + program + ", which the shell would read otherwise: name the program with " +
              "letters, digits and ._/+@,:%=- only");
      } else {
        checkProgram({program}, label, false);
      }
      checkLine(whole, label, std::nullopt, 0);
      const std::string_view rest = whole.substr(end);
      checkPlaces(rest, true, label);
      checkWords(rest, true, label);
      if (PluginTemplate::hasQuotedValue(*command.terminal)) {
        error(label +
              " has ${…} inside quotes. Values are quoted for you, and quotes around them let a value run as a "
              "command");
      }
    }
    if (command.panel && !panelIDs.contains(*command.panel)) {
      error(label + " opens panel " + q(*command.panel) + ", which isn't declared");
    }
    if (command.process && !processIDs.contains(*command.process)) {
      error(label + " asks process " + q(*command.process) + ", which isn't declared");
    }
    if (command.process && !command.method) error(label + " asks a process, and needs a " + q("method"));
    if (command.key) {
      if (auto problem = Keymap::keyProblem(*command.key, command.id, {})) {
        error(label + ": " + problem->english());
      } else if (auto strokes = Keymap::parseStrokes(*command.key); strokes && defaultStrokes().contains(*strokes)) {
        warning(label + " wants " + *command.key + ", which Vesk already uses, so it won't get it");
      }
    }
  }
}

void Run::settings() {
  for (const auto& setting : listOf(manifest.settings)) {
    const std::string label = "setting " + q(setting.key);
    if (!settingKeys.insert(setting.key).second) error("two settings are called " + q(setting.key));
    if (!isSettingKey(setting.key)) error(label + " should be letters, numbers, dots, dashes and underscores");
    if (setting.type == PluginManifest::Setting::Kind::choice && (!setting.options || setting.options->empty())) {
      error(label + " is a choice, and needs " + q("options"));
    }
    if (setting.type == PluginManifest::Setting::Kind::number && setting.min && setting.max &&
        !(*setting.max > *setting.min)) {
      error(label + " has min at or above max");
    }
  }
}

void Run::grammars() {
  for (const auto& grammar : listOf(manifest.grammars)) {
    const std::string label = "grammar " + grammar.scope;
    grammarScopes.insert(grammar.scope);
    const bool skipped = PluginTree::isInSkippedFolder(grammar.path);
    if (skipped) error(label + ": " + grammar.path + " is inside a folder that isn't part of what's approved");
    const auto resolved = resolve(grammar.path, folder);
    if (!resolved) {
      error(label + ": " + grammar.path + " is outside the plugin");
      continue;
    }
    if (const auto place = skipped ? std::nullopt : unhashedPlaceOf(*resolved)) {
      error(label + ": " + grammar.path + " leads to " + *place + kNotApproved);
    }
    const auto bytes = PluginFileRead::bytes(*resolved, PluginGrammars::maxFileSize);
    if (!bytes) {
      error(label + ": can't read " + grammar.path);
      continue;
    }
    const auto parsed = PluginGrammars::parse(*bytes);
    if (!parsed) {
      error(label + ": " + grammar.path + " isn't a JSON or property list grammar");
      continue;
    }
    const auto scopeName = parsed->find("scopeName");
    if (scopeName != parsed->end() && scopeName->second.stringValue() &&
        *scopeName->second.stringValue() != grammar.scope) {
      error(label + ": the file says its scope is " + *scopeName->second.stringValue());
    }
  }
}

void Run::languages() {
  std::set<std::string> known;
  for (const auto& language : LanguageCatalog::all()) {
    if (language.grammar) known.insert(*language.grammar);
  }
  std::set<std::string> seen;
  for (const auto& language : listOf(manifest.languages)) {
    const std::string label = "language " + q(language.id);
    if (!seen.insert(language.id).second) error("two languages are called " + q(language.id));
    if (!isPlainID(language.id)) error(label + " id should be letters, numbers, dashes and underscores");
    const bool saysNothing = listOf(language.extensions).empty() && listOf(language.fileNames).empty() &&
                             listOf(language.interpreters).empty();
    if (saysNothing && !LanguageCatalog::language(language.id)) error(label + " doesn't say which files it's for");
    for (const std::string& extension : listOf(language.extensions)) {
      if (extension.starts_with('.')) error(label + ": write the extension " + extension + " without its dot");
    }
    if (language.grammar && !grammarScopes.contains(*language.grammar) && !known.contains(*language.grammar)) {
      error(label + " uses grammar " + *language.grammar + ", which neither this plugin nor Vesk has");
    }
    if (language.comment && language.comment->block && language.comment->block->size() != 2) {
      error(label + ": a block comment is [opening, closing]");
    }
    if (language.server) {
      if (language.server->commands.empty()) error(label + " has a server with no commands");
      for (const auto& command : language.server->commands) checkProgram(command, label + "'s server");
      if (language.server->localBins) checkLocalBins(*language.server->localBins, label + "'s server");
    }
  }
}

void Run::panels() {
  for (const auto& panel : listOf(manifest.panels)) {
    const std::string label = "panel " + q(panel.id);
    checkFile(panel.entry, label);
    if (!panel.entry.ends_with(".html") && !panel.entry.ends_with(".htm")) {
      warning(label + ": " + panel.entry + " doesn't look like a page");
    }
    if (const auto resolved = resolve(panel.entry, folder)) {
      const auto page = PluginFileRead::bytes(*resolved, maxPageSize);
      if (page && utf8::isValid(*page) && hasInlineScript(*page)) {
        error(label + ": " + panel.entry +
              " has a script inside the page, and panels only run scripts from their own files");
      }
    }
    if (!panel.allow) continue;
    for (const std::string& entry : listOf(panel.allow->network)) {
      if (!PluginNetwork::source(entry))
        error(label + ": " + q(entry) + " isn't an address like https://api.example.com");
    }
    for (const std::string& process : listOf(panel.allow->processes)) {
      if (!processIDs.contains(process)) error(label + " is allowed process " + q(process) + ", which isn't declared");
    }
    for (const std::string& command : listOf(panel.allow->commands)) {
      if (!isOwnCommand(command)) {
        warning(label + " can run " + q(command) +
                ", which isn't one of its own. vesk plugin verify checks it against this Vesk");
      }
    }
  }
}

void Run::viewers() {
  for (const auto& viewer : listOf(manifest.viewers)) {
    if (!panelIDs.contains(viewer.panel)) error("a viewer uses panel " + q(viewer.panel) + ", which isn't declared");
    if (viewer.patterns.empty()) error("the viewer for " + q(viewer.panel) + " has no file patterns");
  }
}

}  // namespace detail

std::vector<PluginIssue> validate(const PluginManifest& manifest, const std::filesystem::path& folder,
                                  std::string_view veskVersion, const Options& options) {
  return validate(manifest, folder, nullptr, veskVersion, options);
}

std::vector<PluginIssue> validate(const PluginManifest& manifest, const std::filesystem::path& folder,
                                  const PluginTree::Listing* listing, std::string_view veskVersion,
                                  const Options& options) {
  detail::Run run{manifest, folder, std::string(veskVersion), options, {}, {}, {}, {}, {}, {}, listing, std::nullopt,
                  std::nullopt};
  run.wholeManifest();
  run.uniqueIDs();
  run.commands();
  run.settings();
  run.grammars();
  if (options.midway) options.midway();
  run.languages();
  run.panels();
  run.viewers();
  run.sidebar();
  run.statusBar();
  run.fileButtons();
  run.sidebarMenus();
  run.highlights();
  run.fileMarks();
  run.commandQuestions();
  run.processes();
  run.test();
  run.agent();
  run.dependencies();
  run.links();
  run.specialFiles();
  run.unreadableFiles();
  run.shownTexts();
  run.reportLength();
  // Findings quote the plugin's own texts, and reach terminals and pages.
  for (PluginIssue& issue : run.issues) issue.message = VisibleText::marked(issue.message);
  return std::move(run.issues);
}

bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name.front())) return false;
  for (char c : name) {
    if (!lowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

namespace {

// The path with links followed as far as its components exist, then "." and
// ".." removed; without a trailing "/".
std::optional<std::string> standardised(const std::filesystem::path& path) {
  std::error_code ec;
  std::string out = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) return std::nullopt;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::filesystem::path> resolve(std::string_view path, const std::filesystem::path& folder) {
  if (path.empty() || path.starts_with('/') || path.starts_with('~')) return std::nullopt;
  const auto root = standardised(folder);
  const auto candidate = standardised(folder / std::filesystem::path(path));
  if (!root || !candidate) return std::nullopt;
  const std::string inside = *root == "/" ? *root : *root + "/";
  if (*candidate != *root && !candidate->starts_with(inside)) return std::nullopt;
  return std::filesystem::path(*candidate);
}

std::vector<std::string> settingReferences(std::string_view text) {
  static constexpr std::string_view marker = "${settings.";
  std::vector<std::string> names;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(marker, at);
    if (found == std::string_view::npos) break;
    const std::size_t close = text.find('}', found + marker.size());
    if (close == std::string_view::npos) break;
    names.emplace_back(text.substr(found + marker.size(), close - found - marker.size()));
    at = close + 1;
  }
  return names;
}

}  // namespace vesk::PluginValidator
