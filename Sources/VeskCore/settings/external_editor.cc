/*
 * Finds the program of an outside editor, builds the arguments that open a file in it, and chooses
 * its name for the menu. locate() lists the folders of the search path, then the extra ones, and
 * returns the first executable file; displayName() asks it about each configured editor until one
 * is found. arguments() goes by the program's file name alone and does not look at the disk. The
 * only state kept is the list of extra folders, built once at first use.
 */
#include "VeskCore/settings/external_editor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::ExternalEditor {

namespace {

// The check for a regular file is needed because a folder can pass the X_OK test too. stat follows
// symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// First letter of each word upper case, the rest lower case.
std::string capitalized(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same in every interface language; Turkish rules, for one,
  // would give "i" a dotted capital.
  u.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

const std::vector<std::string>& extraSearchPaths() {
  static const std::vector<std::string> paths = [] {
    std::string home = VeskPaths::homeDirectory().string();
    return std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin", home + "/.local/bin", home + "/bin"};
  }();
  return paths;
}

std::optional<std::string> locate(std::string_view name, std::optional<std::string_view> pathEnv) {
  return locate(name, pathEnv, extraSearchPaths());
}

std::optional<std::string> locate(std::string_view name, std::optional<std::string_view> pathEnv,
                                  const std::vector<std::string>& extraFolders) {
  // A full path is never searched for elsewhere, even when nothing runnable is there.
  if (name.starts_with('/')) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  std::vector<std::string> folders;
  std::string_view rest = pathEnv.value_or("");
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // A shell takes an empty piece as the current folder; here it is dropped.
    if (!piece.empty()) folders.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  folders.insert(folders.end(), extraFolders.begin(), extraFolders.end());
  for (const auto& folder : folders) {
    // A relative folder (".", "bin", or under a relative HOME) would find a
    // program planted in whatever folder the app runs in.
    if (!folder.starts_with('/')) continue;
    std::string candidate = folder + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> arguments(std::string_view editor, std::string_view path, std::optional<std::int64_t> line,
                                   std::optional<std::int64_t> col) {
  // Folder and capitals do not matter: "/usr/local/bin/Code" counts as "code".
  std::string kind = unicode::lowercased(TextRules::lastPathComponent(editor));
  std::string target(path);
  if (line) {
    target.append(":").append(std::to_string(*line));
    if (col) target.append(":").append(std::to_string(*col));
  }
  if (!line) return {std::string(path)};
  if (kind == "code" || kind == "code-insiders" || kind == "cursor" || kind == "windsurf" || kind == "codium") {
    return {"--goto", target};
  }
  if (kind == "zed" || kind == "subl" || kind == "sublime") return {target};
  return {std::string(path)};
}

std::string displayName(const std::vector<std::string>& editors, std::optional<std::string_view> pathEnv) {
  for (const auto& editor : editors) {
    if (!locate(editor, pathEnv)) continue;
    std::string lowered = unicode::lowercased(editor);
    if (lowered == "code") return "VS Code";
    if (lowered == "zed") return "Zed";
    if (lowered == "cursor") return "Cursor";
    if (lowered == "subl") return "Sublime Text";
    if (lowered == "mate") return "TextMate";
    // Only the file name is shown: "/opt/bin/nova" gives "Nova".
    return capitalized(TextRules::lastPathComponent(editor));
  }
  return L10n::display("External Editor");
}

}  // namespace vesk::ExternalEditor
