/*
 * Turns the stored fields of a server definition into what the app sends or shows: the language id
 * for a file, the folder of installed programs, and translated lines of text. filesLine() gathers
 * extensions from the curated language rows, while addLine() builds on sharesInstallWith(), which
 * walks the whole catalog for definitions with the same install lock. No method changes the
 * definition, but the catalog is read afresh on each call, so a change of plugin servers can
 * change the answer.
 */
#include "VeskCore/languages/language_server_definition.h"

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/language_server_catalog.h"

namespace vesk {

namespace {

std::string lowerExtension(std::string_view path) {
  return unicode::lowercased(LanguageCatalog::pathExtension(LanguageCatalog::lastPathComponent(path)));
}

}  // namespace

std::optional<ManagedServer::Tool> managedTool(std::string_view raw) {
  if (raw == "uv") return ManagedServer::Tool::uv;
  if (raw == "npm") return ManagedServer::Tool::npm;
  if (raw == "go") return ManagedServer::Tool::go;
  return std::nullopt;
}

std::string_view rawValue(ManagedServer::Tool tool) {
  switch (tool) {
    case ManagedServer::Tool::uv: return "uv";
    case ManagedServer::Tool::npm: return "npm";
    case ManagedServer::Tool::go: return "go";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; each named tool
  // returns above.
  return "npm";
}

std::string_view ManagedServer::binaryFolder() const {
  switch (tool) {
    case Tool::uv: return "venv/bin";
    case Tool::npm: return "node_modules/.bin";
    case Tool::go: return "bin";
  }
  return "bin";
}

std::string ManagedServer::shownTitle() const {
  // By this test "gopls" is shown as it stands, while "VS Code's web language servers" goes
  // through translation.
  return title.find(' ') != std::string::npos ? L10n::display(title) : title;
}

const std::set<std::string>& LanguageServerDefinition::phrases() {
  static const std::set<std::string> texts = {"TypeScript and JavaScript", "C, C++ and Objective-C", "Shell scripts",
                                              "CSS, SCSS and Less", "Dockerfiles"};
  return texts;
}

std::string LanguageServerDefinition::languageID(std::string_view path) const {
  std::string extension = lowerExtension(path);
  // The definition's own mapping comes first, so it can send a different id for an extension the
  // language table already knows.
  if (auto mapped = extraExtensions.find(extension); mapped != extraExtensions.end()) return mapped->second;
  if (auto found = LanguageCatalog::languageForPath(path)) return found->languageServerID();
  return extension;
}

std::string LanguageServerDefinition::shownLanguage() const {
  if (!language.empty() && phrases().contains(language)) return L10n::display(language);
  return language;
}

std::optional<std::string> LanguageServerDefinition::filesLine() const {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : LanguageCatalog::curated()) {
    if (row.server != id) continue;
    std::vector<std::string> extensions;
    // The row's own order: its first extension leads.
    std::string_view text = row.extensions;
    // Splits at spaces; two spaces in a row give an empty piece, which is skipped.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) extensions.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    rows.push_back(std::move(extensions));
  }
  std::vector<std::string> shown;
  auto add = [&](const std::string& extension) {
    std::string dotted = "." + extension;
    for (const auto& s : shown)
      if (s == dotted) return;
    shown.push_back(std::move(dotted));
  };
  // Every row's leading extension goes in before the others, so each language shows up early: rows
  // "ts tsx" and "js jsx" give .ts, .js, .tsx, .jsx.
  for (const auto& row : rows)
    if (!row.empty()) add(row.front());
  for (const auto& row : rows)
    for (const auto& extension : row) add(extension);

  switch (shown.size()) {
    case 0: return std::nullopt;
    case 1: return L10n::display("For %@ files.", {shown[0]});
    case 2: return L10n::display("For %@ and %@ files.", {shown[0], shown[1]});
    case 3: return L10n::display("For %@, %@ and %@ files.", {shown[0], shown[1], shown[2]});
    case 4: return L10n::display("For %@, %@, %@ and %@ files.", {shown[0], shown[1], shown[2], shown[3]});
    // Five or more show just the first four.
    default: return L10n::display("For %@, %@, %@, %@ and more.", {shown[0], shown[1], shown[2], shown[3]});
  }
}

std::vector<LanguageServerDefinition> LanguageServerDefinition::sharesInstallWith() const {
  std::vector<LanguageServerDefinition> sharing;
  // An empty lock means no shared install; without this test, managed servers with an empty lock
  // would count as one set.
  if (!managed || managed->lock.empty()) return sharing;
  for (auto& other : LanguageServerCatalog::all())
    if (other.id != id && other.managed && other.managed->lock == managed->lock) sharing.push_back(std::move(other));
  return sharing;
}

std::optional<std::string> LanguageServerDefinition::addLine() const {
  if (!managed) return std::nullopt;
  std::vector<std::string> names;
  // Keeps the text before the first comma, so "CSS, SCSS and Less" is listed as "CSS"; with no
  // comma the whole text stays.
  for (const auto& other : sharesInstallWith()) names.push_back(other.language.substr(0, other.language.find(',')));
  std::string size = std::to_string(managed->megabytes);
  if (names.empty()) return L10n::display("Installs %@, %@ MB.", {managed->shownTitle(), size});
  return L10n::display("Installs %@, %@ MB. Also covers %@.", {managed->shownTitle(), size, L10n::list(names)});
}

}  // namespace vesk
