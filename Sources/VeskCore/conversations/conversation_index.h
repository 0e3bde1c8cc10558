// ConversationIndex: the full-text index of the agents' transcripts in one
// SQLite database file (FTS5), with the titles a language model wrote for
// conversations. A conversation is known by its transcript's path alone.
// Every operation holds the object's lock for its whole run, so any thread may
// call it; other processes on the same file are kept apart by SQLite (WAL,
// a busy timeout and immediate write transactions).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/conversations/transcript_reading.h"

struct sqlite3;

namespace vesk {

// One search result.
struct ConversationHit {
  std::string file;     // the transcript's path, as stored
  std::string excerpt;  // a readable passage, matched words between markOpen and markClose; may be empty
  bool operator==(const ConversationHit&) const = default;
};

// What went wrong with the index; description() is the sentence shown.
struct ConversationIndexFailure {
  enum class Kind {
    folder,        // the folder that holds the database cannot be made
    cannotOpen,    // SQLite cannot open the file, or the tables cannot be made
    newerVersion,  // the file was written by a newer version; left as it is
    notAnIndex,    // the file is another program's database; left as it is
    busy,          // another connection kept the database locked past every retry
    damaged,       // the file is damaged and could not be set aside
    statement,     // a statement failed; its transaction was rolled back
  };
  Kind kind = Kind::statement;
  std::string path;     // the database file
  std::string message;  // SQLite's or the system's error text, or the step that failed
  std::int64_t version = 0;  // for newerVersion

  std::string description() const;
  bool operator==(const ConversationIndexFailure&) const = default;
};

// How an index is opened.
struct ConversationIndexOptions {
  // How long one statement waits for another connection's lock.
  std::chrono::milliseconds busyTimeout{3000};
  // How many times opening starts over while the database stays busy.
  int openAttempts = 3;
};

class ConversationIndex {
 public:
  // One transcript as the index takes it.
  struct Record {
    std::string file;
    std::int64_t seconds = 0;               // the caller's stamp, answered back by known()
    std::string title;
    std::optional<std::string> place;       // where the conversation took place
    std::optional<ConversationText> text;   // absent: the file is known but no search finds it
  };

  // A title a language model wrote, with the caller's stamp.
  struct Label {
    std::string label;
    std::int64_t seconds = 0;
    bool operator==(const Label&) const = default;
  };

  using Failure = ConversationIndexFailure;

  // The schema version this build writes and reads.
  static constexpr std::int64_t schemaVersion = 1;

  // Opens or creates the index at `path` (new folders 0700, the file 0600).
  // Opens of one file take turns across processes under the lock file beside
  // it (".<name>.lock"). A new database gets the tables; a damaged file is
  // renamed aside to "<name>.damaged" (or ".damaged-N"), with its journal
  // files, only while it is still the file judged damaged (its titles
  // carried over when they can be read) and a new one made. Fails
  // for a newer version or another program's database (both left alone), a
  // database that stays busy, or a file SQLite cannot open.
  static tl::expected<std::unique_ptr<ConversationIndex>, Failure> open(const std::filesystem::path& path,
                                                                         const ConversationIndexOptions& options = {});

  ConversationIndex(const ConversationIndex&) = delete;
  ConversationIndex& operator=(const ConversationIndex&) = delete;
  ~ConversationIndex();

  const std::filesystem::path& path() const { return path_; }

  // Every stored file with its stamp.
  tl::expected<std::map<std::string, std::int64_t>, Failure> known();

  // Records the file and its stamp and replaces its indexed text, in one
  // transaction. On failure nothing of it is recorded.
  tl::expected<void, Failure> store(const Record& record);

  // Every stored title by path.
  tl::expected<std::map<std::string, Label>, Failure> labels();

  // Stores or replaces the title of one file.
  tl::expected<void, Failure> storeLabel(const std::string& file, std::int64_t seconds, const std::string& label);

  // Forgets each file entirely: indexed text, stamp and title, in one transaction.
  tl::expected<void, Failure> remove(const std::vector<std::string>& files);

  // At most `limit` hits, best first: with two or more `words` the files
  // holding all of them first, then those holding any of `words` and
  // `related`; every file once.
  tl::expected<std::vector<ConversationHit>, Failure> search(const std::vector<std::string>& words,
                                                             const std::vector<std::string>& related, int limit);
  // Any of the terms may match.
  tl::expected<std::vector<ConversationHit>, Failure> search(const std::vector<std::string>& terms, int limit) {
    return search({}, terms, limit);
  }

  // The marks around matched words in excerpts: U+0001 and U+0002.
  static constexpr std::string_view markOpen = "\x01";
  static constexpr std::string_view markClose = "\x02";

  // The search terms of a text the person typed: lower-cased runs of letters,
  // digits, "_", "-" and ".", stop words and single characters (other than
  // ideographs, kana and Hangul) dropped, each once, in order.
  static std::vector<std::string> terms(std::string_view text);

  // The FTS5 query for the terms: each a quoted phrase, joined by
  // `separator`; nothing when no term is left.
  static std::optional<std::string> matchExpression(const std::vector<std::string>& terms, std::string_view separator);

  // Ideographs, kana and Hangul syllables set apart by spaces, so the
  // tokenizer takes each as a word; other text unchanged.
  static std::string searchable(std::string_view text);
  // Whether the text holds an ideograph, kana or Hangul syllable, that is
  // whether searchable() changes it.
  static bool holdsSpaced(std::string_view text);
  // Undoes that spacing and folds white space: runs become one space, none
  // at the ends, and none between two CJK characters.
  static std::string readable(std::string_view text);
  // The text without markOpen and markClose.
  static std::string plain(std::string_view text);

 private:
  ConversationIndex(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

  // One ranked query with excerpts for its first rows.
  tl::expected<std::vector<ConversationHit>, Failure> query(const std::string& expression, int limit);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::mutex lock_;
};

}  // namespace vesk
