// The hook payload samples in fixtures/hooks/<agent>/: each NAME.json is a
// payload as the agent hands it to `vesk hook <agent>`, and NAME.expected.json
// holds the notify arguments it must give (without "item"), or null when
// nothing may be sent.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk::test {

struct HookFixture {
  std::string agent;  // the agent word of the hook command: the folder's name
  std::string name;
  std::string payload;
  JSONValue expected;
};

inline std::string fixtureText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<HookFixture> hookFixtures() {
  std::vector<HookFixture> fixtures;
  std::filesystem::path root = std::filesystem::path(VESK_TEST_FIXTURES) / "hooks";
  for (const auto& folder : std::filesystem::directory_iterator(root)) {
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      std::string name = file.path().filename().string();
      if (!name.ends_with(".json") || name.ends_with(".expected.json")) continue;
      std::string stem = name.substr(0, name.size() - 5);
      auto expected = JSONValue::decode(fixtureText(folder.path() / (stem + ".expected.json")));
      fixtures.push_back({folder.path().filename().string(), stem, fixtureText(file.path()),
                          expected ? *expected : JSONValue("missing or unreadable expected file")});
    }
  }
  std::sort(fixtures.begin(), fixtures.end(),
            [](const auto& a, const auto& b) { return a.agent + "/" + a.name < b.agent + "/" + b.name; });
  return fixtures;
}

inline void PrintTo(const HookFixture& fixture, std::ostream* os) { *os << fixture.agent << "/" << fixture.name; }

// A test name made of letters, digits and "_".
inline std::string fixtureTestName(const HookFixture& fixture) {
  std::string name = fixture.agent + "_" + fixture.name;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

}  // namespace vesk::test
