/*
 * Keeps a SQLite full-text index of conversations in one file: the seconds each file was stored
 * with, its text for searching, and its labels. open works under a lock beside the file, judges
 * what the database holds before it sets the journal mode or builds tables, and replaces a damaged
 * one, carrying over the labels that still read. After that the methods share the connection db_,
 * guarded by lock_, with a transaction where several tables must agree. search builds the match
 * expressions, and query ranks the rows and cuts the excerpts.
 */
#include "VeskCore/conversations/conversation_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "VeskCore/conversations/sqlite_statement.h"
#include "VeskCore/core/guarded_file.h"

namespace vesk {

namespace {

using Failure = ConversationIndexFailure;

// files has a row for each stored file, while conversations has one only for a file with text.
// file is UNINDEXED there: it comes back with a row, but no search word matches it and a delete by
// file reads the whole table. The porter tokenizer stems English words, so "running" also finds
// "run". The user_version set here must agree with ConversationIndex::schemaVersion, because build
// reports that constant without reading the number back.
constexpr std::string_view kSchema =
    "CREATE TABLE files(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL);\n"
    "CREATE VIRTUAL TABLE conversations USING fts5(file UNINDEXED, title, you, agent, did, place, tokenize = "
    "'porter unicode61');\n"
    "PRAGMA user_version = 1;";
// Apart from kSchema, so that openOnce can also add the table to an index that was built without
// it. On later opens it changes nothing.
constexpr std::string_view kLabels =
    "CREATE TABLE IF NOT EXISTS labels(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL, label TEXT NOT NULL)";
// bm25 gives better matches lower values, so ascending order puts the best first. The weights
// follow the columns: 0 for file, 6 for title, 3 for you, 1 for agent, 0.5 for did and 1 for
// place. A word in the title thus weighs twelve times one in did.
constexpr std::string_view kRankedQuery =
    "SELECT rowid, file FROM conversations WHERE conversations MATCH ? "
    "ORDER BY bm25(conversations, 0, 6.0, 3.0, 1.0, 0.5, 1.0) LIMIT ?";
// Column -1 lets SQLite choose the column to quote, and 22 is the most tokens an excerpt may have.
// The match is given again beside the rowid, since snippet works only within a full-text query.
constexpr std::string_view kExcerptQuery =
    "SELECT snippet(conversations, -1, ?, ?, '\xE2\x80\xA6', 22) FROM conversations "
    "WHERE conversations MATCH ? AND rowid = ?";
constexpr std::string_view kProbe = "SELECT rowid FROM conversations WHERE conversations MATCH 'vesk' LIMIT 1";
// Only the first rows of a query get excerpts.
constexpr std::size_t kExcerptRows = 20;

// The version stays 0 here. openOnce fills it in for newerVersion, the one kind whose description
// shows it.
Failure failure(Failure::Kind kind, const std::filesystem::path& path, std::string message) {
  return Failure{kind, path.string(), std::move(message), 0};
}

// For errors once the index is open. Damage found then is reported as a failed statement: only
// openOnce has a file set aside.
Failure failure(const std::filesystem::path& path, const sqlite::Error& error) {
  return failure(error.busy() ? Failure::Kind::busy : Failure::Kind::statement, path, error.description());
}

// The folders above the file, new ones 0700.
tl::expected<void, Failure> makeFolders(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  // A bare file name lies in the working folder, so there is nothing to make.
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : folder) {
    // For /a/b/index.db this tries /, /a and /a/b in turn. A folder that is there already gives
    // EEXIST and keeps its mode.
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      (void)::chmod(partial.c_str(), 0700);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      return tl::unexpected(
          failure(Failure::Kind::folder, path, fmt::format("mkdir {}: {}", partial.string(), std::strerror(errno))));
    }
  }
  // EEXIST also comes back when a plain file has the name, so the last folder is checked. stat
  // follows links, so a link to a folder will do.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return tl::unexpected(failure(Failure::Kind::folder, path, fmt::format("{} is not a folder", folder.string())));
  }
  return {};
}

// An open connection, closed when dropped unless released.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  // A copy would close the same handle twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Null is accepted. If statements are still open, SQLite puts off the real close until the last
  // of them is finalized.
  ~Connection() { sqlite3_close_v2(db); }
  sqlite3* release() { return std::exchange(db, nullptr); }
};

// A new, empty file gives 0, which openOnce takes as not built yet.
tl::expected<std::int64_t, sqlite::Error> userVersion(sqlite3* db) {
  auto statement = sqlite::Statement::prepare(db, "PRAGMA user_version");
  if (!statement) return tl::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error());
  return *row ? statement->integer(0) : 0;
}

// Whether a database of version 0 holds anything but the titles table: then
// it belongs to another program.
tl::expected<bool, sqlite::Error> holdsOtherTables(sqlite3* db) {
  // The labels table and the index SQLite makes for its primary key don't count, so a file holding
  // just those still gets the schema.
  auto statement = sqlite::Statement::prepare(
      db, "SELECT count(*) FROM sqlite_master WHERE name NOT IN ('labels', 'sqlite_autoindex_labels_1')");
  if (!statement) return tl::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return tl::unexpected(row.error());
  return *row && statement->integer(0) > 0;
}

// Ends a transaction that failed, so that nothing of it stays.
void rollBack(sqlite3* db) {
  // Some errors make SQLite end the transaction by itself. Autocommit is then on again, and a
  // ROLLBACK would only fail.
  if (!sqlite3_get_autocommit(db)) (void)sqlite::execute(db, "ROLLBACK");
}

// Runs `body` in one immediate transaction; on any failure rolls back.
template <typename Body>
tl::expected<void, sqlite::Error> transaction(sqlite3* db, Body body) {
  // IMMEDIATE takes the write lock at the start: what body reads can't be changed by another
  // process before it writes, and any wait for another writer comes before the work.
  if (auto begun = sqlite::execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
  if (auto done = body(); !done) {
    rollBack(db);
    return done;
  }
  // A COMMIT that fails as busy leaves the transaction open, so this way out needs the rollback
  // too.
  if (auto committed = sqlite::execute(db, "COMMIT"); !committed) {
    rollBack(db);
    return committed;
  }
  return {};
}

// What a file holds before it is touched: its schema version and, for
// version 0, whether tables other than the titles are in it. Read in one
// transaction, so that another process's build is seen whole or not at all.
struct Contents {
  std::int64_t version = 0;
  bool foreign = false;
};

tl::expected<Contents, sqlite::Error> contents(sqlite3* db) {
  auto read = [&]() -> tl::expected<Contents, sqlite::Error> {
    auto version = userVersion(db);
    if (!version) return tl::unexpected(version.error());
    Contents found{*version, false};
    // Only version 0 needs the look at the tables. Any other version is judged by its number
    // alone.
    if (*version == 0) {
      auto others = holdsOtherTables(db);
      if (!others) return tl::unexpected(others.error());
      found.foreign = *others;
    }
    return found;
  };
  // In build's transaction autocommit is off and a second BEGIN would fail, so the read joins the
  // transaction that is open.
  if (sqlite3_get_autocommit(db) == 0) return read();
  if (auto begun = sqlite::execute(db, "BEGIN"); !begun) return tl::unexpected(begun.error());
  auto found = read();
  // Nothing was written, so a rollback ends the transaction as well as a commit would.
  rollBack(db);
  return found;
}

// The schema for a new database. Another process may have built it since
// the file was first read, so it is read again under the write lock.
tl::expected<Contents, sqlite::Error> build(sqlite3* db) {
  Contents found;
  auto built = transaction(db, [&]() -> tl::expected<void, sqlite::Error> {
    auto now = contents(db);
    if (!now) return tl::unexpected(now.error());
    found = *now;
    // Success with nothing built: openOnce judges what was found, which may be the index another
    // process has just finished.
    if (found.version != 0 || found.foreign) return {};
    // Set before the schema runs, which does no harm: if that fails, found is dropped and the
    // error returned.
    found.version = ConversationIndex::schemaVersion;
    return sqlite::execute(db, kSchema);
  });
  if (!built) return tl::unexpected(built.error());
  return found;
}

enum class OpenStep { opened, damaged };

// Filled by openOnce and read by open. It owns the connection, so each failed try closes it.
// damage means something only when step is damaged.
struct Opening {
  Connection connection;
  OpenStep step = OpenStep::opened;
  sqlite::Error damage;
};

tl::expected<void, Failure> openOnce(const std::filesystem::path& path, const ConversationIndexOptions& options,
                                     Opening& opening) {
  auto& db = opening.connection.db;
  // SQLite can hand back a connection even when the open fails. It goes straight into opening, so
  // it is closed then too, and lastError can still read from it.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    return tl::unexpected(failure(Failure::Kind::cannotOpen, path, sqlite::lastError(db, rc, "open").description()));
  }
  // Before the journal files exist: they take the database file's mode.
  (void)::chmod(path.c_str(), 0600);
  // Set before the first read, so that a lock held by another process is waited for instead of
  // failing at once.
  sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeout.count()));
  sqlite3_extended_result_codes(db, 1);

  // A damaged file is set aside by the caller; other errors are reported.
  auto stop = [&](const sqlite::Error& error) -> tl::expected<void, Failure> {
    // Damage comes back as success with step set, which is how open tells it from a failure it has
    // to report. After each call openOnce must look at step before using the connection.
    if (error.damaged()) {
      opening.step = OpenStep::damaged;
      opening.damage = error;
      return {};
    }
    return tl::unexpected(failure(error.busy() ? Failure::Kind::busy : Failure::Kind::cannotOpen, path, error.description()));
  };
  auto refuse = [&](const Contents& found) -> std::optional<Failure> {
    // Refused before its journal mode or tables are touched. The version found goes along for the
    // message.
    if (found.version > ConversationIndex::schemaVersion) {
      Failure newer = failure(Failure::Kind::newerVersion, path, {});
      newer.version = found.version;
      return newer;
    }
    // The schema here never writes a negative version, so such a file is treated like one with
    // another program's tables.
    if (found.version < 0 || found.foreign) return failure(Failure::Kind::notAnIndex, path, {});
    return std::nullopt;
  };

  auto found = contents(db);
  if (!found) return stop(found.error());
  if (auto refused = refuse(*found)) return tl::unexpected(std::move(*refused));

  // The journal mode is set only once the file is known to be ours.
  for (std::string_view setup : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    // WAL lets others read while one connection writes, and stays set in the file. synchronous
    // holds for this connection only, so it is set on each open; with WAL, NORMAL may lose the
    // last commits in a power cut but keeps the database whole.
    if (auto done = sqlite::execute(db, setup); !done) return stop(done.error());
  }
  if (found->version == 0) {
    auto built = build(db);
    if (!built) return stop(built.error());
    // Judged a second time, because build may have found that another process filled the file
    // after the first look.
    if (auto refused = refuse(*built)) return tl::unexpected(std::move(*refused));
  }
  if (auto labels = sqlite::execute(db, kLabels); !labels) return stop(labels.error());
  // One term looked up reads the full-text index's structure: damage there
  // shows now, while the file can still be set aside whole.
  auto probe = sqlite::Statement::prepare(db, kProbe);
  if (!probe) return stop(probe.error());
  // Finding no row is fine here: only an error counts.
  if (auto probed = probe->step(); !probed) return stop(probed.error());
  return {};
}

// Renames the database and its journal files aside, never deleting them,
// while the file there is still the one judged damaged: another process may
// have set it aside and made a new index meanwhile.
tl::expected<std::optional<std::filesystem::path>, Failure> movedAside(const GuardedFile::Lock& lock,
                                                                     const std::filesystem::path& path,
                                                                     const GuardedFile::Found& judged) {
  auto aside = GuardedFile::setAside(lock, path, judged);
  if (!aside) {
    const int code = aside.error().system.code;
    // The file is no longer the one judged, or is gone. The empty result tells open to judge again
    // what is there now.
    if (code == ESTALE || code == ENOENT) return std::nullopt;
    return tl::unexpected(failure(Failure::Kind::damaged, path, aside.error().description()));
  }
  // SQLite finds these files by the database's name. Left behind, they would be taken for the
  // journal of the new database at path; renamed along, they stay with the one set aside, which
  // may need them for its latest commits.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path from = path.string() + suffix;
    std::filesystem::path to = aside->string() + suffix;
    // A journal file that isn't there is no failure, since a database can be without them.
    if (auto moved = GuardedFile::rename(lock, from, to); !moved && moved.error().system.code != ENOENT) {
      return tl::unexpected(failure(Failure::Kind::damaged, path, moved.error().description()));
    }
  }
  return *aside;
}

// The titles that can still be read from a damaged file; none when nothing reads.
std::vector<std::tuple<std::string, std::int64_t, std::string>> salvageLabels(const std::filesystem::path& aside) {
  std::vector<std::tuple<std::string, std::int64_t, std::string>> found;
  Connection connection;
  // Read only, so that no statement here can change the file kept for the person.
  if (sqlite3_open_v2(aside.c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return found;
  auto statement = sqlite::Statement::prepare(connection.db, "SELECT file, seconds, label FROM labels");
  if (!statement) return found;
  while (true) {
    auto row = statement->step();
    // An error ends the loop just as the last row does, and the rows read before it are kept.
    if (!row || !*row) break;
    auto file = statement->text(0);
    auto label = statement->text(2);
    if (file && label) found.emplace_back(std::string(*file), statement->integer(1), std::string(*label));
  }
  return found;
}

}  // namespace

std::string ConversationIndexFailure::description() const {
  switch (kind) {
    case Kind::folder:
      return fmt::format("Could not make the folder of the conversation index {}: {}", path, message);
    case Kind::cannotOpen:
      return fmt::format("Could not open the conversation index {}: {}", path, message);
    case Kind::newerVersion:
      return fmt::format("The conversation index {} was written by a newer version (schema {}); it was left as it is.",
                         path, version);
    case Kind::notAnIndex:
      return fmt::format("{} is not a conversation index; it was left as it is.", path);
    case Kind::busy:
      return fmt::format("The conversation index {} is busy with another program: {}", path, message);
    case Kind::damaged:
      return fmt::format("The conversation index {} is damaged and could not be set aside: {}", path, message);
    // Leaves the switch for the general text below. There is no default, so compilers can warn
    // when a new kind has no text.
    case Kind::statement:
      break;
  }
  return fmt::format("The conversation index {} failed: {}", path, message);
}

tl::expected<std::unique_ptr<ConversationIndex>, Failure> ConversationIndex::open(const std::filesystem::path& path,
                                                                                   const ConversationIndexOptions& options) {
  if (auto folders = makeFolders(path); !folders) return tl::unexpected(folders.error());
  // Opens take turns across processes under the lock beside the file, so
  // that a damaged file is set aside, and a new one made, by one of them.
  const auto wait = options.busyTimeout * (options.openAttempts + 1);
  // With a busyTimeout of 1000 ms and 3 openAttempts the wait is 4000 ms, which gives another
  // process room for its retries. The lock is held until this function returns.
  auto lock = GuardedFile::Lock::beside(path, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (!lock) return tl::unexpected(failure(Failure::Kind::busy, path, lock.error().description()));
  std::vector<std::tuple<std::string, std::int64_t, std::string>> salvaged;
  bool setAsideOnce = false;
  // Goes round again for a busy database, for a damaged file just set aside, and for a file
  // another process replaced. openAttempts bounds the first and the last, and setAsideOnce lets
  // the second happen once.
  for (int attempt = 1;; ++attempt) {
    // The file about to be judged, so that only it is ever set aside.
    const GuardedFile::Found judged = GuardedFile::read(path, 0);
    // A new file is made private before SQLite writes anything into it.
    if (judged.state == GuardedFile::Found::State::missing) (void)GuardedFile::writeNew(*lock, path, "", 0600);
    Opening opening;
    auto opened = openOnce(path, options, opening);
    if (!opened) {
      if (opened.error().kind == Failure::Kind::busy && attempt < options.openAttempts) {
        // With a busyTimeout of 1000 ms this sleeps 260 ms. The extra 10 ms leave a pause even
        // when the timeout is 0.
        std::this_thread::sleep_for(options.busyTimeout / 4 + std::chrono::milliseconds(10));
        continue;
      }
      return tl::unexpected(opened.error());
    }
    if (opening.step == OpenStep::damaged) {
      // A damaged file is kept for the person; a second one in a row is reported.
      if (setAsideOnce) return tl::unexpected(failure(Failure::Kind::damaged, path, opening.damage.description()));
      // Closed before its files are renamed: an open connection would go on using them under their
      // new names.
      sqlite3_close_v2(opening.connection.release());
      auto aside = movedAside(*lock, path, judged);
      if (!aside) return tl::unexpected(aside.error());
      // Set aside by another process meanwhile: the file there now is judged anew.
      if (!*aside) {
        if (attempt >= options.openAttempts) {
          return tl::unexpected(failure(Failure::Kind::damaged, path, opening.damage.description()));
        }
        continue;
      }
      salvaged = salvageLabels(**aside);
      setAsideOnce = true;
      // The loop's step makes this 1, so the new file gets the full number of tries.
      attempt = 0;
      continue;
    }
    // The connection now belongs to the index, whose destructor closes it, also when storing a
    // label below fails.
    std::unique_ptr<ConversationIndex> index(new ConversationIndex(path, opening.connection.release()));
    // Only labels are carried over. The files and text of the index set aside are not, so they
    // have to be stored again.
    for (const auto& [file, seconds, label] : salvaged) {
      if (auto stored = index->storeLabel(file, seconds, label); !stored) return tl::unexpected(stored.error());
    }
    return index;
  }
}

ConversationIndex::~ConversationIndex() { sqlite3_close_v2(db_); }

tl::expected<std::map<std::string, std::int64_t>, Failure> ConversationIndex::known() {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<std::string, std::int64_t> out;
  auto statement = sqlite::Statement::prepare(db_, "SELECT file, seconds FROM files");
  if (!statement) return tl::unexpected(failure(path_, statement.error()));
  while (true) {
    auto row = statement->step();
    if (!row) return tl::unexpected(failure(path_, row.error()));
    if (!*row) break;
    // SQLite allows null in a TEXT PRIMARY KEY, so a row without a file is possible and is passed
    // over.
    if (auto file = statement->text(0)) out[std::string(*file)] = statement->integer(1);
  }
  return out;
}

// Replaces all that is held for a file except its label. In one transaction, so a failure can't
// leave the new seconds beside the old text.
tl::expected<void, Failure> ConversationIndex::store(const Record& record) {
  std::lock_guard<std::mutex> guard(lock_);
  auto done = transaction(db_, [&]() -> tl::expected<void, sqlite::Error> {
    // Only a file stored before can have indexed text: the search for it
    // reads every row, so it is left out for new files.
    auto seen = sqlite::Statement::prepare(db_, "SELECT 1 FROM files WHERE file = ?");
    if (!seen) return tl::unexpected(seen.error());
    if (auto bound = seen->bind(1, record.file); !bound) return bound;
    auto wasKnown = seen->step();
    if (!wasKnown) return tl::unexpected(wasKnown.error());
    // conversations has no unique key, so without this delete a file stored twice would have two
    // rows and its old text would still be found.
    if (*wasKnown) {
      if (auto removed = sqlite::run(db_, "DELETE FROM conversations WHERE file = ?", record.file); !removed) {
        return removed;
      }
    }
    if (auto noted = sqlite::run(db_, "INSERT OR REPLACE INTO files(file, seconds) VALUES(?, ?)", record.file,
                                 record.seconds);
        !noted) {
      return noted;
    }
    // A record without text is still noted in files, so known lists it. Its old text is gone by
    // now, so a search no longer finds the file.
    if (!record.text) return {};
    // Most text needs no spacing and is bound as it is.
    std::string spaced[5];
    // Returns a view, so a spaced copy needs a holder that lives until the insert has run. Each
    // column has its own, as a shared one would be overwritten by the next call.
    auto fit = [&](const std::string& text, std::string& holder) -> std::string_view {
      if (!holdsSpaced(text)) return text;
      holder = searchable(text);
      return holder;
    };
    // A named string lets the conditional below refer to the place instead of copying it.
    static const std::string none;
    // file is bound without fit: it must equal the key in files, or later deletes wouldn't find
    // the row.
    return sqlite::run(db_, "INSERT INTO conversations(file, title, you, agent, did, place) VALUES(?, ?, ?, ?, ?, ?)",
                       record.file, fit(record.title, spaced[0]), fit(record.text->you, spaced[1]),
                       fit(record.text->agent, spaced[2]), fit(record.text->did, spaced[3]),
                       fit(record.place ? *record.place : none, spaced[4]));
  });
  if (!done) return tl::unexpected(failure(path_, done.error()));
  return {};
}

tl::expected<std::map<std::string, ConversationIndex::Label>, Failure> ConversationIndex::labels() {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<std::string, Label> out;
  auto statement = sqlite::Statement::prepare(db_, "SELECT file, seconds, label FROM labels");
  if (!statement) return tl::unexpected(failure(path_, statement.error()));
  while (true) {
    auto row = statement->step();
    if (!row) return tl::unexpected(failure(path_, row.error()));
    if (!*row) break;
    auto file = statement->text(0);
    auto label = statement->text(2);
    // The query gives seconds before label, while Label takes the text first.
    if (file && label) out[std::string(*file)] = Label{std::string(*label), statement->integer(1)};
  }
  return out;
}

// Labels don't depend on files: one may be stored for a file that store has never seen. A second
// label for the same file replaces the first, whatever its seconds.
tl::expected<void, Failure> ConversationIndex::storeLabel(const std::string& file, std::int64_t seconds,
                                                          const std::string& label) {
  std::lock_guard<std::mutex> guard(lock_);
  auto done = sqlite::run(db_, "INSERT OR REPLACE INTO labels(file, seconds, label) VALUES(?, ?, ?)", file, seconds, label);
  if (!done) return tl::unexpected(failure(path_, done.error()));
  return {};
}

tl::expected<void, Failure> ConversationIndex::remove(const std::vector<std::string>& files) {
  // Returns before a transaction is begun, so an empty list never waits for the write lock.
  if (files.empty()) return {};
  std::lock_guard<std::mutex> guard(lock_);
  // One transaction, so that a file leaves conversations, files and labels together or not at all.
  auto done = transaction(db_, [&]() -> tl::expected<void, sqlite::Error> {
    // The indexed rows of all the files go in one pass over the table.
    if (auto made = sqlite::execute(db_, "CREATE TEMP TABLE IF NOT EXISTS leaving(file TEXT PRIMARY KEY)"); !made) {
      return made;
    }
    for (const auto& file : files) {
      // OR IGNORE lets the list name a file twice.
      if (auto noted = sqlite::run(db_, "INSERT OR IGNORE INTO temp.leaving(file) VALUES(?)", file); !noted) return noted;
    }
    // leaving is emptied last, since the deletes before it read from it. The table itself stays
    // with the connection, and the next call must find it empty or it would remove these files
    // again.
    for (std::string_view sql : {"DELETE FROM conversations WHERE file IN (SELECT file FROM temp.leaving)",
                                 "DELETE FROM files WHERE file IN (SELECT file FROM temp.leaving)",
                                 "DELETE FROM labels WHERE file IN (SELECT file FROM temp.leaving)",
                                 "DELETE FROM temp.leaving"}) {
      if (auto removed = sqlite::execute(db_, sql); !removed) return removed;
    }
    return {};
  });
  if (!done) return tl::unexpected(failure(path_, done.error()));
  return {};
}

tl::expected<std::vector<ConversationHit>, Failure> ConversationIndex::search(const std::vector<std::string>& words,
                                                                              const std::vector<std::string>& related,
                                                                              int limit) {
  // lock_ isn't taken here, because query takes it and a std::mutex must not be locked twice by
  // one thread. Another thread's store or remove may therefore come between the two queries.
  std::vector<ConversationHit> hits;
  if (limit <= 0) return hits;
  // Adds the hits not there yet in the order found. A file that both queries find keeps its
  // earlier place and excerpt.
  auto keep = [&](std::vector<ConversationHit> found) {
    for (auto& hit : found) {
      bool seen = false;
      for (const auto& kept : hits) seen = seen || kept.file == hit.file;
      if (!seen) hits.push_back(std::move(hit));
    }
  };
  // The strict query runs first, so files with all the words come before those with some. A single
  // word has nothing to join and goes straight to the broad query.
  if (words.size() >= 2) {
    if (auto expression = matchExpression(words, " AND ")) {
      auto found = query(*expression, limit);
      if (!found) return tl::unexpected(found.error());
      keep(std::move(*found));
    }
  }
  // Related words widen only this second query. Words red and car with related auto ask first for
  // red and car together, then for any of the three.
  auto any = words;
  any.insert(any.end(), related.begin(), related.end());
  if (auto expression = matchExpression(any, " OR ")) {
    auto found = query(*expression, limit);
    if (!found) return tl::unexpected(found.error());
    keep(std::move(*found));
  }
  // Each query gives up to limit rows: with a limit of 10, the two may leave 20 hits, which are
  // cut to the first 10.
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

tl::expected<std::vector<ConversationHit>, Failure> ConversationIndex::query(const std::string& expression, int limit) {
  std::lock_guard<std::mutex> guard(lock_);
  auto fail = [&](const sqlite::Error& error) { return tl::unexpected(failure(path_, error)); };
  auto ranked = sqlite::Statement::prepare(db_, kRankedQuery);
  if (!ranked) return fail(ranked.error());
  if (auto bound = ranked->bind(1, expression); !bound) return fail(bound.error());
  if (auto bound = ranked->bind(2, std::int64_t{limit}); !bound) return fail(bound.error());
  // The rowid is kept beside each hit until its excerpt is fetched, and dropped at the end.
  std::vector<std::pair<std::int64_t, ConversationHit>> rows;
  while (true) {
    auto row = ranked->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto file = ranked->text(1)) rows.push_back({ranked->integer(0), ConversationHit{std::string(*file), {}}});
  }
  if (rows.empty()) return std::vector<ConversationHit>{};

  auto excerpt = sqlite::Statement::prepare(db_, kExcerptQuery);
  if (!excerpt) return fail(excerpt.error());
  // Rows come best first, so the excerpts go to the best ones. Hits after kExcerptRows are
  // returned with an empty excerpt.
  for (std::size_t i = 0; i < rows.size() && i < kExcerptRows; ++i) {
    // One statement serves all the rows. SQLite refuses new values on a statement that has been
    // stepped and not reset.
    excerpt->reset();
    for (auto bound : {excerpt->bind(1, markOpen), excerpt->bind(2, markClose), excerpt->bind(3, expression),
                       excerpt->bind(4, rows[i].first)}) {
      if (!bound) return fail(bound.error());
    }
    auto row = excerpt->step();
    if (!row) return fail(row.error());
    // This is a separate read, so another process may have removed the row since the ranking. The
    // hit then stays, without an excerpt.
    if (!*row) continue;
    if (auto text = excerpt->text(0)) rows[i].second.excerpt = readable(*text);
  }
  std::vector<ConversationHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) hits.push_back(std::move(row.second));
  return hits;
}

}  // namespace vesk
