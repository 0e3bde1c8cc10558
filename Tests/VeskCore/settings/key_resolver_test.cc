/*
 * Drives the resolver that turns key presses into commands, one press at a time. A press either
 * runs a command, passes through, waits as the start of a chord, or cancels a chord that it does
 * not complete. The resolver holds the pending presses between calls, so the order of handle() and
 * reset() decides what the same key means.
 */
#include "VeskCore/settings/key_resolver.h"

#include <gtest/gtest.h>

#include "VeskCore/settings/keybindings_file.h"

namespace vesk {
namespace key_resolver_test {
namespace {

using Outcome = KeyResolver::Outcome;
using Names = std::vector<std::string>;

KeyStroke press(const char* text) {
  auto stroke = KeyStroke::parsing(text);
  EXPECT_TRUE(stroke) << text;
  return stroke.value_or(KeyStroke());
}

// The first name is the command to run; the others are bound to the same presses and follow in
// binding order.
Outcome command(std::string id, Names otherwise = {}) {
  return Outcome{Outcome::Command{std::move(id), std::move(otherwise)}};
}
const Outcome kPass{Outcome::PassThrough{}};
const Outcome kWait{Outcome::Pending{}};
const Outcome kCancelled{Outcome::CancelledChord{}};

// Each step: a press, the answer, and what the resolver holds afterwards.
struct Step {
  const char* press;
  Outcome outcome;
  bool pendingAfter;
  Names soFar;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(KeyResolver, StateTableWithTheDefaultKeymap) {
  // In the default keymap cmd+k is a shortcut of its own, clearTerminal, and also the start of
  // chords. It therefore waits, and commandsSoFar offers clearTerminal to the host meanwhile. A
  // second press that fits no chord is used up by the cancelling: cmd+p runs quickOpen only when
  // pressed once more.
  Scenario scenarios[] = {
      {"idle press bound alone", {{"cmd+p", command("quickOpen"), false, {}}}},
      {"idle press bound three times",
       {{"cmd+enter", command("promotePeek", {"insertLineBelow", "composeToAgent"}), false, {}}}},
      {"idle press bound to nothing", {{"a", kPass, false, {}}}},
      {"a chord prefix that is also a key waits, then completes",
       {{"cmd+k", kWait, true, {"clearTerminal"}}, {"cmd+\\", command("splitDown"), false, {}}}},
      {"the other chord of the same prefix",
       {{"cmd+k", kWait, true, {"clearTerminal"}}, {"cmd+i", command("showHover"), false, {}}}},
      {"a second press that completes nothing cancels, and is not run",
       {{"cmd+k", kWait, true, {"clearTerminal"}},
        {"cmd+p", kCancelled, false, {}},
        {"cmd+p", command("quickOpen"), false, {}}}},
      {"a bare second press cancels too",
       {{"cmd+k", kWait, true, {"clearTerminal"}}, {"a", kCancelled, false, {}}, {"a", kPass, false, {}}}},
      {"a press that is not bound passes through between chords",
       {{"f7", command("nextChange"), false, {}}, {"b", kPass, false, {}}, {"cmd+k", kWait, true, {"clearTerminal"}}}},
  };
  const auto bindings = Keymap::build({}, {});
  for (const auto& scenario : scenarios) {
    KeyResolver resolver(bindings);
    EXPECT_FALSE(resolver.isPending()) << scenario.name;
    EXPECT_TRUE(resolver.commandsSoFar().empty()) << scenario.name;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      // This call changes the state, so it has to come before the two checks that look at what is
      // left.
      EXPECT_EQ(resolver.handle(press(step.press)), step.outcome) << scenario.name << ", step " << i + 1;
      EXPECT_EQ(resolver.isPending(), step.pendingAfter) << scenario.name << ", step " << i + 1;
      EXPECT_EQ(resolver.commandsSoFar(), step.soFar) << scenario.name << ", step " << i + 1;
    }
  }
}

// There is no time-out: a chord waits until the host resets it (as after a pause).
TEST(KeyResolver, ResetDropsThePendingChord) {
  KeyResolver resolver(Keymap::build({}, {}));
  EXPECT_EQ(resolver.handle(press("cmd+k")), kWait);
  resolver.reset();
  EXPECT_FALSE(resolver.isPending());
  EXPECT_TRUE(resolver.commandsSoFar().empty());
  // In this keymap cmd+i has a meaning only after cmd+k, so passing through proves that the prefix
  // is gone.
  EXPECT_EQ(resolver.handle(press("cmd+i")), kPass);

  // A copy is a value of its own.
  EXPECT_EQ(resolver.handle(press("cmd+k")), kWait);
  KeyResolver copy = resolver;
  resolver.reset();
  EXPECT_EQ(copy.handle(press("cmd+\\")), command("splitDown"));
  // Without its prefix the same key is a shortcut of its own, splitRight, where the copy still
  // completed the chord as splitDown.
  EXPECT_EQ(resolver.handle(press("cmd+\\")), command("splitRight"));
}

TEST(KeyResolver, OtherBindings) {
  KeyResolver empty;
  for (const char* text : {"cmd+p", "a", "cmd+k"}) EXPECT_EQ(empty.handle(press(text)), kPass) << text;

  // Chords of three presses, as the person's file may hold.
  KeyResolver three(Keymap::build({{"cmd+j cmd+k cmd+l", "longOne"}}, {}));
  EXPECT_EQ(three.handle(press("cmd+j")), kWait);
  EXPECT_EQ(three.handle(press("cmd+k")), kWait);
  // Though cmd+k alone is clearTerminal, nothing is offered here: the presses count as one
  // sequence, and cmd+j cmd+k is bound to nothing by itself.
  EXPECT_TRUE(three.commandsSoFar().empty());
  EXPECT_EQ(three.handle(press("cmd+l")), command("longOne"));
  EXPECT_EQ(three.handle(press("cmd+j")), kWait);
  EXPECT_EQ(three.handle(press("cmd+l")), kCancelled);

  // The same command bound twice to one key is offered twice; bindings keep their order.
  auto twice = *Keymap::parseStrokes("ctrl+y");
  KeyResolver doubled({{twice, "a"}, {twice, "b"}, {twice, "a"}});
  EXPECT_EQ(doubled.handle(press("ctrl+y")), command("a", {"b", "a"}));
}

}  // namespace
}  // namespace key_resolver_test
}  // namespace vesk
