// Parser outcomes as one comparable line each, for the command tables of the
// command-line tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeskCore/cli/cli_parser.h"

namespace vesk::CLIParser::cases {

using Words = std::vector<std::string>;

// A working folder of "/w", the calling item, and the paths that exist.
Environment plainEnvironment(std::optional<std::string> item = std::nullopt, std::set<std::string> existing = {});

// One line per outcome: the request as {"args","cmd"} JSON ("json " before it
// for raw output), "plugin|change|update <action>", "print: <text>" (cut to
// printLimit bytes), "quiet" or "refused: <sentence>".
std::string describeOutcome(const tl::expected<Parsed, UsageError>& parsed,
                            std::size_t printLimit = std::string::npos);

struct Case {
  Words words;
  std::string expected;
};

inline void expectCases(const std::vector<Case>& cases, const Environment& env,
                        std::size_t printLimit = std::string::npos) {
  for (const auto& c : cases) {
    EXPECT_EQ(describeOutcome(parse(c.words, env), printLimit), c.expected) << ::testing::PrintToString(c.words);
  }
}

}  // namespace vesk::CLIParser::cases
