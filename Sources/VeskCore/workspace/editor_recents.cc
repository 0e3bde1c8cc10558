// Folders and workspace files that editors of the VS Code family opened
// lately: their state database's recently opened list, timed by their
// per-workspace storage folders.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/workspace/recent_places.h"
#include "VeskCore/workspace/folder_reading.h"

namespace vesk::RecentPlaces {

namespace {

// A workspace storage record is a few lines.
constexpr std::size_t kLargestWorkspaceRecord = 1024 * 1024;

// lstat looks at the entry itself, so a dangling link counts as existing. Every failure, a denied
// folder included, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The database's path with links resolved when it and every file SQLite may
// open beside it (journal, write-ahead log, shared memory) are regular files
// or absent; nothing otherwise. SQLite is then given that path, so the files
// checked are the ones it opens.
std::optional<std::string> regularDatabase(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  std::string resolved(real.get());
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (const char* beside : {"-journal", "-wal", "-shm"}) {
    if (::stat((resolved + beside).c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::nullopt;
    } else if (errno != ENOENT) {
      // Only ENOENT proves the file absent; a status that fails for another reason, such as a
      // denied search, rejects the database.
      return std::nullopt;
    }
  }
  return resolved;
}

// Closes the database and finalizes its statement on every way out.
struct Database {
  sqlite3* handle = nullptr;
  sqlite3_stmt* statement = nullptr;
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is not finalized. A
  // failed open can still leave a handle, which is closed here too.
  ~Database() {
    if (statement != nullptr) sqlite3_finalize(statement);
    if (handle != nullptr) sqlite3_close(handle);
  }
};

}  // namespace

// Percent-encodes the path byte by byte so that its own '?', '#' or '%' is not read as address
// syntax: "/a b?.db" becomes "file:/a%20b%3F.db?mode=ro".
std::string databaseURI(std::string_view path) {
  static constexpr std::string_view kKept = "!$&'()*+,-./:;=@_~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                 kKept.find(c) != std::string_view::npos;
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  uri += "?mode=ro";
  return uri;
}

std::optional<std::string> localPath(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  // The host, if any, names this machine; the path begins at the next slash.
  std::size_t end = rest.find_first_of("?#");
  // Cut before decoding, so that an encoded "%3F" stays part of the path.
  std::string_view beforeQuery = rest.substr(0, end);
  std::size_t slash = beforeQuery.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto path = percentDecodedStrictly(beforeQuery.substr(slash));
  if (!path || !utf8::isValid(*path) || path->find('\0') != std::string::npos) return std::nullopt;
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  if (path->empty()) return std::nullopt;
  return path;
}

// Gives the paths in the list's order, each with true for a workspace file and false for a folder.
// Every failure on the way returns an empty list, the same as a history without entries.
std::vector<std::pair<std::string, bool>> recentlyOpened(std::string_view database,
                                                         std::chrono::milliseconds busyTimeout) {
  std::vector<std::pair<std::string, bool>> entries;
  if (!exists(std::string(database))) return entries;
  // Only regular files: SQLite opens whatever it is given, and a pipe blocks it.
  auto path = regularDatabase(std::string(database));
  if (!path) return entries;

  // Read-only twice over (the flags and the address), never "immutable":
  // the editor may be writing while we read.
  Database db;
  const std::string uri = databaseURI(*path);
  // Without SQLITE_OPEN_URI the whole "file:" address could be taken for a file name, and its
  // mode=ro would go unread.
  if (sqlite3_open_v2(uri.c_str(), &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    return entries;
  }
  sqlite3_busy_timeout(db.handle, static_cast<int>(busyTimeout.count()));
  if (sqlite3_prepare_v2(db.handle, "SELECT value FROM ItemTable WHERE key = ?1", -1, &db.statement, nullptr) !=
      SQLITE_OK) {
    return entries;
  }
  static constexpr std::string_view kKey = "history.recentlyOpenedPathsList";
  if (sqlite3_bind_text(db.statement, 1, kKey.data(), static_cast<int>(kKey.size()), SQLITE_STATIC) != SQLITE_OK) {
    return entries;
  }
  if (sqlite3_step(db.statement) != SQLITE_ROW) return entries;

  const void* blob = sqlite3_column_blob(db.statement, 0);
  if (blob == nullptr) blob = sqlite3_column_text(db.statement, 0);
  if (blob == nullptr) return entries;
  // Asked after the pointer, since fetching the value as text may convert it and change its
  // length. The bytes belong to the statement, so they are decoded while db is alive.
  int size = sqlite3_column_bytes(db.statement, 0);
  if (size < 0 || static_cast<std::size_t>(size) > kLargestRecord) return entries;
  auto value = JSONValue::decode(std::string_view(static_cast<const char*>(blob), static_cast<std::size_t>(size)));
  if (!value) return entries;

  const JSONValue* list = (*value)["entries"];
  if (list == nullptr || list->arrayValue() == nullptr) return entries;
  // One element that is not an object voids the whole list, so all are checked before the first
  // path is taken.
  for (const JSONValue& element : *list->arrayValue()) {
    if (element.kind() != JSONValue::Kind::object) return {};
  }
  for (const JSONValue& element : *list->arrayValue()) {
    // A folder address that localPath refuses, such as a remote one, falls through to the
    // workspace check; an element with neither is passed over.
    if (const JSONValue* folder = element["folderUri"]; folder != nullptr && folder->stringValue() != nullptr) {
      if (auto found = localPath(*folder->stringValue())) {
        entries.emplace_back(std::move(*found), false);
        continue;
      }
    }
    const JSONValue* workspace = element["workspace"];
    if (workspace == nullptr) continue;
    const JSONValue* config = (*workspace)["configPath"];
    if (config == nullptr || config->stringValue() == nullptr) continue;
    if (auto found = localPath(*config->stringValue())) entries.emplace_back(std::move(*found), true);
  }
  return entries;
}

// Maps each local path named by a storage folder's workspace.json to its latest time. A folder
// whose record is missing, too large, malformed or not local is skipped without affecting the
// others.
std::map<std::string, RecentTime> lastUse(std::string_view workspaceStorage) {
  std::map<std::string, RecentTime> latest;
  const std::string storage(workspaceStorage);
  for (const std::string& name : folder_reading::names(storage)) {
    const std::string entry = storage + "/" + name;
    auto bytes = folder_reading::read(entry + "/workspace.json", kLargestWorkspaceRecord, true);
    if (!bytes) continue;
    auto value = JSONValue::decode(*bytes);
    if (!value || value->kind() != JSONValue::Kind::object) continue;
    const std::string* uri = nullptr;
    if (const JSONValue* folder = (*value)["folder"]; folder != nullptr) uri = folder->stringValue();
    // Reached when "folder" is missing or not a string. Here "workspace" is itself the address,
    // not an object with "configPath" as in the recent list.
    if (uri == nullptr) {
      if (const JSONValue* workspace = (*value)["workspace"]; workspace != nullptr) uri = workspace->stringValue();
    }
    if (uri == nullptr) continue;
    auto path = localPath(*uri);
    if (!path) continue;
    std::optional<RecentTime> time = modified(entry + "/state.vscdb");
    if (!time) time = modified(entry);
    if (!time) continue;
    // emplace leaves an existing entry alone, so a path met twice needs the comparison: times 5
    // and 9 end as 9 in either order.
    auto [at, added] = latest.emplace(std::move(*path), *time);
    if (!added && at->second < *time) at->second = *time;
  }
  return latest;
}

// Joins the two readers for each editor: recentlyOpened supplies paths and order, lastUse the
// dates. A path without a storage record keeps an empty date, and one opened in two editors is
// listed twice.
std::vector<Sighting> editors(std::string_view home) {
  std::vector<Sighting> found;
  for (std::string_view editor : editorNames) {
    const std::string user = std::string(home) + "/Library/Application Support/" + std::string(editor) + "/User";
    if (!exists(user)) continue;
    auto times = lastUse(user + "/workspaceStorage");
    for (auto& [path, isCodeWorkspace] : recentlyOpened(user + "/globalStorage/state.vscdb")) {
      auto time = times.find(path);
      std::optional<RecentTime> date;
      if (time != times.end()) date = time->second;
      found.push_back(Sighting{std::move(path), date, isCodeWorkspace});
    }
  }
  return found;
}

}  // namespace vesk::RecentPlaces
