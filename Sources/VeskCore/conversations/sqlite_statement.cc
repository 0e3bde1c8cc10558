/*
 * Wraps SQLite's C calls so that a failure comes back as a value holding the result code, a
 * message and the opening words of the statement. A statement is prepared, its parameters are
 * bound, it is stepped, and columns are read between steps; its handle is finalized on destruction
 * or when another is assigned over it. The connection is borrowed for fetching messages and is not
 * closed here.
 */
#include "VeskCore/conversations/sqlite_statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace vesk::sqlite {

namespace {

// The words a statement starts with, enough to tell which one failed.
std::string stepName(std::string_view sql) {
  constexpr std::size_t kLength = 48;
  // Cuts at the first parenthesis, question mark or line feed: "INSERT INTO t (a) VALUES (?)"
  // becomes "INSERT INTO t" once the trailing space is dropped.
  std::string name(sql.substr(0, sql.find_first_of("(?\n")));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > kLength) name.resize(kLength);
  return name;
}

}  // namespace

bool Error::busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

bool Error::damaged() const { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

std::string Error::description() const { return step.empty() ? message : fmt::format("{}: {}", step, message); }

Error lastError(sqlite3* db, int code, std::string_view step) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Drops the extended part of the code, which busy() and damaged() do not compare:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  return Error{code & 0xFF, std::string(step), message ? message : sqlite3_errstr(code)};
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = other.statement_;
    step_ = std::move(other.step_);
    // Leaves one owner of the handle; otherwise both destructors would finalize it.
    other.statement_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

tl::expected<Statement, Error> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return tl::unexpected(lastError(db, rc, stepName(sql)));
  }
  return Statement(db, statement, stepName(sql));
}

tl::expected<void, Error> Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return tl::unexpected(lastError(db_, rc, step_));
  return {};
}

tl::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) return tl::unexpected(lastError(db_, rc, step_));
  return {};
}

tl::expected<bool, Error> Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(lastError(db_, rc, step_));
}

tl::expected<void, Error> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The result only repeats the last step's error. Bindings survive a reset, so they are cleared
  // separately.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::optional<std::string_view> Statement::text(int column) const {
  // The text is fetched before its length because this call may convert the value to UTF-8. The
  // view lasts only until the next step, reset or finalize.
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (!bytes) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

tl::expected<void, Error> execute(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copies the message before it is freed.
  Error error{rc & 0xFF, stepName(sql), message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return tl::unexpected(std::move(error));
}

}  // namespace vesk::sqlite
