// Filling a run command's placeholders. Every value that reaches the command
// is a plain word, written with no quoting: the file's own path pieces where
// they are plain, else links with plain names that point at the file or its
// folder. No value is quoted for one reader and read by another.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/run_command_words.h"
#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands {

namespace {

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isPlainByte(char c) { return isAsciiLetterOrDigit(c) || c == '.' || c == '_' || c == '+' || c == '-' || c == '/'; }
bool beginsWell(char c) { return isAsciiLetterOrDigit(c) || c == '_' || c == '/'; }
bool isNameChar(char c) { return isAsciiLetterOrDigit(c) || c == '_'; }
bool digitsAlone(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A component that may stand in a plain word: plain bytes, neither "." nor "..".
bool isPlainComponent(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), isPlainByte);
}

// A relative value that begins with another sign, or is digits alone, gets "./".
std::string asWord(std::string_view value) {
  if (!value.empty() && value.front() != '/' && (!beginsWell(value.front()) || digitsAlone(value)))
    return "./" + std::string(value);
  return std::string(value);
}

std::string_view withoutExtension(std::string_view last) {
  std::string_view extension = LanguageCatalog::pathExtension(last);
  if (extension.empty()) return last;
  return last.substr(0, last.size() - extension.size() - 1);
}

// A name's ASCII letters and digits, each run of anything else one "_", cut
// to `limit` bytes; `fallback` when nothing is left; "_" before a leading digit.
std::string plainLetters(std::string_view text, std::size_t limit, std::string_view fallback) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if (isAsciiLetterOrDigit(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return std::string(fallback);
  if (out.front() >= '0' && out.front() <= '9') out.insert(0, "_");
  return out;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + std::string(name);
}

std::string absolute(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  std::error_code error;
  std::filesystem::path made =
      path.empty() ? std::filesystem::current_path(error) : std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? std::string(path) : made.string();
}

// A link's name for a target: its plain letters and a digest of the whole path.
std::string linkStem(std::string_view shownName, std::string_view fallback, std::string_view target) {
  return plainLetters(shownName, 40, fallback) + "_" + platform::hexDigest(platform::sha256(target), 8);
}

// The components of an absolute path, without the empty ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// The values of one file, each a plain word, the links they name, and the
// folder the command runs in.
class Values {
 public:
  // The value of a placeholder, and the link it names, if any.
  struct Value {
    std::string text;
    std::optional<RunAlias> link;
  };

  Values(std::string_view path, const RunFolders& folders) : links_(folders.links) {
    const std::string_view last = LanguageCatalog::lastPathComponent(path);
    const std::string_view folder = LanguageCatalog::deletingLastPathComponent(path);
    const std::string_view stem = withoutExtension(last);
    const bool ownPlain = isPlainWord(asWord(last)) && isPlainWord(asWord(stem));
    if (!(ownPlain && inRealFolder(path, folder, last, stem)) && !(ownPlain && inFolderLink(folder, last, stem)))
      aloneInItsFolder(path, folder, last);
    out_ = output(path, folders);
  }

  const Value& operator[](std::string_view key) const {
    if (key == "file") return file_;
    if (key == "name") return name_;
    if (key == "dir") return dir_;
    if (key == "path") return path_;
    if (key == "dir/name") return pathStem_;
    return out_;
  }

  const std::string& directory() const { return directory_; }
  // The link the command's folder is reached through, if any.
  const std::optional<RunAlias>& directoryLink() const { return dir_.link; }

 private:
  // The folder as a plain word ($dir), and the folder the command runs in,
  // when the folder's whole path is plain.
  struct Folder {
    std::string word;
    std::string directory;
    bool madeAbsolute = false;
  };
  static std::optional<Folder> plainFolder(std::string_view folder) {
    Folder found{asWord(folder), std::string(folder)};
    if (!isPlainWord(found.word)) {
      // A bare name, or a relative folder that isn't plain: its absolute folder may be.
      found.word = absolute(folder);
      found.directory = found.word;
      found.madeAbsolute = true;
    }
    if (!isPlainWord(found.word)) return std::nullopt;
    // The command runs there: its working folder's whole path must hold no name that isn't plain.
    const std::string working = absolute(found.directory);
    const std::vector<std::string_view> parts = components(working);
    if (!std::all_of(parts.begin(), parts.end(), isPlainComponent)) return std::nullopt;
    return found;
  }

  // The path as it is, when that and its pieces are plain words.
  bool inRealFolder(std::string_view path, std::string_view folder, std::string_view last, std::string_view stem) {
    const std::optional<Folder> real = plainFolder(folder);
    if (!real) return false;
    const std::string& dir = real->word;
    const std::string whole = real->madeAbsolute ? joined(dir, last) : asWord(path);
    if (!isPlainWord(whole) || !isPlainWord(joined(dir, stem))) return false;
    directory_ = real->directory;
    dir_ = {dir, std::nullopt};
    file_ = {asWord(last), std::nullopt};
    name_ = {asWord(stem), std::nullopt};
    path_ = {whole, std::nullopt};
    pathStem_ = {joined(dir, stem), std::nullopt};
    return true;
  }

  // A link for the deepest folder whose own name isn't plain, its plain
  // subfolders after it, then the name; else a link for the file's folder.
  bool inFolderLink(std::string_view folder, std::string_view last, std::string_view stem) {
    const std::string real = absolute(folder);
    const std::vector<std::string_view> parts = components(real);
    std::size_t deepest = parts.size();
    for (std::size_t k = parts.size(); k-- > 0;) {
      if (!isPlainComponent(parts[k])) {
        deepest = k + 1;
        break;
      }
    }
    for (std::size_t linked : {deepest, parts.size()}) {
      std::string target = "/";
      for (std::size_t k = 0; k < linked; ++k) target = joined(target, parts[k]);
      const RunAlias link{
          joined(links_, linkStem(LanguageCatalog::lastPathComponent(target), "folder", target)), target};
      std::string dir = link.alias;
      for (std::size_t k = linked; k < parts.size(); ++k) dir = joined(dir, parts[k]);
      const std::string whole = joined(dir, last);
      if (linked == 0 || !isPlainWord(dir) || !isPlainWord(whole) || !isPlainWord(joined(dir, stem))) continue;
      dir_ = {dir, link};
      file_ = {whole, link};
      name_ = {asWord(stem), std::nullopt};
      path_ = file_;
      pathStem_ = {joined(dir, stem), link};
      directory_ = dir;
      return true;
    }
    return false;
  }

  // The file linked in a folder of its own, by its plain letters. The
  // command runs in the file's real folder when that folder's path is plain,
  // so that the program finds the files beside it and writes its own there;
  // else in the link's folder.
  void aloneInItsFolder(std::string_view path, std::string_view folder, std::string_view last) {
    const std::string_view extension = LanguageCatalog::pathExtension(last);
    const bool plainExtension =
        !extension.empty() && extension.size() <= 16 && std::all_of(extension.begin(), extension.end(), [](char c) {
          return isAsciiLetterOrDigit(c) || c == '_' || c == '+' || c == '-';
        });
    const std::string_view shown = plainExtension ? withoutExtension(last) : last;
    const std::string target = absolute(path);
    const std::string own = joined(links_, linkStem(shown, "file", target));
    const std::string innerStem = plainLetters(shown, 40, "file");
    const RunAlias link{joined(own, innerStem + (plainExtension ? "." + std::string(extension) : "")), target};
    file_ = {link.alias, link};
    path_ = file_;
    pathStem_ = {joined(own, innerStem), link};
    if (const std::optional<Folder> real = plainFolder(folder)) {
      dir_ = {real->word, std::nullopt};
      // By its whole path, so that it reaches the link from the real folder too.
      name_ = pathStem_;
      directory_ = real->directory;
      return;
    }
    dir_ = {own, link};
    name_ = {innerStem, link};
    directory_ = own;
  }

  // $out: its folder (or a link to that) and a plain name made for it.
  Value output(std::string_view path, const RunFolders& folders) const {
    const std::string out = outputPath(folders.output, path).value_or(std::string());
    if (isPlainWord(asWord(out))) return {asWord(out), std::nullopt};
    const std::string outFolder = absolute(folders.output);
    const RunAlias link{
        joined(links_, linkStem(LanguageCatalog::lastPathComponent(outFolder), "output", outFolder)), outFolder};
    return {joined(link.alias, LanguageCatalog::lastPathComponent(out)), link};
  }

  std::string links_;
  std::string directory_;
  Value file_, name_, dir_, path_, pathStem_, out_;
};

// One placeholder of the template: where it stands, how long it is, its key.
struct Place {
  std::size_t at = 0;
  std::size_t length = 0;
  std::string_view key;
};

// Every placeholder, left to right, without overlap: "$key" or "${key}" in
// double quotes (the quotes included), "${key}", or "$key" at a word's end.
std::vector<Place> places(std::string_view text) {
  std::vector<Place> found;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<detail::Placeholder> p;
    if (text[i] == '"') p = detail::quotedAt(text, i);
    if (!p && text[i] == '$') p = detail::bareAt(text, i);
    if (!p) {
      ++i;
      continue;
    }
    found.push_back(Place{i, p->length, p->key});
    i += p->length;
  }
  return found;
}

// Whether the line so far ends in a shell variable's name ($B, $1, $), which
// a value beginning with a name's character would lengthen.
bool endsInVariableName(std::string_view line) {
  std::size_t i = line.size();
  while (i > 0 && isNameChar(line[i - 1])) --i;
  return i > 0 && line[i - 1] == '$';
}

}  // namespace

bool isPlainWord(std::string_view text) {
  if (text.empty() || text.size() > kLongestPlainWord || digitsAlone(text)) return false;
  if (!std::all_of(text.begin(), text.end(), isPlainByte)) return false;
  if (text == "/") return true;
  std::string_view rest = text;
  if (rest.starts_with("./")) {
    rest.remove_prefix(2);
  } else if (!beginsWell(rest.front())) {
    return false;
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }
  while (true) {
    const std::size_t slash = rest.find('/');
    if (!isPlainComponent(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<RunFill> expand(std::string_view commandTemplate, std::string_view path, const RunFolders& folders) {
  // No file's path holds a zero byte: a link to the path cut there would reach another file.
  for (std::string_view text : {path, std::string_view(folders.output), std::string_view(folders.links)})
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const Values values(path, folders);
  RunFill filled;
  filled.directory = values.directory();
  std::string& out = filled.command;
  out.reserve(commandTemplate.size() + 64);
  auto name = [&](const std::optional<RunAlias>& link) {
    if (link && std::find(filled.aliases.begin(), filled.aliases.end(), *link) == filled.aliases.end())
      filled.aliases.push_back(*link);
  };
  // The command runs there, whatever it names.
  name(values.directoryLink());

  const std::vector<Place> found = places(commandTemplate);
  std::size_t at = 0;
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Place& place = found[k];
    std::string_view key = place.key;
    std::size_t end = place.at + place.length;
    // $dir/$file is the file's path, and $dir/$name it without its extension, whatever stands for each.
    if (key == "dir" && k + 1 < found.size() && found[k + 1].at == end + 1 && commandTemplate[end] == '/' &&
        (found[k + 1].key == "file" || found[k + 1].key == "name")) {
      key = found[k + 1].key == "file" ? "path" : "dir/name";
      end = found[k + 1].at + found[k + 1].length;
      ++k;
    }
    const auto& value = values[key];
    out.append(commandTemplate.substr(at, place.at - at));
    if (isNameChar(value.text.front()) && endsInVariableName(out)) out += "\"\"";
    // "./" before the file meant the one in this folder: a link stands there by its whole path.
    if (value.text.front() == '/' && out.ends_with("./") && (out.size() == 2 || !isPlainByte(out[out.size() - 3])))
      out.resize(out.size() - 2);
    out += value.text;
    name(value.link);
    at = end;
  }
  out.append(commandTemplate.substr(at));
  return filled;
}

std::string aliasNote(const std::vector<RunAlias>& aliases) {
  if (aliases.empty()) return {};
  std::string note = "In this command, ";
  for (std::size_t k = 0; k < aliases.size(); ++k) {
    if (k > 0) note += k + 1 == aliases.size() ? " and " : ", ";
    // Quoted, with no quote inside, so that no name reads as two.
    std::string target;
    for (char c : VisibleText::marked(aliases[k].target)) target += c == '"' ? std::string("<U+0022>") : std::string(1, c);
    note += std::string(LanguageCatalog::lastPathComponent(aliases[k].alias)) + " is \"" + target + "\"";
  }
  return note + ".";
}

std::optional<std::string> outputPath(std::string_view folder, std::string_view path) {
  if (folder.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view name = withoutExtension(LanguageCatalog::lastPathComponent(path));
  std::string leaf = isPlainComponent(name) ? std::string(name.substr(0, 64)) : plainLetters(name, 64, "program");
  return joined(folder, leaf + "-" + platform::hexDigest(platform::sha256(path), 8));
}

}  // namespace vesk::RunCommands
