// Shared by the conversation index tests: the sqlite3 program run over a
// database file, records made short, and file modes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "VeskCore/conversations/conversation_index.h"
#include "support/program_run.h"
#include "support/expected_error.h"

namespace vesk::test {

// What the sqlite3 program prints for the SQL, trailing line feed removed.
inline std::string sqlite3Program(const std::filesystem::path& database, const std::string& sql) {
  ProgramOptions options;
  options.input = sql;
  auto result = runProgram("/usr/bin/sqlite3", {"-batch", database.string()}, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline ConversationIndex::Record record(std::string file, std::string you, std::string agent = {},
                                        std::string title = "T") {
  ConversationIndex::Record r;
  r.file = std::move(file);
  r.seconds = 100;
  r.title = std::move(title);
  r.text = ConversationText{std::move(you), std::move(agent), {}};
  return r;
}

inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline std::unique_ptr<ConversationIndex> openIndex(const std::filesystem::path& path,
                                                    const ConversationIndexOptions& options = {}) {
  auto index = ConversationIndex::open(path, options);
  EXPECT_TRUE(index) << (index ? "" : test::errorOf(index).description());
  return index ? std::move(*index) : nullptr;
}

}  // namespace vesk::test
