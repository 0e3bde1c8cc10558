// A prepared SQLite statement with bound parameters, and the error of a
// failed step named with the statement it belongs to. Owned by one thread at
// a time (the conversation index calls it under its lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::sqlite {

// A failed call: SQLite's result code, its message and what was being done.
struct Error {
  int code = 0;          // the primary result code (SQLITE_BUSY, SQLITE_FULL, ...)
  std::string step;      // the statement's first words, or "open", "BEGIN IMMEDIATE", ...
  std::string message;   // sqlite3_errmsg at the time

  bool busy() const;
  bool damaged() const;  // not a database, or a damaged one
  // "COMMIT: database or disk is full".
  std::string description() const;
};

// The error of the call that just failed on `db`.
Error lastError(sqlite3* db, int code, std::string_view step);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(other.db_), statement_(other.statement_), step_(std::move(other.step_)) {
    other.statement_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Prepares one statement; fails with SQLite's message.
  static tl::expected<Statement, Error> prepare(sqlite3* db, std::string_view sql);

  // Binds parameter `index` (from 1): text that SQLite copies, or a 64-bit integer.
  tl::expected<void, Error> bind(int index, std::string_view text);
  tl::expected<void, Error> bind(int index, std::int64_t value);

  // One step: true for a row, false when done.
  tl::expected<bool, Error> step();
  // Steps to the end, for statements without rows.
  tl::expected<void, Error> run();
  // Ready to run again with new bindings.
  void reset();

  // A column of the current row; nothing for NULL.
  std::optional<std::string_view> text(int column) const;
  std::int64_t integer(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement, std::string step)
      : db_(db), statement_(statement), step_(std::move(step)) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::string step_;
};

// Runs statements without parameters (one or several); fails with the first error.
tl::expected<void, Error> execute(sqlite3* db, std::string_view sql);

// Prepares, binds the values in order and runs one statement without rows.
template <typename... Values>
tl::expected<void, Error> run(sqlite3* db, std::string_view sql, const Values&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return tl::unexpected(statement.error());
  int index = 0;
  tl::expected<void, Error> bound;
  ((bound ? (bound = statement->bind(++index, values), 0) : 0), ...);
  if (!bound) return bound;
  return statement->run();
}

}  // namespace vesk::sqlite
