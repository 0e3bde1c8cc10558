/*
 * Checks which LaunchChoice LaunchGate::choose makes from the saved state, the copy that is
 * starting, the two overrides and whether the personal copy exists. Each Row passes through
 * input(), which builds the gate's Input, and the table test compares the answer with the row's
 * last column. A separate loop covers the personal copy starting with no state.
 */
#include "VeskCore/copies/launch_gate.h"

#include <gtest/gtest.h>

#include "case_name.h"

namespace vesk {
namespace launch_gate_test {
namespace {

// Short spellings for the optionHeld, plainOnce and personalExists columns. The enum is unscoped
// so that 0 and 1 convert to bool inside Row's braces.
enum Any { no = 0, yes = 1 };

struct Row {
  const char* name;
  bool hasState;
  bool personalStarting;
  bool optionHeld;
  bool plainOnce;
  CopyState::Active active;
  bool personalExists;
  std::int64_t attempts;
  LaunchChoice choice;
};

// The state stays empty when hasState is false, so the active and attempts values of such a row
// never reach the gate.
LaunchGate::Input input(const Row& row) {
  std::optional<CopyState> state;
  if (row.hasState) {
    state.emplace();
    state->active = row.active;
    state->attempts = row.attempts;
  }
  return LaunchGate::Input{state, row.personalStarting, row.optionHeld, row.plainOnce, row.personalExists};
}

class LaunchGateTable : public testing::TestWithParam<Row> {};

// The rows also pin precedence: r6 has 9 attempts and no personal copy, and must answer
// personalMissing, not fallBack. With the copy present, -3, 0 and 1 attempts open it, while 2 and
// 40 fall back.
TEST_P(LaunchGateTable, Chooses) { EXPECT_EQ(LaunchGate::choose(input(GetParam())), GetParam().choice); }

using A = CopyState::Active;
using C = LaunchChoice;

// One case per row of the table, in its order, with the "any" inputs set to
// values that would change the answer if they were looked at.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchGateTable,
    testing::Values(Row{"r1_noState_plainRunsHere", false, false, yes, yes, A::personal, no, 9, C::runHere},
                    Row{"r2_noState_personalOpensPlain", false, true, no, no, A::personal, yes, 0, C::openPlain},
                    Row{"r3_plain_optionHeld", true, false, yes, no, A::personal, no, 9, C::runHere},
                    Row{"r4_plain_plainOnce", true, false, no, yes, A::personal, no, 9, C::runHere},
                    Row{"r5_plain_activePlain", true, false, no, no, A::plain, no, 9, C::runHere},
                    Row{"r6_plain_personalMissing", true, false, no, no, A::personal, no, 9, C::personalMissing},
                    Row{"r7_plain_opensPersonal_0", true, false, no, no, A::personal, yes, 0, C::openPersonal},
                    Row{"r7_plain_opensPersonal_1", true, false, no, no, A::personal, yes, 1, C::openPersonal},
                    Row{"r7_plain_opensPersonal_negative", true, false, no, no, A::personal, yes, -3, C::openPersonal},
                    Row{"r8_plain_fallBack_2", true, false, no, no, A::personal, yes, 2, C::fallBack},
                    Row{"r8_plain_fallBack_many", true, false, no, no, A::personal, yes, 40, C::fallBack},
                    Row{"r9_personal_optionHeld", true, true, yes, no, A::personal, yes, 0, C::openPlain},
                    Row{"r10_personal_activePlain", true, true, no, yes, A::plain, yes, 0, C::openPlain},
                    Row{"r11_personal_runsHere", true, true, no, yes, A::personal, no, 9, C::runHere}),
    test::caseName<Row>);

// Without a state the personal copy always hands over, whatever else holds.
TEST(LaunchGate, PersonalCopyWithoutStateAlwaysOpensPlain) {
  // Three bits give all eight mixes of the other flags: 5 means optionHeld and personalExists
  // without plainOnce.
  for (int bits = 0; bits < 8; ++bits) {
    LaunchGate::Input in{std::nullopt, true, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    EXPECT_EQ(LaunchGate::choose(in), LaunchChoice::openPlain) << bits;
  }
}

}  // namespace
}  // namespace launch_gate_test
}  // namespace vesk
