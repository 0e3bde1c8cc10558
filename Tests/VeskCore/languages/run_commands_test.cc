#include "VeskCore/languages/run_commands.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(RunCommands, TidyExtension) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {".PY", ".py"},   {"py", ".py"},        {".c++", ".c++"},       {"  ..Rs \n", ".rs"},
      {".my_ext-2", ".my_ext-2"},             {".ÄBC", ".äbc"},       {"", std::nullopt},
      {"...", std::nullopt},                  {".tar.gz", std::nullopt}, {". py", std::nullopt},
      {".py/x", std::nullopt},                {".*", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommands::tidyExtension(c.in), c.out) << c.in;
}

TEST(RunCommands, PlacementWords) {
  for (RunPlacement p : {RunPlacement::below, RunPlacement::right, RunPlacement::tab}) {
    EXPECT_EQ(runPlacement(rawValue(p)), p);
  }
  EXPECT_EQ(runPlacement("Below"), std::nullopt);
  EXPECT_EQ(runPlacement(""), std::nullopt);
}

}  // namespace
}  // namespace vesk
