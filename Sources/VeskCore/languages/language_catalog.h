// The process-wide language table and every way to find a language: by id,
// by a name a person typed, by a file's path and "#!" line. Built-in
// languages come from the table and the curated rows; plugins replace their
// own languages as a whole. Any thread may call any function.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VeskCore/languages/language_definition.h"

namespace vesk::LanguageCatalog {

// One curated row: corrects or completes a built-in language, or adds one.
struct Entry {
  // What the row does to the language's comment syntax.
  struct Comment {
    enum class Kind { given, fromGrammar, none };
    Kind kind = Kind::fromGrammar;
    std::optional<CommentSyntax> syntax;  // set for given

    static Comment given(CommentSyntax syntax) { return {Kind::given, std::move(syntax)}; }
    static Comment fromGrammar() { return {Kind::fromGrammar, std::nullopt}; }
    static Comment none() { return {Kind::none, std::nullopt}; }
    bool operator==(const Comment&) const = default;
  };

  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> grammar{};
  bool noGrammar = false;
  std::string extensions{};    // space-separated, added; their order matters to the server catalog
  std::string fileNames{};     // space-separated, added
  std::string interpreters{};  // space-separated, added
  std::string aliases{};       // space-separated, added
  Comment comment{};
  std::optional<std::string> server{};
  std::optional<std::string> lspID{};
  bool colon = false;  // becomes colonOpensBlock
  std::optional<std::string> family{};
  LanguageDefinition::SymbolStyle symbols = LanguageDefinition::SymbolStyle::code;
  LanguageDefinition::IconStyle icon = LanguageDefinition::IconStyle::code;
  bool prose = false;
};

// Lookup tables over a snapshot's list; each value is an index into it.
struct Lookup {
  std::unordered_map<std::string, std::size_t> byID;
  std::unordered_map<std::string, std::size_t> byExtension;
  std::unordered_map<std::string, std::size_t> byName;
  std::unordered_map<std::string, std::size_t> byInterpreter;
  std::unordered_map<std::string, std::size_t> byAlias;  // ids and aliases
  // "." + each extension and each whole file name that a curated row or a
  // plugin language claims.
  std::unordered_set<std::string> certain;
};

// The languages and their lookups at one moment; never changed once made.
struct Snapshot {
  std::vector<LanguageDefinition> all;
  Lookup lookup;
};

// The built-in table text: lines of 10 tab-separated fields, sorted by id.
std::string_view builtInTable();
// The curated rows, in their fixed order.
const std::vector<Entry>& curated();

// Parses table text: one definition per line of exactly 10 tab-separated
// fields (other lines are skipped), in line order.
std::vector<LanguageDefinition> parseTable(std::string_view text);
// The words of a space-separated list, taken as written; empty words dropped.
std::set<std::string> words(std::string_view text);
// The parsed table merged with the curated rows: table lines in order, then
// the languages the rows add. Built once.
const std::vector<LanguageDefinition>& builtIn();

// How many languages builtIn() holds, counted from the table's lines and the
// curated rows' ids, nothing parsed or merged.
std::size_t builtInCount();

// The current snapshot; holding it keeps a consistent view across later
// plugin changes.
std::shared_ptr<const Snapshot> snapshot();
// How many languages the current snapshot holds; before one is made, the
// built-in count (builtInCount), making none.
std::size_t count();
// The current snapshot's languages, in catalog order.
std::vector<LanguageDefinition> all();
// Replaces every plugin language at once; an empty list restores the
// built-in catalog. A plugin language whose id exists is merged into it.
void setPluginLanguages(const std::vector<LanguageDefinition>& languages);

// Exact, case-sensitive lookup by id.
std::optional<LanguageDefinition> language(std::string_view id);
// For a name a person typed: an id or alias, then an extension, then a shown
// name, all without regard to case or surrounding blanks.
std::optional<LanguageDefinition> languageNamed(std::string_view name);
// The language of a file: by its whole name, a ".env." prefix, its
// extension, then (when given) the interpreter on its "#!" first line.
std::optional<LanguageDefinition> languageForPath(std::string_view path,
                                                  std::optional<std::string_view> firstLine = std::nullopt);
// The program a "#!" line names (after env and its options), as written;
// empty when env names none; absent when the line is no "#!" line.
std::optional<std::string> interpreter(std::string_view line);
// Whether a curated row or a plugin claims the file's name or extension.
bool isCertainlyText(std::string_view path);

// The last component of a path ("/a/b/" gives "b").
std::string_view lastPathComponent(std::string_view path);
// The path without its last component: "/a/b/c.txt" gives "/a/b", "/a"
// gives "/", a path without "/" gives "".
std::string_view deletingLastPathComponent(std::string_view path);
// The text after the last dot of a file name; empty when there is none or the
// only dot leads the name (".bashrc").
std::string_view pathExtension(std::string_view fileName);

}  // namespace vesk::LanguageCatalog
