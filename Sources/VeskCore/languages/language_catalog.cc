/*
 * Builds the language catalog as snapshots that do not change and answers lookups from the current
 * one. The table text is parsed and merged with the curated rows once; each snapshot starts from a
 * copy of that list, merges the plugin languages in and then fills its index maps. A lookup holds
 * the lock just long enough to copy the shared pointer, so setPluginLanguages can put a new
 * snapshot in place while older ones are still being read. Definitions are returned as copies,
 * whereas the path helpers return views into the caller's text.
 */
#include "VeskCore/languages/language_catalog.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeskCore/core/unicode.h"

namespace vesk::LanguageCatalog {
namespace {

// The parts are views into text, which must outlive them. Table lines need keepEmpty so that an
// empty column does not shift the later ones: "a", tab, tab, "b" gives three parts with it and two
// without.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (keepEmpty || !part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

void addWords(std::set<std::string>& into, std::string_view text) {
  for (auto& w : words(text)) into.insert(w);
}

std::vector<LanguageDefinition> mergeCurated(std::vector<LanguageDefinition> table) {
  // An unordered map has no order of its own, so this list remembers where each language belongs:
  // table lines first, then languages that a curated row adds.
  std::vector<std::string> order;
  std::unordered_map<std::string, LanguageDefinition> stored;
  for (auto& definition : table) {
    order.push_back(definition.id);
    stored[definition.id] = std::move(definition);
  }
  for (const Entry& row : curated()) {
    auto it = stored.find(row.id);
    if (it == stored.end()) {
      LanguageDefinition fresh;
      fresh.id = row.id;
      fresh.name = row.name.value_or(row.id);
      it = stored.emplace(row.id, std::move(fresh)).first;
      order.push_back(row.id);
    }
    LanguageDefinition& d = it->second;
    if (row.name) d.name = *row.name;
    if (row.grammar) d.grammar = row.grammar;
    // Applied after the row's grammar, so a row that sets both ends up with none.
    if (row.noGrammar) d.grammar.reset();
    addWords(d.extensions, row.extensions);
    addWords(d.fileNames, row.fileNames);
    addWords(d.interpreters, row.interpreters);
    addWords(d.aliases, row.aliases);
    switch (row.comment.kind) {
      case Entry::Comment::Kind::given: d.comment = row.comment.syntax; break;
      // Keeps the comment tokens that the table line gave.
      case Entry::Comment::Kind::fromGrammar: break;
      case Entry::Comment::Kind::none: d.comment.reset(); break;
    }
    // From here on the row's value replaces the stored one even when the row leaves it unset,
    // unlike the name above, which changes only when given.
    d.server = row.server;
    d.lspID = row.lspID;
    d.family = row.family;
    d.symbols = row.symbols;
    d.icon = row.icon;
    d.colonOpensBlock = row.colon;
    d.isProse = row.prose;
    d.isCertainlyText = true;
  }
  std::vector<LanguageDefinition> merged;
  merged.reserve(order.size());
  // Each definition is moved out of the map, so an id must occur only once in order.
  for (const auto& id : order) merged.push_back(std::move(stored[id]));
  return merged;
}

void unite(std::set<std::string>& into, const std::set<std::string>& more) { into.insert(more.begin(), more.end()); }

std::shared_ptr<const Snapshot> makeSnapshot(const std::vector<LanguageDefinition>& plugins) {
  auto made = std::make_shared<Snapshot>();
  std::vector<LanguageDefinition>& all = made->all;
  // This is a copy, so merging plugins below leaves the shared built-in list as it was.
  all = builtIn();
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < all.size(); ++i) index.emplace(all[i].id, i);

  for (const LanguageDefinition& p : plugins) {
    auto it = index.find(p.id);
    if (it == index.end()) {
      // Indexing the added language at once makes a later plugin entry with the same id merge into
      // it instead of being added twice.
      index.emplace(p.id, all.size());
      all.push_back(p);
      continue;
    }
    LanguageDefinition& e = all[it->second];
    if (!p.name.empty()) e.name = p.name;
    if (p.grammar) e.grammar = p.grammar;
    unite(e.extensions, p.extensions);
    unite(e.fileNames, p.fileNames);
    unite(e.interpreters, p.interpreters);
    unite(e.aliases, p.aliases);
    if (p.comment) e.comment = p.comment;
    if (p.server) e.server = p.server;
    if (p.lspID) e.lspID = p.lspID;
    // A plugin can turn these flags on but not off. The family, symbols and icon of an existing
    // language stay as they were.
    e.colonOpensBlock = e.colonOpensBlock || p.colonOpensBlock;
    e.isProse = e.isProse || p.isProse;
    e.isCertainlyText = true;
  }

  Lookup& lookup = made->lookup;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LanguageDefinition& d = all[i];
    lookup.byID[d.id] = i;
    // emplace keeps an entry that is already there, so in this pass the earliest language in the
    // list wins a shared alias, extension or name. The two passes below assign instead, so there
    // the last claim wins.
    lookup.byAlias.emplace(d.id, i);
    for (const auto& a : d.aliases) lookup.byAlias.emplace(a, i);
    for (const auto& x : d.extensions) lookup.byExtension.emplace(x, i);
    for (const auto& n : d.fileNames) lookup.byName.emplace(n, i);
    for (const auto& n : d.interpreters) lookup.byInterpreter.emplace(n, i);
  }
  // Curated claims win over first claims.
  for (const Entry& row : curated()) {
    auto it = lookup.byID.find(row.id);
    if (it == lookup.byID.end()) continue;
    for (auto& x : words(row.extensions)) {
      // The dot keeps the extension "txt" apart from a file whose whole name is "txt".
      lookup.certain.insert("." + x);
      lookup.byExtension[std::move(x)] = it->second;
    }
    for (auto& n : words(row.fileNames)) {
      lookup.certain.insert(n);
      lookup.byName[std::move(n)] = it->second;
    }
    for (auto& n : words(row.interpreters)) lookup.byInterpreter[std::move(n)] = it->second;
  }
  // Plugin claims win over everything.
  for (const LanguageDefinition& p : plugins) {
    // at() finds every plugin id, because the merge above either met it in the list or appended
    // it.
    std::size_t i = lookup.byID.at(p.id);
    for (const auto& a : p.aliases) lookup.byAlias[a] = i;
    for (const auto& x : p.extensions) {
      lookup.byExtension[x] = i;
      lookup.certain.insert("." + x);
    }
    for (const auto& n : p.fileNames) {
      lookup.byName[n] = i;
      lookup.certain.insert(n);
    }
    for (const auto& n : p.interpreters) lookup.byInterpreter[n] = i;
  }
  return made;
}

std::mutex& storage() {
  static std::mutex lock;
  return lock;
}
// Read or replace this pointer only with the storage() mutex held. What it points to may be read
// without the lock.
std::shared_ptr<const Snapshot>& stored() {
  static std::shared_ptr<const Snapshot> current;
  return current;
}

std::optional<LanguageDefinition> at(const Snapshot& s, const std::unordered_map<std::string, std::size_t>& map,
                                     const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return s.all[it->second];
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  for (auto w : split(text, ' ', false)) out.emplace(w);
  return out;
}

std::vector<LanguageDefinition> parseTable(std::string_view text) {
  std::vector<LanguageDefinition> parsed;
  for (auto line : split(text, '\n', false)) {
    auto f = split(line, '\t', true);
    // Empty fields count, so a line needs exactly nine tabs. builtInCount tests for the same nine
    // and has to change together with this.
    if (f.size() != 10) continue;
    LanguageDefinition d;
    d.id = std::string(f[0]);
    d.name = std::string(f[1]);
    d.grammar = std::string(f[2]);
    d.extensions = words(f[3]);
    d.fileNames = words(f[4]);
    d.interpreters = words(f[5]);
    d.aliases = words(f[6]);
    // The closing token in field 9 is used only when field 8 gives an opening one. With neither a
    // line token nor an opening one, comment stays absent.
    if (!f[7].empty() || !f[8].empty()) {
      CommentSyntax c;
      if (!f[7].empty()) c.line = std::string(f[7]);
      if (!f[8].empty()) c.block = CommentSyntax::Block{std::string(f[8]), std::string(f[9])};
      d.comment = std::move(c);
    }
    parsed.push_back(std::move(d));
  }
  return parsed;
}

const std::vector<LanguageDefinition>& builtIn() {
  static const std::vector<LanguageDefinition> list = mergeCurated(parseTable(builtInTable()));
  return list;
}

std::size_t builtInCount() {
  static const std::size_t counted = [] {
    // parseTable's lines: exactly 10 fields; the curated rows add the ids the table lacks, each once.
    std::unordered_set<std::string_view> ids;
    std::size_t lines = 0;
    for (const std::string_view line : split(builtInTable(), '\n', false)) {
      if (std::count(line.begin(), line.end(), '\t') != 9) continue;
      ++lines;
      ids.insert(line.substr(0, line.find('\t')));
    }
    for (const Entry& row : curated()) {
      // The insert succeeds only for an id not seen so far, so a row that corrects a table
      // language adds nothing to the count.
      if (ids.insert(row.id).second) ++lines;
    }
    return lines;
  }();
  return counted;
}

std::size_t count() {
  std::lock_guard guard(storage());
  return stored() ? stored()->all.size() : builtInCount();
}

std::shared_ptr<const Snapshot> snapshot() {
  std::lock_guard guard(storage());
  // The first build runs with the lock held, so callers that arrive together wait and share one
  // result. makeSnapshot must therefore not call snapshot() or count(), which would lock the same
  // mutex again.
  if (!stored()) stored() = makeSnapshot({});
  return stored();
}

std::vector<LanguageDefinition> all() { return snapshot()->all; }

void setPluginLanguages(const std::vector<LanguageDefinition>& languages) {
  // Built before the lock is taken, so readers are not held up by the work. It starts from the
  // built-in list and not from the current snapshot, which is how earlier plugin languages
  // disappear.
  auto made = makeSnapshot(languages);
  std::lock_guard guard(storage());
  stored() = std::move(made);
}

std::optional<LanguageDefinition> language(std::string_view id) {
  auto s = snapshot();
  return at(*s, s->lookup.byID, std::string(id));
}

std::optional<LanguageDefinition> languageNamed(std::string_view name) {
  std::size_t start = 0, end = name.size();
  while (start < end && (name[start] == ' ' || name[start] == '\t')) ++start;
  while (end > start && (name[end - 1] == ' ' || name[end - 1] == '\t')) --end;
  // Only the typed name is lowered for the two map lookups, so an alias or extension must be
  // stored in lower case to be found. The scan over shown names lowers both sides.
  std::string key = unicode::lowercased(name.substr(start, end - start));
  if (key.empty()) return std::nullopt;
  auto s = snapshot();
  if (auto d = at(*s, s->lookup.byAlias, key)) return d;
  if (auto d = at(*s, s->lookup.byExtension, key)) return d;
  for (const auto& d : s->all)
    if (unicode::lowercased(d.name) == key) return d;
  return std::nullopt;
}

std::optional<LanguageDefinition> languageForPath(std::string_view path, std::optional<std::string_view> firstLine) {
  std::string name = unicode::lowercased(lastPathComponent(path));
  auto s = snapshot();
  if (auto d = at(*s, s->lookup.byName, name)) return d;
  // Without this, ".env.local" would be looked up by the extension "local". A whole name listed in
  // byName still comes first.
  if (name.starts_with(".env.")) return at(*s, s->lookup.byID, "dotenv");
  std::string_view extension = pathExtension(name);
  if (!extension.empty())
    if (auto d = at(*s, s->lookup.byExtension, std::string(extension))) return d;
  if (firstLine)
    if (auto program = interpreter(*firstLine)) return at(*s, s->lookup.byInterpreter, *program);
  return std::nullopt;
}

// For "#!/usr/bin/env -S LANG=C python3 -u" the first word ends in "env", "-S" is passed over as
// an option and "LANG=C" as an assignment, which leaves "python3". "#! /bin/sh" gives "sh"
// directly.
std::optional<std::string> interpreter(std::string_view line) {
  if (!line.starts_with("#!")) return std::nullopt;
  std::vector<std::string_view> found;
  std::string_view rest = line.substr(2);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    std::size_t begin = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (i > begin) found.push_back(rest.substr(begin, i - begin));
  }
  if (found.empty()) return std::nullopt;
  std::string_view word = found[0];
  if (lastPathComponent(word) == "env") {
    word = {};
    for (std::size_t k = 1; k < found.size(); ++k) {
      if (!found[k].starts_with("-") && found[k].find('=') == std::string_view::npos) {
        word = found[k];
        break;
      }
    }
    if (word.empty()) return std::string();
  }
  return std::string(lastPathComponent(word));
}

bool isCertainlyText(std::string_view path) {
  std::string name = unicode::lowercased(lastPathComponent(path));
  auto s = snapshot();
  if (s->lookup.certain.contains(name)) return true;
  std::string_view extension = pathExtension(name);
  if (extension.empty()) return false;
  return s->lookup.certain.contains("." + std::string(extension));
}

std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The root would otherwise come out empty, since nothing follows its slash.
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For "/a" the slash is at 0, and cutting there would lose the root. Doubled slashes are trimmed
  // below, so "/a//b" gives "/a".
  if (slash == 0) return path.substr(0, 1);
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent;
}

// Expects a bare file name: given "a.b/c" it would return "b/c". "x.tar.gz" gives "gz", and a name
// that ends in a dot gives an empty view.
std::string_view pathExtension(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return fileName.substr(dot + 1);
}

}  // namespace vesk::LanguageCatalog
