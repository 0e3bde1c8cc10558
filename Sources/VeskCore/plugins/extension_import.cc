/*
 * Turns an editor extension into a plugin folder without running its code. importFile unpacks the
 * archive into a scratch folder and hands its "extension" folder to build, which can also be
 * called by itself. build converts the grammars first, because each language then looks up its
 * grammar's scope by language id, and it collects a line for what it leaves behind on the way. The
 * result is written to a staging folder beside the target, validated there, and renamed into place
 * last. Until that rename, a guard deletes the staging folder on an early return.
 */
#include "VeskCore/plugins/extension_import.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/extension_reading.h"
#include "VeskCore/plugins/plugin_contributions.h"
#include "VeskCore/plugins/plugin_sentence.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_validator.h"
#include "VeskCore/plugins/plugin_version.h"

namespace vesk::VSIXImporter {

namespace {

namespace fs = std::filesystem;
using namespace ExtensionReading;

constexpr std::string_view kScratchPrefix = "vesk-vsix-";
constexpr std::size_t kMaxJSONFile = 16u << 20;
constexpr std::size_t kMaxGrammarFile = 32u << 20;

// The values come from the extension: they show their hidden characters as marks.
Failure failure(std::string_view english, const std::vector<std::string>& values = {}) {
  // The marking is done on the values alone, before they go into the sentence; the English text is
  // the key and stays as written.
  std::vector<std::string> shown;
  for (const std::string& value : values) shown.push_back(VisibleText::marked(value));
  return Failure{PluginSentence::shown(english, shown), std::nullopt};
}

Failure failure(SystemError error) { return Failure{{}, std::move(error)}; }

Failure failure(const std::error_code& ec, std::string call, const fs::path& path) {
  return failure(SystemError{std::move(call), path.string(), ec.value()});
}

// The separator goes in only once there is text before it, so empty items at the front leave no
// trace: {"", "a"} gives "a", while {"a", ""} with ", " gives "a, ".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The elements of a list member; none for anything else.
const JSONValue::Array& listOf(const JSONValue* member) {
  // A static empty list gives the reference something to point to when there is no array.
  // Otherwise the result refers into the member, so the JSON value it came from must outlive the
  // loop that walks it.
  static const JSONValue::Array none;
  const JSONValue::Array* array = member ? member->arrayValue() : nullptr;
  return array ? *array : none;
}

// Removes the staging folder when the import ends without moving it.
struct Staging {
  fs::path path;
  // True while the folder still belongs to the import; build sets it to false right after the
  // rename.
  bool armed = true;
  ~Staging() {
    if (armed) {
      // The form with an error code keeps a filesystem error from being thrown out of a
      // destructor; whatever can't be removed stays behind.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// Builds the Markdown text of IMPORT-REPORT.md. The list of dropped items must be complete by the
// time this is called, since the text is made once and not added to later.
std::string reportFile(const std::string& title, const std::string& version, const std::vector<std::string>& dropped) {
  std::string out = "# Importing " + title + "\n\nFrom a VS Code extension, version " + version +
                    ". Only languages and grammars come across by themselves.\n\n";
  if (dropped.empty()) return out + "Nothing was left behind.\n";
  out += "## What didn't come across\n\n";
  std::vector<std::string> lines;
  for (const std::string& line : dropped) lines.push_back("- " + line);
  return out + joined(lines, "\n") + "\n";
}

// The comment syntax a language configuration file gives; nothing when it gives none.
std::optional<PluginManifest::Language::Comment> commentOf(const fs::path& extension, const JSONValue& language) {
  // The configuration is a path relative to the extension folder, so it goes through readInside
  // like the other files. A missing, oversized or unreadable file just means no comment syntax; it
  // doesn't stop the import.
  const std::string* configuration = text(language, "configuration");
  if (!configuration) return std::nullopt;
  auto bytes = readInside(extension, *configuration, kMaxJSONFile);
  if (!bytes || !utf8::isValid(*bytes)) return std::nullopt;
  auto object = objectFromJSONC(*bytes);
  const JSONValue* comments = object ? (*object)["comments"] : nullptr;
  if (!comments || comments->kind() != JSONValue::Kind::object) return std::nullopt;
  PluginManifest::Language::Comment comment;
  // Two shapes are read: "lineComment": "//" and "lineComment": {"comment": "//"} both give "//".
  // With any other shape the line comment stays unset, and the block comment can still count.
  if (const JSONValue* line = (*comments)["lineComment"]) {
    if (const std::string* s = line->stringValue()) {
      comment.line = *s;
    } else if (const std::string* inner = text(*line, "comment")) {
      comment.line = *inner;
    }
  }
  comment.block = texts(*comments, "blockComment");
  // Without either part the whole setting is left out, so the manifest gets no empty comment
  // object.
  if (!comment.line && !comment.block) return std::nullopt;
  return comment;
}

// Copies a licence into the staging folder: a file's bytes, a folder without its links.
void copyLicence(const fs::path& extension, const std::string& name, const fs::path& staging) {
  auto source = PluginValidator::resolve(name, extension);
  if (!source) return;
  std::error_code ec;
  // The path is already resolved, so a licence that was a link is judged by what it leads to.
  // symlink_status doesn't follow a link that has appeared there since.
  const fs::file_status status = fs::symlink_status(*source, ec);
  if (ec) return;
  if (fs::is_regular_file(status)) {
    // The result is dropped on purpose: a licence that can't be read or written doesn't stop the
    // import. The same goes for the folder copy below.
    if (auto bytes = readInside(extension, name, kMaxJSONFile)) (void)DurableFile::write(*bytes, staging / name);
  } else if (fs::is_directory(status)) {
    fs::copy(*source, staging / name, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
  }
}

}  // namespace

std::string Report::text() const {
  // The extension's own texts reach a terminal: each shows its hidden characters as marks.
  const auto shown = [](std::string_view text) { return VisibleText::marked(text); };
  // Each item is marked before joining, so the ", " between the items is always the report's own.
  const auto shownList = [&](const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& item : items) out.push_back(shown(item));
    return joined(out, ", ");
  };
  std::string out = "Imported " + shown(name) + " to " + shown(folder) + ". It's off: vesk plugin enable " +
                    shown(name) + " asks the person using Vesk.\n";
  out += "Languages: " + (languages.empty() ? std::string("none") : shownList(languages)) + "\n";
  out += "Grammars: " + (grammars.empty() ? std::string("none") : shownList(grammars)) + "\n";
  if (!dropped.empty()) {
    out += "Didn't come across, and an agent would need to port:\n";
    for (const std::string& line : dropped) out += "  " + shown(line) + "\n";
  }
  return out;
}

tl::expected<Report, Failure> importFile(const fs::path& file, const fs::path& into, const Options& options) {
  const std::string shown = file.string();
  struct stat status {};
  // stat follows links, so a link to a .vsix is accepted. Whether it is a regular file and a zip
  // is left to unpack.
  if (::stat(file.c_str(), &status) != 0) return tl::unexpected(failure("No file at %@.", {shown}));
  // This folder must live until build has returned, because build reads the extension out of it.
  // Its destructor then removes it on success and failure alike.
  auto scratch = PluginArchive::ScratchFolder::make(kScratchPrefix, options.scratchBase);
  if (!scratch) return tl::unexpected(failure(scratch.error()));
  if (auto unpacked = PluginArchive::unpack(file, scratch->path(), options.limits); !unpacked) {
    using Kind = PluginArchive::Problem::Kind;
    // Problems with a fixed sentence here are worded on the spot; the rest, such as too many files
    // or too large a total, need the limits in their text and go to archiveSentence.
    switch (unpacked.error().kind) {
      case Kind::notZip: return tl::unexpected(failure("%@ isn't a .vsix: it won't open as a zip.", {shown}));
      case Kind::outside:
        return tl::unexpected(failure("%@ has a file outside itself: %@.", {shown, unpacked.error().entry}));
      case Kind::damaged:
      case Kind::unwritable: return tl::unexpected(failure("Couldn't unpack %@.", {shown}));
      default:
        return tl::unexpected(Failure{PluginPackage::archiveSentence(unpacked.error(), shown, options.limits), std::nullopt});
    }
  }
  // An archive without an "extension" folder isn't checked for here: build can't resolve the path
  // and reports the missing package.json.
  return build(scratch->path() / "extension", into, options);
}

tl::expected<Report, Failure> build(const fs::path& extensionGiven, const fs::path& into, const Options& options) {
  std::error_code ec;
  // readInside expects a root with its links resolved, so the canonical path is used for each read
  // from here on. When it can't be made, package stays empty and the failure is the same as for an
  // unreadable package.json.
  const fs::path extension = fs::canonical(extensionGiven, ec);
  std::optional<JSONValue> package;
  if (!ec) {
    if (auto bytes = readInside(extension, "package.json", kMaxJSONFile)) package = objectFromJSONC(*bytes);
  }
  if (!package) {
    return tl::unexpected(failure("It has no readable extension/package.json, so it isn't a VS Code extension."));
  }

  const std::string* givenName = text(*package, "name");
  // A missing name counts as "extension". Lower-casing comes first because pluginName keeps
  // capital letters: "My Theme!" becomes "my theme!" and then "my-theme".
  const std::string lowered = unicode::lowercased(givenName ? *givenName : std::string("extension"));
  const std::string name = pluginName(lowered);
  // pluginName may return an empty text, for example for "---", and it keeps characters such as
  // "½", so its result is checked before it becomes part of a path.
  if (!PluginValidator::isValidName(name)) return tl::unexpected(failure("Can't make a plugin name from \"%@\".", {lowered}));

  const fs::path target = into / name;
  struct stat status {};
  // lstat doesn't follow a link, so even a dangling link of that name counts as taken. This is the
  // early answer with a helpful sentence; the rename at the end is what really guards the target.
  if (::lstat(target.c_str(), &status) == 0) {
    return tl::unexpected(
        failure("%@ already exists. Remove it first with vesk plugin remove %@.", {target.string(), name}));
  }

  const std::string* givenVersion = text(*package, "version");
  // A version that is missing or can't be parsed becomes "0.0.0", so an odd version text doesn't
  // cost the person the whole import.
  const std::string version = givenVersion && PluginVersion::parse(*givenVersion) ? *givenVersion : "0.0.0";
  PluginManifest manifest = PluginManifest::make(name, version, 1);
  if (const std::string* title = text(*package, "displayName")) manifest.title = *title;
  if (const std::string* description = text(*package, "description")) manifest.description = *description;
  manifest.vesk = ">=0.5.0";

  // Staging lies inside the target's parent so that the final move is a rename between neighbours,
  // not a copy across file systems.
  const fs::path staging = into / (".importing-" + name);
  // Clears what an interrupted import of the same name may have left, so old files don't end up in
  // the new plugin.
  fs::remove_all(staging, ec);
  for (const char* sub : {"grammars", ".vesk-plugin"}) {
    fs::create_directories(staging / sub, ec);
    if (ec) return tl::unexpected(failure(ec, "mkdir", staging / sub));
  }
  // Armed only after both folders exist; from here each return before the rename removes the
  // staging folder.
  Staging guard{staging};

  const JSONValue* contributesMember = (*package)["contributes"];
  // A copy that stays alive for the whole function, since the loops below hold references into it.
  // A "contributes" that is missing or not an object is replaced by an empty value instead of
  // failing.
  const JSONValue contributes =
      contributesMember && contributesMember->kind() == JSONValue::Kind::object ? *contributesMember : JSONValue();
  std::vector<std::string> dropped;

  // Grammars, converted to JSON under names of their own.
  std::vector<PluginManifest::Grammar> grammars;
  // Language id to scope name, filled by the grammar loop and read by the language loop, which is
  // why grammars come first.
  std::map<std::string, std::string> grammarOfLanguage;
  std::set<std::string> takenFiles;
  for (const JSONValue& element : listOf(contributes["grammars"])) {
    const std::string* path = text(element, "path");
    const std::string* scope = text(element, "scopeName");
    if (!path || !scope) continue;
    auto bytes = readInside(extension, *path, kMaxGrammarFile);
    if (!bytes) {
      dropped.push_back("grammar " + *scope + ": " + *path + " isn't in the extension");
      continue;
    }
    auto object = PluginGrammars::parse(*bytes);
    if (!object) {
      dropped.push_back("grammar " + *scope + ": " + *path + " isn't JSON or a property list");
      continue;
    }
    const std::string base = grammarBaseName(*path);
    std::string file = base + ".json";
    // Two grammars may share a base name in different folders: "a/x.json" and "b/x.tmLanguage"
    // both give "x", so the first is written as x.json and the second as x-2.json.
    for (int n = 2; takenFiles.count(file) != 0; ++n) file = base + "-" + std::to_string(n) + ".json";
    takenFiles.insert(file);
    auto json = JSONValue(std::move(*object)).encode();
    // An unreadable grammar is dropped and the loop goes on, but one that was parsed and then
    // can't be encoded or written ends the import.
    if (!json) return tl::unexpected(Failure{json.error().description(), std::nullopt});
    if (auto written = DurableFile::write(*json, staging / "grammars" / file); !written) {
      return tl::unexpected(failure(written.error()));
    }
    grammars.push_back(PluginManifest::Grammar{*scope, "grammars/" + file, texts(element, "injectTo")});
    // A grammar without a language is still carried over, just not tied to one. When several name
    // the same language, the last one wins.
    if (const std::string* language = text(element, "language")) grammarOfLanguage[*language] = *scope;
  }

  // Languages with their files, names and comment syntax.
  std::vector<PluginManifest::Language> languages;
  std::set<std::string> seen;
  for (const JSONValue& element : listOf(contributes["languages"])) {
    const std::string* id = text(element, "id");
    // The first entry of an id counts and later ones are skipped, so the manifest holds no id
    // twice. The null check must stay in front, as insert dereferences the pointer.
    if (!id || !seen.insert(*id).second) continue;
    const std::vector<std::string> aliases = texts(element, "aliases").value_or(std::vector<std::string>());
    const std::vector<std::string> fileNames = texts(element, "filenames").value_or(std::vector<std::string>());
    std::vector<std::string> extensions;
    for (std::string e : texts(element, "extensions").value_or(std::vector<std::string>())) {
      // Just one leading dot is taken off: ".d.ts" becomes "d.ts", and a lone "." becomes empty
      // and is left out.
      if (e.starts_with(".")) e.erase(0, 1);
      if (!e.empty()) extensions.push_back(std::move(e));
    }
    const bool patterns = element["filenamePatterns"] != nullptr;
    // Without files of its own a language is still kept when the built-in catalog knows its id.
    // File name patterns also keep it, though they are reported as not carried over.
    if (extensions.empty() && fileNames.empty() && !patterns && !LanguageCatalog::language(*id)) {
      dropped.push_back("language " + *id + ": it doesn't say which files it's for");
      continue;
    }
    if (patterns) dropped.push_back("language " + *id + ": its filenamePatterns, which Vesk doesn't read");
    if (element["firstLine"]) dropped.push_back("language " + *id + ": its firstLine, which Vesk doesn't read");
    PluginManifest::Language language;
    language.id = *id;
    if (!aliases.empty()) {
      // The first alias doubles as the display name and keeps its capitals; the alias list, that
      // first one included, is lower-cased.
      language.name = aliases.front();
      std::vector<std::string> lowerAliases;
      for (const std::string& alias : aliases) lowerAliases.push_back(unicode::lowercased(alias));
      language.aliases = std::move(lowerAliases);
    }
    if (!extensions.empty()) language.extensions = std::move(extensions);
    if (!fileNames.empty()) language.fileNames = fileNames;
    if (auto grammar = grammarOfLanguage.find(*id); grammar != grammarOfLanguage.end()) language.grammar = grammar->second;
    language.comment = commentOf(extension, element);
    languages.push_back(std::move(language));
  }

  // Everything else it contributes, by name.
  for (const auto& [member, value] : contributes.objectValue()) {
    if (member == "languages" || member == "grammars") continue;
    // A plain value counts as one entry, a list by its elements and an object by its members: a
    // list of three commands gives "contributes.commands: 3 entries".
    std::size_t n = 1;
    if (const JSONValue::Array* array = value.arrayValue()) {
      n = array->size();
    } else if (value.kind() == JSONValue::Kind::object) {
      n = value.objectValue().size();
    }
    dropped.push_back("contributes." + member + ": " + std::to_string(n) + (n == 1 ? " entry" : " entries"));
  }
  const std::string* code = text(*package, "main");
  // One code path is enough for the report, so "browser" is looked at only when there is no
  // "main".
  if (!code) code = text(*package, "browser");
  if (code) {
    dropped.push_back("its code (" + *code +
                      "), which isn't run here. A language server it starts can go in the language's \"server\"");
  }
  if (auto needs = texts(*package, "extensionDependencies"); needs && !needs->empty()) {
    dropped.push_back("the extensions it needs: " + joined(*needs, ", "));
  }

  // Licences travel with what came across.
  for (fs::directory_iterator it(extension, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const std::string lowerEntry = unicode::lowercased(entry);
    // The name test ignores case and takes any ending, so "LICENSE.txt" and "Licence" both match.
    // Such names can't collide with the grammars, manifest or report in the staging folder.
    if (lowerEntry.starts_with("license") || lowerEntry.starts_with("licence")) copyLicence(extension, entry, staging);
  }

  // Copied rather than moved, because the report at the end still reads both lists. Empty lists
  // stay unset in the manifest.
  if (!grammars.empty()) manifest.grammars = grammars;
  if (!languages.empty()) manifest.languages = languages;
  auto manifestText = manifest.encodeText(JSONWriteOptions{.pretty = true, .escapeSlashes = false});
  if (!manifestText) return tl::unexpected(Failure{manifestText.error().description(), std::nullopt});
  if (auto written = DurableFile::write(*manifestText, PluginManifest::url(staging)); !written) {
    return tl::unexpected(failure(written.error()));
  }
  // Written before the validation, so the check sees the folder as it will be installed.
  if (auto written = DurableFile::write(reportFile(manifest.displayName(), version, dropped), staging / "IMPORT-REPORT.md"); !written) {
    return tl::unexpected(failure(written.error()));
  }

  // The choice between the two makes a temporary copy, whose life the reference extends to the end
  // of the function.
  const PluginPackage::Validate& check =
      options.validate ? options.validate : PluginPackage::Validate(PluginPackage::validatePlugin);
  std::vector<std::string> errors;
  for (const PluginIssue& issue : check(manifest, staging, PluginPackage::veskVersion)) {
    // Findings below error severity are passed over and don't stop the import; the errors are
    // gathered so that one sentence names them all.
    if (issue.severity == PluginIssue::Severity::error) errors.push_back(issue.message);
  }
  if (!errors.empty()) {
    return tl::unexpected(failure("What came across isn't a valid plugin: %@", {joined(errors, "; ")}));
  }

  fs::create_directories(into, ec);
  if (ec) return tl::unexpected(failure(ec, "mkdir", into));
  // Never over a plugin folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return tl::unexpected(failure(lastSystemError("rename", target.string())));
  }
  // The staging path no longer belongs to this import once it has been renamed, so the guard must
  // not remove anything there.
  guard.armed = false;

  // The dropped lines are moved out here, after the report file has been made from them.
  Report report{name, target.string(), {}, {}, std::move(dropped)};
  for (const auto& language : languages) report.languages.push_back(language.id);
  for (const auto& grammar : grammars) report.grammars.push_back(grammar.scope);
  return report;
}

}  // namespace vesk::VSIXImporter
