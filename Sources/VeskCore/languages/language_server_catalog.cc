/*
 * Answers three questions about a file: which server definition serves it, which folder is its
 * project root, and which command line starts the server. definition() searches the combined list
 * from all(); root() climbs from the file's folder; command() then tries the definition's
 * alternatives in the root's own folders, the managed install and the search path. The one piece
 * of state that changes is the app plugins' list, guarded by a mutex, while the shipped list is
 * built once and only read afterwards.
 */
#include "VeskCore/languages/language_server_catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/claude_language_plugins.h"
#include "VeskCore/languages/language_catalog.h"

namespace vesk::LanguageServerCatalog {

namespace {

// Guards fromPlugins(): hold it for every read or write of that list.
std::mutex& storage() {
  static std::mutex lock;
  return lock;
}

std::vector<LanguageServerDefinition>& fromPlugins() {
  static std::vector<LanguageServerDefinition> servers;
  return servers;
}

// Without "." and ".." steps and without a trailing "/".
std::string normalFolder(std::string_view folder) {
  // Works on the text alone, so the folder need not exist: "/w/./app/../lib/" becomes "/w/lib".
  // The size check below keeps "/" itself from shrinking to nothing.
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts; the regular file test is needed
  // because folders usually carry execute permission too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const std::vector<LanguageServerDefinition>& shipped() {
  static const std::vector<LanguageServerDefinition> list = [] {
    std::vector<LanguageServerDefinition> made = builtIn();
    std::string home = VeskPaths::homeDirectory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    for (auto& server : ClaudeLanguagePlugins::servers(builtIn(), home)) made.push_back(std::move(server));
    return made;
  }();
  return list;
}

std::vector<LanguageServerDefinition> all() {
  std::vector<LanguageServerDefinition> list;
  {
    // The lock covers just the copy; shipped() runs after its release, so a slow first build does
    // not block setPluginServers().
    std::lock_guard guard(storage());
    list = fromPlugins();
  }
  const auto& rest = shipped();
  list.insert(list.end(), rest.begin(), rest.end());
  return list;
}

void setPluginServers(std::vector<LanguageServerDefinition> servers) {
  std::lock_guard guard(storage());
  fromPlugins() = std::move(servers);
}

std::optional<LanguageServerDefinition> definition(std::string_view path) {
  std::vector<LanguageServerDefinition> list = all();
  auto language = LanguageCatalog::languageForPath(path);
  if (language && language->server) {
    for (auto& d : list)
      if (d.id == *language->server) return std::move(d);
    // A named server that no definition carries ends the search here; the extension is not tried
    // as a second chance.
    return std::nullopt;
  }
  std::string extension = unicode::lowercased(LanguageCatalog::pathExtension(LanguageCatalog::lastPathComponent(path)));
  if (extension.empty()) return std::nullopt;
  for (auto& d : list)
    if (d.extraExtensions.contains(extension)) return std::move(d);
  return std::nullopt;
}

std::string root(std::string_view path, const LanguageServerDefinition& definition,
                 const std::vector<std::string>& folders, const std::function<bool(const std::string&)>& exists) {
  // The deepest workspace folder holding the file; the first of equals.
  std::optional<std::string> ceiling;
  std::size_t ceilingLength = 0;
  for (const auto& folder : folders) {
    // The added "/" keeps "/w/app" from claiming "/w/app2/a.ts".
    if (!path.starts_with(folder + "/")) continue;
    std::size_t length = utf8::characterCount(folder);
    if (!ceiling || length > ceilingLength) {
      ceiling = folder;
      ceilingLength = length;
    }
  }
  auto fallback = [&] { return ceiling ? *ceiling : std::string(LanguageCatalog::deletingLastPathComponent(path)); };

  std::string dir(LanguageCatalog::deletingLastPathComponent(path));
  if (dir == "/") return fallback();
  while (!dir.empty()) {
    // Any marker in the nearest folder wins, so marker order does not change the result. For
    // "/w/app/src/a.ts" with package.json in /w/app, the climb checks /w/app/src, then returns
    // /w/app.
    for (const auto& marker : definition.rootMarkers)
      if (exists(dir + "/" + marker)) return dir;
    if (ceiling && dir == *ceiling) return *ceiling;
    dir = std::string(LanguageCatalog::deletingLastPathComponent(dir));
    if (dir == "/") break;
  }
  return fallback();
}

bool isTrusted(std::string_view folder, const std::vector<std::string>& trustedFolders) {
  if (folder.empty() || folder.front() != '/') return false;
  std::string normal = normalFolder(folder);
  for (const auto& trusted : trustedFolders) {
    if (trusted.empty() || trusted.front() != '/') continue;
    std::string t = normalFolder(trusted);
    // The root folder needs its own test, since "/" plus "/" would match no normalised path.
    if (normal == t || t == "/" || normal.starts_with(t + "/")) return true;
  }
  return false;
}

std::vector<std::string> localExecutableFolders(const LanguageServerDefinition& definition, std::string_view root,
                                                const std::vector<std::string>& trustedFolders) {
  std::vector<std::string> found;
  if (!isTrusted(root, trustedFolders)) return found;
  std::string base = normalFolder(root);
  for (const auto& bin : definition.localBins) found.push_back(base == "/" ? "/" + bin : base + "/" + bin);
  return found;
}

std::optional<std::vector<std::string>> command(const LanguageServerDefinition& definition,
                                                const ProgramSearch& search) {
  const auto& executable = search.isExecutable ? search.isExecutable : isExecutableFile;
  std::vector<std::string> folders = localExecutableFolders(definition, search.root, search.trustedFolders);
  if (definition.managed && search.managedFolder)
    folders.push_back(*search.managedFolder + "/" + std::string(definition.managed->binaryFolder()));
  // Only absolute entries: "." or "node_modules/.bin" in PATH would reach into the project.
  std::string_view rest = search.searchPath;
  // With "/usr/bin::bin:/opt/bin" this keeps /usr/bin and /opt/bin; the empty and relative entries
  // are dropped.
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  // Alternatives form the outer loop, so a preferred program in the last folder beats a second
  // choice in the first.
  for (const auto& alternative : definition.commands) {
    if (alternative.empty() || alternative.front().empty()) continue;
    const std::string& program = alternative.front();
    std::optional<std::string> found;
    if (program.find('/') != std::string::npos) {
      // A program written with a slash skips the folder search, and a relative one such as "bin/x"
      // is passed over.
      if (program.front() == '/' && executable(program)) found = program;
    } else {
      for (const auto& folder : folders) {
        std::string candidate = folder + "/" + program;
        if (executable(candidate)) {
          found = std::move(candidate);
          break;
        }
      }
    }
    if (!found) continue;
    std::vector<std::string> line = alternative;
    line.front() = std::move(*found);
    return line;
  }
  return std::nullopt;
}

}  // namespace vesk::LanguageServerCatalog
