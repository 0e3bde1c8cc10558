/*
 * Decides whether a file can be run and builds the shell command for it. The path's extension
 * picks a template, first from the person's own ".ext" commands and then from the built-in rows,
 * where a command stored under the row's id replaces the row's own. That template passes through
 * the turned-off list, the folder for compiled programs, the link folder and the filling of
 * placeholders, in that order, because the filled text names paths in both folders. Links are made
 * last, and a plan that needs links it couldn't get carries a sentence to show instead of a
 * command. The tables are built once and then only read.
 */
#include "VeskCore/languages/run_commands.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/shell_lookup.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk {

// Must accept exactly the words that rawValue gives, so that a placement survives being written
// out and read back.
std::optional<RunPlacement> runPlacement(std::string_view raw) {
  if (raw == "below") return RunPlacement::below;
  if (raw == "right") return RunPlacement::right;
  if (raw == "tab") return RunPlacement::tab;
  return std::nullopt;
}

std::string_view rawValue(RunPlacement placement) {
  switch (placement) {
    case RunPlacement::below: return "below";
    case RunPlacement::right: return "right";
    case RunPlacement::tab: return "tab";
  }
  // Reached only by a value outside the enum, such as one cast from a number; it then reads as
  // "below".
  return "below";
}

std::string RunLanguage::shownExtensions() const {
  std::string shown;
  for (const auto& extension : extensions) {
    if (!shown.empty()) shown += ' ';
    shown += '.' + extension;
  }
  return shown;
}

namespace RunCommands {

namespace {

// The result is a view into `text` and lives no longer than it does. In "  a b " the first sign
// kept is at 2 and the last at 4, so 4 - 2 + 1 = 3 bytes remain: "a b".
std::string_view trimmedOfBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Why a command that needs links can't run: what needed them (the file, or
// the folder for compiled programs), where they were to go, what went
// wrong, and what would help.
std::string refusal(const std::string& what, const std::vector<RunAlias>& aliases, const std::string& programs) {
  bool forFile = false;
  bool forPrograms = false;
  // Each link sets one of the two flags: it stands for the programs folder when its target is that
  // very path, and otherwise for the file's side. `programs` is empty when the template has no
  // $out, and then every link counts for the file.
  for (const RunAlias& alias : aliases) (!programs.empty() && alias.target == programs ? forPrograms : forFile) = true;
  if (!forPrograms) {
    return "This file's path can't go into a command as it is, and Vesk couldn't make the link that stands for it in " +
           what + ". A file whose path holds only ASCII letters, digits and . _ + - / needs no link.";
  }
  return "Vesk keeps compiled programs in " + programs +
         ", whose path can't go into a command as it is, and it couldn't make the link that stands for that folder "
         "in " +
         what + "." + (forFile ? " This file's path needs a link too." : "") +
         " A runtime folder of your own (XDG_RUNTIME_DIR), or XDG_CACHE_HOME set to a folder of yours whose path "
         "holds only ASCII letters, digits and . _ + - /, would let the command name " +
         (forFile ? "them." : "it.");
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the template fills the out placeholder anywhere.
bool usesOutput(std::string_view commandTemplate) {
  // Searches for the key and then looks back for its sign, with `at` checked first so that the
  // subtraction can't wrap below zero. "$out", "${out}" and "$out.jar" all count; a plain "out" or
  // "-out" doesn't.
  for (std::size_t at = commandTemplate.find("out"); at != std::string_view::npos;
       at = commandTemplate.find("out", at + 1)) {
    if (at >= 1 && commandTemplate[at - 1] == '$') return true;
    if (at >= 2 && commandTemplate.substr(at - 2, 2) == "${") return true;
  }
  return false;
}

// A letter or a number, or a mark that belongs to the character before it.
bool isExtensionCodePoint(UChar32 cp, bool first) {
  // These signs let keys such as "c++" through. A dot falls to the default below, so "tar.gz" is
  // no extension key.
  if (cp == '+' || cp == '-' || cp == '_') return true;
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return !first;
    default:
      return false;
  }
}

}  // namespace

// For " .PY" the text becomes ".py", `start` is 1, `rest` is "py" and the answer is ".py". Text of
// dots alone, or none at all, gives nothing.
std::optional<std::string> tidyExtension(std::string_view key) {
  std::string text = unicode::lowercased(trimmedOfWhiteSpace(key));
  std::size_t start = text.find_first_not_of('.');
  if (start == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(start);
  // U8_NEXT moves `i` past a whole code point, so the loop has no step of its own, and it sets
  // `cp` below zero for bytes that aren't UTF-8, which refuses the key.
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(rest.size()); i < n;) {
    bool first = i == 0;
    UChar32 cp;
    U8_NEXT(rest.data(), i, n, cp);
    if (cp < 0 || !isExtensionCodePoint(cp, first)) return std::nullopt;
  }
  return "." + std::string(rest);
}

const std::vector<RunLanguage>& languages() {
  // The order matters: plan takes the first row that lists an extension. Ids are also the keys
  // under which a person's command replaces a row's, and extensions must be lower case without a
  // dot to match what plan looks for.
  static const std::vector<RunLanguage> rows = {
      {"python", "Python", {"py"}, "python3 $file"},
      {"javascript", "JavaScript", {"js", "mjs", "cjs"}, "node $file"},
      {"typescript", "TypeScript", {"ts", "mts", "cts"}, "node $file"},
      {"c", "C", {"c"}, "clang $file -o $out && $out"},
      {"cpp", "C++", {"cpp", "cc", "cxx", "c++"}, "clang++ -std=c++20 $file -o $out && $out"},
      {"java", "Java", {"java"}, "java $file"},
      {"go", "Go", {"go"}, "go run $file"},
      {"rust", "Rust", {"rs"}, "rustc $file -o $out && $out"},
      {"swift", "Swift", {"swift"}, "swift $file"},
      {"kotlin", "Kotlin", {"kt"}, "kotlinc $file -include-runtime -d $out.jar && java -jar $out.jar"},
      {"csharp", "C#", {"cs"}, "dotnet run $file"},
      {"ruby", "Ruby", {"rb"}, "ruby $file"},
      {"php", "PHP", {"php"}, "php $file"},
      {"lua", "Lua", {"lua"}, "lua $file"},
      {"perl", "Perl", {"pl"}, "perl $file"},
      {"r", "R", {"r"}, "Rscript $file"},
      {"haskell", "Haskell", {"hs"}, "runghc $file"},
      {"dart", "Dart", {"dart"}, "dart run $file"},
      {"shell", "Shell", {"sh", "bash"}, "bash $file"},
      {"zsh", "Zsh", {"zsh"}, "zsh $file"},
  };
  return rows;
}

std::optional<RunLanguage> language(std::string_view id) {
  for (const auto& row : languages())
    if (row.id == id) return row;
  return std::nullopt;
}

// A template beginning with one of these gets no program name at all: tool doesn't look past the
// word, so "time make" gives nothing, not "make".
const std::vector<std::string_view>& shellWords() {
  static const std::vector<std::string_view> words = {
      "cd",  "time",    "source", ".",     "exec",  "eval", "export", "builtin", "command", "set",    "ulimit",
      "umask", "if",    "for",    "while", "until", "case", "{",      "(",       "!",       "noglob", "nocorrect"};
  return words;
}

std::optional<std::string> extensionKey(std::string_view path) {
  std::string_view extension = LanguageCatalog::pathExtension(LanguageCatalog::lastPathComponent(path));
  if (extension.empty()) return std::nullopt;
  return "." + unicode::lowercased(extension);
}

// Nothing means there is no run to offer for this file; a plan with `refused` set means there is
// one, but a folder or link it needs couldn't be made.
std::optional<RunPlan> plan(std::string_view path, const Commands& commands, const std::vector<std::string>& off) {
  // No file's path holds a zero byte: a link to the path cut there would reach another file.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> key = extensionKey(path);
  if (!key) return std::nullopt;
  const std::string extension = key->substr(1);

  RunPlan made;
  // A person's ".ext" command wins over the row and takes the ".ext" as its key, so turning off
  // "python" leaves a person's own ".py" command on.
  if (auto own = commands.find(*key); own != commands.end()) {
    made.key = made.name = *key;
    made.commandTemplate = own->second;
  } else {
    const auto& rows = languages();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const RunLanguage& r) {
      return std::find(r.extensions.begin(), r.extensions.end(), extension) != r.extensions.end();
    });
    if (row == rows.end()) return std::nullopt;
    made.key = row->id;
    made.name = row->name;
    auto replaced = commands.find(row->id);
    made.commandTemplate = replaced != commands.end() ? replaced->second : row->command;
  }

  for (const auto& entry : off) {
    std::string_view trimmed = trimmedOfBlanks(entry);
    if (unicode::lowercased(trimmed) == made.key) return std::nullopt;
    // An entry with a dot turns off one extension whatever command was chosen: ".MJS" stops .mjs
    // files while .js files still run.
    if (trimmed.starts_with(".") && tidyExtension(trimmed) == key) return std::nullopt;
  }
  // A person's blank command for a row's id therefore hides the built-in one; it doesn't fall back
  // to it.
  if (trimmedOfBlanks(made.commandTemplate).empty()) return std::nullopt;

  made.directory = std::string(LanguageCatalog::deletingLastPathComponent(path));
  made.tool = tool(made.commandTemplate);
  RunFolders folders;
  // Made before the fill, which writes this folder's path into the command, and only for templates
  // that ask for it, so a plain "python3 $file" can't fail here.
  if (usesOutput(made.commandTemplate)) {
    auto folderMade = outputFolder();
    if (!folderMade) {
      made.refused = "Vesk couldn't make the folder for the compiled program in " + folderMade.error().description() + ".";
      return made;
    }
    folders.output = std::move(*folderMade);
  }
  // The link folder is swept on every run, whether or not this one needs links.
  auto links = linkFolder();
  // Without a link folder `folders.links` stays empty and the fill still goes ahead, because only
  // its list of aliases tells whether this command needs links.
  if (links) folders.links = *links;
  std::optional<RunFill> filled = expand(made.commandTemplate, path, folders);
  if (!filled) return std::nullopt;
  std::optional<std::string> failed;
  if (!links) {
    failed = links.error().description();
  } else if (auto linked = makeLinks(*links, filled->aliases); !linked) {
    failed = *links + " (" + linked.error().description() + ")";
  }
  // A failure counts only when the command names a link. A file with a plain path still runs when
  // the link folder can't be had or its sweep fails.
  if (failed && !filled->aliases.empty()) {
    made.refused = refusal(*failed, filled->aliases, folders.output);
  } else {
    made.command = std::move(filled->command);
    made.directory = std::move(filled->directory);
    // The note has to be built before the next line moves the aliases away.
    made.note = aliasNote(filled->aliases);
    made.aliases = std::move(filled->aliases);
  }
  return made;
}

std::string terminalStartLine(std::string_view shell) {
  const std::string_view name = LanguageCatalog::lastPathComponent(shell);
  // The single quotes keep $cwd unread until `pwd` is called, so it follows later changes of
  // folder; :q keeps a value with spaces as one word.
  if (name == "csh" || name == "tcsh") return "alias pwd 'echo $cwd:q'";
  return {};
}

// Reads the template before it is filled. "A=1 python3 $file" skips "A=1" and gives "python3"; a
// template of assignments alone gives nothing.
std::optional<std::string> tool(std::string_view commandTemplate) {
  std::optional<std::string_view> word;
  std::size_t i = 0;
  while (i < commandTemplate.size()) {
    while (i < commandTemplate.size() && isWhiteSpace(commandTemplate[i])) ++i;
    std::size_t start = i;
    while (i < commandTemplate.size() && !isWhiteSpace(commandTemplate[i])) ++i;
    if (i == start) break;
    std::string_view candidate = commandTemplate.substr(start, i - start);
    // Assignments (A=1) before the program are skipped.
    if (candidate.find('=') == std::string_view::npos || candidate.front() == '=') {
      word = candidate;
      break;
    }
  }
  if (!word) return std::nullopt;
  const auto& skipped = shellWords();
  if (std::find(skipped.begin(), skipped.end(), *word) != skipped.end()) return std::nullopt;
  if (!ShellLookup::isPlainName(*word)) return std::nullopt;
  return std::string(*word);
}

// Keys in `commands` that are neither a row's id nor begin with a dot are passed over. The
// turned-off list isn't consulted, so programs of turned-off languages are named too.
std::vector<std::string> tools(const Commands& commands) {
  std::vector<std::string> found;
  auto add = [&](std::string_view commandTemplate) {
    if (auto name = tool(commandTemplate)) found.push_back(std::move(*name));
  };
  for (const auto& row : languages()) {
    auto own = commands.find(row.id);
    add(own != commands.end() ? std::string_view(own->second) : std::string_view(row.command));
  }
  for (const auto& [key, commandTemplate] : commands)
    if (key.starts_with(".")) add(commandTemplate);
  // Sorting comes first because unique drops only neighbours: "node", which two built-in rows
  // start, is then left once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace RunCommands

}  // namespace vesk
