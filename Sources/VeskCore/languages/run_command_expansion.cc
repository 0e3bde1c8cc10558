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
  std::filesystem::path made = std::filesystem::absolute(path.empty() ? "." : std::filesystem::path(path), error);
  return error ? std::string(path) : made.string();
}

// A link's name for a target: its plain letters and a digest of the whole path.
std::string linkStem(std::string_view shownName, std::string_view fallback, std::string_view target) {
  return plainLetters(shownName, 40, fallback) + "_" + platform::hexDigest(platform::sha256(target), 8);
}

// The five values for one file, each a plain word, and the links they name.
class Values {
 public:
  Values(std::string_view path, const RunFolders& folders) {
    const std::string_view last = LanguageCatalog::lastPathComponent(path);
    const std::string_view folder = LanguageCatalog::deletingLastPathComponent(path);
    const std::string_view extension = LanguageCatalog::pathExtension(last);
    const bool plainExtension =
        !extension.empty() && extension.size() <= 16 && std::all_of(extension.begin(), extension.end(), [](char c) {
          return isAsciiLetterOrDigit(c) || c == '_' || c == '+' || c == '-';
        });
    const std::string target = absolute(path);
    fileLinkStem_ = linkStem(plainExtension ? withoutExtension(last) : last, "file", target);
    fileLink_ = RunAlias{joined(folders.links, fileLinkStem_ + (plainExtension ? "." + std::string(extension) : "")),
                         target};
    const std::string folderTarget = absolute(folder);
    folderLink_ = RunAlias{
        joined(folders.links, linkStem(LanguageCatalog::lastPathComponent(folderTarget), "folder", folderTarget)),
        folderTarget};

    file_ = plainOr(asWord(last), fileLink_);
    dir_ = plainOr(asWord(folder), folderLink_);
    const std::string nameWord = asWord(withoutExtension(last));
    name_ = {isPlainWord(nameWord) ? nameWord : fileLinkStem_, std::nullopt};
    path_ = inFolder(asWord(path), dir_, last, fileLink_);
    // $out: its folder (or a link to that) and a plain name made for it.
    const std::string out = outputPath(folders.output, path);
    const std::string outFolder = absolute(folders.output);
    const std::string_view outLeaf = LanguageCatalog::lastPathComponent(out);
    const Value outFolderValue = plainOr(
        asWord(folders.output),
        RunAlias{joined(folders.links, linkStem(LanguageCatalog::lastPathComponent(outFolder), "output", outFolder)),
                 outFolder});
    out_ = inFolder(asWord(out), outFolderValue, outLeaf, RunAlias{joined(folders.links, outLeaf), absolute(out)});
  }

  // The value of a key, and the link it names, if any.
  struct Value {
    std::string text;
    std::optional<RunAlias> link;
  };

  const Value& operator[](std::string_view key) const {
    if (key == "file") return file_;
    if (key == "name") return name_;
    if (key == "dir") return dir_;
    if (key == "path") return path_;
    return out_;
  }

 private:
  static Value plainOr(std::string word, const RunAlias& link) {
    if (isPlainWord(word)) return {std::move(word), std::nullopt};
    return {link.alias, link};
  }

  // A path: as it is when plain; else its folder's value and its plain last
  // component; else the link to the file itself.
  static Value inFolder(std::string word, const Value& folder, std::string_view last, const RunAlias& whole) {
    if (isPlainWord(word)) return {std::move(word), std::nullopt};
    if (isPlainComponent(last)) {
      std::string made = joined(folder.text, last);
      if (isPlainWord(made)) return {std::move(made), folder.link};
    }
    return {whole.alias, whole};
  }

  std::string fileLinkStem_;
  RunAlias fileLink_, folderLink_;
  Value file_, name_, dir_, path_, out_;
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

RunFill expand(std::string_view commandTemplate, std::string_view path, const RunFolders& folders) {
  const Values values(path, folders);
  RunFill filled;
  std::string& out = filled.command;
  out.reserve(commandTemplate.size() + 64);
  auto name = [&](const std::optional<RunAlias>& link) {
    if (link && std::find(filled.aliases.begin(), filled.aliases.end(), *link) == filled.aliases.end())
      filled.aliases.push_back(*link);
  };

  const std::vector<Place> found = places(commandTemplate);
  std::size_t at = 0;
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Place& place = found[k];
    std::string_view key = place.key;
    std::size_t end = place.at + place.length;
    // $dir/$file is the file's path, whatever stands for either.
    if (key == "dir" && k + 1 < found.size() && found[k + 1].key == "file" && found[k + 1].at == end + 1 &&
        commandTemplate[end] == '/') {
      key = "path";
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
    note += std::string(LanguageCatalog::lastPathComponent(aliases[k].alias)) + " is " +
            VisibleText::marked(aliases[k].target);
  }
  return note + ".";
}

std::string outputPath(std::string_view folder, std::string_view path) {
  std::string_view name = withoutExtension(LanguageCatalog::lastPathComponent(path));
  std::string leaf = isPlainComponent(name) ? std::string(name.substr(0, 64)) : plainLetters(name, 64, "program");
  return joined(folder, leaf + "-" + platform::hexDigest(platform::sha256(path), 8));
}

}  // namespace vesk::RunCommands
