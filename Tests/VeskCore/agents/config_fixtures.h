// Agent configuration fixtures for the hook tests, and reading files back
// with Python's own json and tomllib, as the agents read them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::test {

struct ConfigFixture {
  std::string name;
  std::string text;
};

inline std::string withCRLF(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Every file of fixtures/agents/config/<agent>, sorted by name, each also in
// a CR LF form.
inline std::vector<ConfigFixture> configFixtures(const std::string& agent) {
  std::vector<ConfigFixture> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(VESK_TEST_FIXTURES "/agents/config/" + agent)) {
    fixtures.push_back({entry.path().filename().string(), readFile(entry.path())});
  }
  std::sort(fixtures.begin(), fixtures.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::size_t plain = fixtures.size();
  for (std::size_t i = 0; i < plain; ++i) fixtures.push_back({fixtures[i].name + " CRLF", withCRLF(fixtures[i].text)});
  return fixtures;
}

// Files to read back: kind ("json" or "toml") and path.
using ReadBack = std::vector<std::pair<std::string, std::filesystem::path>>;

// Each path's parsed value as Python read it; a parse error fails the test.
inline std::map<std::string, JSONValue> readBack(const ReadBack& files) {
  std::vector<std::string> args{VESK_TEST_FIXTURES "/agents/read_config.py"};
  for (const auto& [kind, path] : files) args.push_back(kind + ":" + path.string());
  auto run = runProgram("/usr/bin/python3", args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto all = JSONValue::decode(run.out);
  EXPECT_TRUE(all) << run.out;
  std::map<std::string, JSONValue> values;
  if (!all) return values;
  for (const auto& [path, result] : all->objectValue()) {
    if (const JSONValue* error = result["error"]) {
      ADD_FAILURE() << path << ": " << *error->stringValue();
      continue;
    }
    values.emplace(path, *result["value"]);
  }
  return values;
}

}  // namespace vesk::test
