// A fixture home for the recent-place readers: editor state databases made
// by the sqlite3 program, workspace storage, agent transcripts and session
// files, every time set with touch.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "VeskCore/workspace/recent_place.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::testing {

namespace fs = std::filesystem;

inline RecentTime at(std::int64_t secondsSince1970) { return RecentTime(std::chrono::seconds(secondsSince1970)); }

inline std::int64_t secondsOf(RecentTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

// Runs SQL on a database through the sqlite3 program.
inline void sqlite(const fs::path& database, const std::string& sql) {
  fs::create_directories(database.parent_path());
  test::ProgramOptions options;
  options.input = sql;
  auto run = test::runProgram("/usr/bin/sqlite3", {"-batch", database.string()}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// A string as an SQL literal.
inline std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// An editor's state database whose recently opened list is `value`,
// stored as a blob or as text.
inline void stateDatabase(const fs::path& database, std::string_view value, bool asBlob = true) {
  std::string stored = asBlob ? "CAST(" + sqlText(value) + " AS BLOB)" : sqlText(value);
  sqlite(database,
         "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);\n"
         "INSERT INTO ItemTable VALUES ('workbench.panel', 'x');\n"
         "INSERT INTO ItemTable VALUES ('history.recentlyOpenedPathsList', " +
             stored + ");\n");
}

// Sets the item's modification time (links not followed).
inline void dated(const fs::path& path, std::int64_t secondsSince1970) {
  auto run = test::runProgram("/usr/bin/touch", {"-h", "-d", "@" + std::to_string(secondsSince1970), path.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// Writes a file and dates it.
inline fs::path datedFile(const test::TempDir& dir, std::string_view relative, std::string_view contents,
                          std::int64_t secondsSince1970) {
  fs::path file = dir.write(relative, contents);
  dated(file, secondsSince1970);
  return file;
}

// One transcript line naming the folder the agent worked in.
inline std::string cwdLine(std::string_view folder) {
  return "{\"type\":\"user\",\"cwd\":\"" + std::string(folder) + "\",\"message\":\"hi\"}\n";
}

}  // namespace vesk::testing
