#include "VeskCore/copies/shared_change.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cctype>
#include <map>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/shown_text.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/user_characters.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFirstLineStart = "From ";
constexpr std::string_view kFirstLineEnd = " Mon Sep 17 00:00:00 2001";
constexpr std::string_view kDigestHeader = "X-Vesk-Digest";

ChangeFailure notShared() { return ChangeFailure(PluginSentence::shown("That isn't a shared change.")); }

bool isPatchStart(std::string_view line) {
  return line.starts_with(kFirstLineStart) && line.ends_with(kFirstLineEnd);
}

// The value of the first header line "<name>: ...", trimmed of blanks.
std::optional<std::string> headerValue(const std::vector<std::string_view>& header, std::string_view name) {
  for (std::string_view line : header) {
    if (line.size() > name.size() + 1 && line.starts_with(name) && line.substr(name.size(), 2) == ": ") {
      return std::string(SourceGit::blanksTrimmed(line.substr(name.size() + 2)));
    }
  }
  return std::nullopt;
}

// The value of the last message line "<name>: ...", trimmed of blanks.
std::optional<std::string> trailer(std::string_view message, std::string_view name) {
  auto lines = SourceGit::pieces(message, '\n');
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->size() >= name.size() + 2 && line->starts_with(name) && line->substr(name.size(), 2) == ": ") {
      return std::string(SourceGit::blanksTrimmed(line->substr(name.size() + 2)));
    }
  }
  return std::nullopt;
}

// A path as git prints it, C-quoted when it holds unusual bytes, as plain text.
std::string unquoted(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
  std::string out;
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    if (path[i] != '\\' || i + 2 >= path.size()) {
      out += path[i];
      continue;
    }
    char next = path[++i];
    if (next >= '0' && next <= '7' && i + 2 < path.size() - 1) {
      out += static_cast<char>(((next - '0') << 6) | ((path[i + 1] - '0') << 3) | (path[i + 2] - '0'));
      i += 2;
      continue;
    }
    switch (next) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      default: out += next;
    }
  }
  return out;
}

// A path a patch may name: relative, inside the source folder, made of
// visible characters, and nowhere in git's own folder (".git" as a case-blind
// file system reads it, trailing dots and blanks dropped; "git~1", its short
// name). A name with a character that hides (a zero-width joiner inside
// ".git" reads as ".git" to some file systems) or a byte that isn't UTF-8 is
// refused whole.
bool isSafePatchPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || !utf8::isValid(path)) return false;
  // A tab is a character git quotes and a name may hold; a line feed is not.
  if (ShownText::visible(path, true) != path || path.find('\n') != std::string_view::npos) return false;
  for (std::string_view part : SourceGit::pieces(path, '/')) {
    if (part == ".." || part == ".") return false;
    std::string lower(part);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && (lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
    if (lower == ".git" || lower == "git~1") return false;
  }
  return true;
}

// The count of a hunk header's range ("-12,3" or "+5"): 1 when no count is given.
std::optional<long> rangeCount(std::string_view range) {
  std::size_t comma = range.find(',');
  if (comma == std::string_view::npos) return 1;
  std::string digits(range.substr(comma + 1));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
    return std::nullopt;
  }
  return std::stol(digits);
}

// A header name: unquoted, a trailing tab dropped, and the side's "a/" or
// "b/" taken off; "/dev/null" stands for no file. Nothing for any other form.
std::optional<std::string> sideName(std::string_view word, std::string_view side) {
  if (word.ends_with('\t')) word.remove_suffix(1);
  std::string name = unquoted(word);
  if (name == "/dev/null") return std::string();
  if (!name.starts_with(side)) return std::nullopt;
  return name.substr(side.size());
}

// Every name a git patch gives in its file headers: both names of each "diff
// --git" line (each way of reading it when a name holds " b/"), the "---"
// and "+++" names, and "rename from", "rename to", "copy from" and "copy
// to". Hunks are skipped by their line counts, so that no line of a file's
// text is taken for a header. Nothing when a header is of a form not understood.
std::optional<std::vector<std::string>> headerPaths(std::string_view patch) {
  std::vector<std::string> out;
  long oldLeft = 0, newLeft = 0;
  for (std::string_view line : SourceGit::pieces(patch, '\n')) {
    if (oldLeft > 0 || newLeft > 0) {
      char kind = line.empty() ? ' ' : line.front();
      if (kind == ' ') {
        --oldLeft;
        --newLeft;
      } else if (kind == '-') {
        --oldLeft;
      } else if (kind == '+') {
        --newLeft;
      } else if (kind != '\\') {
        return std::nullopt;
      }
      if (oldLeft < 0 || newLeft < 0) return std::nullopt;
      continue;
    }
    if (line.starts_with("@@ ")) {
      auto words = SourceGit::pieces(line, ' ');
      if (words.size() < 4 || !words[1].starts_with('-') || !words[2].starts_with('+')) return std::nullopt;
      auto removed = rangeCount(words[1]);
      auto added = rangeCount(words[2]);
      if (!removed || !added) return std::nullopt;
      oldLeft = *removed;
      newLeft = *added;
    } else if (line.starts_with("diff --git ")) {
      std::string_view rest = line.substr(11);
      bool read = false;
      for (std::string_view split : {" b/", " \"b/"}) {
        for (std::size_t at = rest.find(split); at != std::string_view::npos; at = rest.find(split, at + 1)) {
          auto first = sideName(rest.substr(0, at), "a/");
          auto second = sideName(rest.substr(at + 1), "b/");
          if (!first || !second) return std::nullopt;
          out.push_back(*first);
          out.push_back(*second);
          read = true;
        }
      }
      if (!read) return std::nullopt;
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      auto name = sideName(line.substr(4), line.front() == '-' ? "a/" : "b/");
      if (!name) return std::nullopt;
      if (!name->empty()) out.push_back(*name);
    } else {
      for (std::string_view key : {"rename from ", "rename to ", "copy from ", "copy to "}) {
        if (line.starts_with(key)) out.push_back(unquoted(line.substr(key.size())));
      }
    }
  }
  if (oldLeft > 0 || newLeft > 0) return std::nullopt;
  return out;
}

std::optional<SharedChange::Runs> runs(std::string_view path) {
  std::size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  if (first.starts_with(".")) return SharedChange::Runs::toolSetUp;
  if (slash == std::string_view::npos) return SharedChange::Runs::buildScript;
  if (first == "scripts") return SharedChange::Runs::buildScript;
  if (first == "checks") return SharedChange::Runs::check;
  return std::nullopt;
}

}  // namespace

std::int64_t SharedChange::added() const {
  std::int64_t sum = 0;
  for (const auto& file : files) sum += file.added;
  return sum;
}

std::int64_t SharedChange::removed() const {
  std::int64_t sum = 0;
  for (const auto& file : files) sum += file.removed;
  return sum;
}

bool SharedChange::hasCheck() const {
  for (const auto& file : files) {
    if (file.path == "checks/" + id + ".sh") return true;
  }
  return false;
}

std::string SharedChange::size() const {
  return PersonalChange::size(static_cast<std::int64_t>(files.size()), added() + removed());
}

std::vector<SharedChange::Flagged> SharedChange::flagged() const {
  std::vector<Flagged> out;
  for (const auto& file : files) {
    if (auto kind = runs(unquoted(file.path))) out.push_back(Flagged{file.path, *kind});
  }
  return out;
}

std::string SharedChange::summary() const {
  std::string out = PluginSentence::shown(
      hasCheck() ? "“%@”, %@, with its check, made on Vesk %@." : "“%@”, %@, no check, made on Vesk %@.",
      {sentence, size(), madeOn && !madeOn->empty() ? *madeOn : "?"});
  out += "\n";
  if (from) out += PluginSentence::shown("It says it's from %@, which nothing checks.", {*from}) + "\n";
  out += PluginSentence::shown("Checksum sha256:%@. It shows the file arrived whole, not who made it.", {digest}) +
         "\n";
  auto marked = flagged();
  if (!marked.empty()) {
    std::string groups;
    for (auto [kind, label] : {std::pair{Runs::buildScript, "%@ (build scripts)"}, std::pair{Runs::check, "%@ (checks)"},
                               std::pair{Runs::toolSetUp, "%@ (tool set-up)"}}) {
      std::string paths;
      for (const auto& one : marked) {
        if (one.runs == kind) paths += (paths.empty() ? "" : ", ") + one.path;
      }
      if (!paths.empty()) groups += (groups.empty() ? "" : "; ") + PluginSentence::shown(label, {paths});
    }
    out += PluginSentence::shown(
               "Read these first: they run when a copy is built or checked, before anyone tries it: %@.", {groups}) +
           "\n";
  }
  return out;
}

std::string SharedChange::digestOf(std::string_view text) { return platform::hexDigest(platform::sha256(text)); }

bool SharedChange::isUsableID(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string SharedChange::fileName(const std::string& sentence, const std::string& id) {
  std::string lower;
  icu::UnicodeString::fromUTF8(utf8::repaired(sentence)).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  // Words of letters and numbers, judged by each character's first code point.
  std::vector<std::string> words(1);
  UserCharacters characters(lower);
  for (std::size_t i = 0; i < characters.count(); ++i) {
    std::string_view character = characters.at(i);
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(character.data(), at, static_cast<std::int32_t>(character.size()), c);
    bool wordy = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                            u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
    if (wordy) {
      words.back().append(character);
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
  }
  if (words.back().empty()) words.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < 6; ++i) joined += (i ? "-" : "") + words[i];
  std::string stem;
  UserCharacters joinedCharacters(joined);
  joinedCharacters.appendTo(stem, 0, std::min<std::size_t>(48, joinedCharacters.count()));
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  // An id from outside becomes part of a path only when it can't step out of the folder.
  if (stem.empty()) stem = isUsableID(id) ? id : "change";
  return stem + "." + fileExtension;
}

tl::expected<SharedChange, ChangeFailure> SharedChange::read(const fs::path& file) {
  auto bytes = readSmallFile(file, kMaxBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) return tl::unexpected(notShared());
    return tl::unexpected(ChangeFailure(PluginSentence::shown("There's nothing at %@.", {file.string()})));
  }
  return parse(*bytes);
}

tl::expected<SharedChange, ChangeFailure> SharedChange::parse(std::string_view text) {
  if (text.size() >= kMaxBytes || !utf8::isValid(text)) return tl::unexpected(notShared());
  auto lines = SourceGit::pieces(text, '\n');
  if (!isPatchStart(lines.front())) return tl::unexpected(notShared());
  std::vector<std::string_view> header;
  bool ended = false;
  for (std::string_view line : lines) {
    if (line.empty()) {
      ended = true;
      break;
    }
    header.push_back(line);
  }
  if (!ended) return tl::unexpected(notShared());
  // One file, one patch: a second mail anywhere would be applied too.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (isPatchStart(lines[i])) return tl::unexpected(notShared());
  }
  auto digestValue = headerValue(header, kDigestHeader);
  if (!digestValue || !digestValue->starts_with("sha256:")) return tl::unexpected(notShared());
  const std::string digestLine = "\n" + std::string(kDigestHeader) + ": " + *digestValue + "\n";
  std::size_t at = text.find(digestLine);
  if (at == std::string_view::npos) return tl::unexpected(notShared());
  std::string sealed = std::string(text.substr(0, at + 1)) + std::string(text.substr(at + digestLine.size()));
  if (digestOf(sealed) != digestValue->substr(7)) {
    return tl::unexpected(ChangeFailure(PluginSentence::shown("It changed after it was shared, so it can't be added.")));
  }

  // git takes the mail apart in a scratch folder of its own.
  auto scratch = PluginArchive::ScratchFolder::make("veskchange-");
  if (!scratch) return tl::unexpected(ChangeFailure(scratch.error().description()));
  const fs::path folder = scratch->path();
  if (auto written = DurableFile::write(text, folder / "in.patch"); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  Tool::Options options;
  options.directory = folder.string();
  options.keptBytes = kMaxBytes;
  auto info = Tool::run("/bin/sh", {"-c", "exec /usr/bin/git mailinfo msg patch < in.patch"}, options);
  if (!info.ok()) return tl::unexpected(notShared());
  std::map<std::string, std::string, std::less<>> entries;
  for (std::string_view line : SourceGit::pieces(info.output, '\n')) {
    std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    entries[std::string(line.substr(0, colon))] = std::string(SourceGit::blanksTrimmed(line.substr(colon + 1)));
  }
  std::string message = readSmallFile(folder / "msg", kMaxBytes).value_or("");
  // Paths with unusual bytes come quoted, whatever the person's git settings.
  auto numbers = Tool::run(SourceGit::executable, {"-c", "core.quotePath=true", "apply", "--numstat", "patch"}, options);
  if (!numbers.ok()) return tl::unexpected(notShared());
  // Every file it names stays inside the source folder and out of git's own.
  auto named = headerPaths(readSmallFile(folder / "patch", kMaxBytes).value_or(""));
  if (!named) return tl::unexpected(notShared());
  for (const std::string& path : *named) {
    if (!isSafePatchPath(path)) return tl::unexpected(notShared());
  }

  SharedChange shared;
  for (std::string_view line : SourceGit::pieces(numbers.output, '\n')) {
    std::vector<std::string_view> parts;
    for (std::string_view part : SourceGit::pieces(line, '\t')) {
      if (!part.empty()) parts.push_back(part);
      if (parts.size() == 3) break;
    }
    if (parts.size() != 3) continue;
    // The path is the rest of the line, tabs and all.
    std::string_view path = line.substr(static_cast<std::size_t>(parts[2].data() - line.data()));
    if (!isSafePatchPath(unquoted(path))) return tl::unexpected(notShared());
    shared.files.push_back(File{std::string(path), SourceGit::count(parts[0]), SourceGit::count(parts[1])});
  }
  auto subject = entries.find("Subject");
  if (subject == entries.end() || subject->second.empty() || shared.files.empty()) return tl::unexpected(notShared());

  // Names and sentences from someone else reach terminals: no control
  // characters from here on.
  shared.text = std::string(text);
  shared.sentence = plainName(subject->second);
  if (shared.sentence.empty()) return tl::unexpected(notShared());
  shared.id = plainName(trailer(message, "Vesk-Change").value_or(""));
  if (auto surface = trailer(message, "Vesk-Surface")) shared.surface = plainName(*surface);
  std::vector<std::string> words;
  const std::string release = plainName(headerValue(header, "X-Vesk-Release").value_or(""));
  for (std::string_view word : SourceGit::pieces(release, ' ')) {
    if (!word.empty()) words.emplace_back(word);
  }
  if (!words.empty()) shared.madeOn = words[0];
  if (words.size() > 1) shared.madeOnCommit = words[1];
  if (auto author = entries.find("Author"); author != entries.end()) {
    std::string name = plainName(author->second);
    if (!name.empty() && name != "Your Vesk") shared.from = std::move(name);
  }
  if (auto email = entries.find("Email"); email != entries.end()) shared.fromEmail = plainName(email->second);
  shared.digest = digestValue->substr(7);
  return shared;
}

}  // namespace vesk
