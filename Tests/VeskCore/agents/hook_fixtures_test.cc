// Every sample payload of the three agents gives the event it must, by way of
// the owner the catalog finds and that agent's reader.
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_catalog.h"
#include "support/hook_fixtures.h"
#include "support/json_print.h"

namespace vesk::test {
namespace hook_fixtures_test {
namespace {

// The event in the form the notify request carries it (without the item).
JSONValue asArguments(const std::string& tool, const std::optional<AgentHookEvent>& event) {
  if (!event) return JSONValue();
  JSONValue::Object args{{"tool", tool}, {"hook", true}};
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) args.emplace(key, *value);
  };
  add("state", event->state);
  add("message", event->message);
  add("session", event->sessionID);
  add("prompt", event->prompt);
  add("activity", event->activity);
  if (event->turn) args.emplace("turn", event->turn == AgentHookEvent::Turn::start ? "start" : "end");
  if (!event->files.empty()) {
    JSONValue::Array files(event->files.begin(), event->files.end());
    args.emplace("files", std::move(files));
  }
  return JSONValue(std::move(args));
}

class HookPayload : public ::testing::TestWithParam<HookFixture> {};

TEST_P(HookPayload, GivesItsEvent) {
  const auto& fixture = GetParam();
  const AgentProfile* named = AgentCatalog::profile(fixture.agent);
  ASSERT_NE(named, nullptr) << fixture.agent;
  AgentIdentity owner = AgentCatalog::owner(fixture.payload, AgentIdentity{named->id});
  const AgentProfile* profile = owner.profile();
  ASSERT_TRUE(profile && profile->parseHook);
  EXPECT_EQ(asArguments(owner.rawValue, profile->parseHook(fixture.payload)), fixture.expected)
      << fixture.agent << "/" << fixture.name;
}

INSTANTIATE_TEST_SUITE_P(Samples, HookPayload, ::testing::ValuesIn(hookFixtures()),
                         [](const auto& sample) { return fixtureTestName(sample.param); });

// Every event name the agents get hooks for has at least one sample.
TEST(HookPayloadSamples, CoverEveryInstalledEvent) {
  auto fixtures = hookFixtures();
  for (const auto& profile : AgentCatalog::all()) {
    for (const auto& event : profile.hookEvents) {
      bool found = std::any_of(fixtures.begin(), fixtures.end(), [&](const HookFixture& f) {
        return f.agent == profile.id && f.payload.find("\"" + event + "\"") != std::string::npos;
      });
      EXPECT_TRUE(found) << profile.id << " " << event;
    }
  }
}

}  // namespace
}  // namespace hook_fixtures_test
}  // namespace vesk::test
