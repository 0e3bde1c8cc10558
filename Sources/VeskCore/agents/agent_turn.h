// Agent turns: one stretch of an agent's work in one terminal item, with the
// snapshot tree of each repository folder at its start and end; the lists the
// app keeps of them, and what the app's Changes view shows. Plain values and
// pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/commit_summary.h"
#include "VeskCore/git/other_work.h"

namespace vesk {

struct AgentTurn {
  using Clock = std::chrono::system_clock;
  // Folder (absolute path) to the id of its snapshot tree.
  using Trees = std::map<std::string, std::string>;

  std::string id;         // unique in its list
  std::string workspace;  // id of the workspace
  std::string item;       // id of the terminal item the agent ran in
  std::string title;
  std::optional<std::string> prompt{};
  Clock::time_point started{};
  std::optional<Clock::time_point> ended{};  // absent while the turn is open
  Trees startTrees{};
  Trees endTrees{};

  bool isOpen() const { return !ended.has_value(); }
  // Ended, with the same tree for the same folders at both ends.
  bool changedNothing() const { return ended.has_value() && startTrees == endTrees; }

  // Whether `other` is a different turn of a different item that worked on a
  // common folder at the same time; an open turn lasts until `now`. Turns that
  // only touch do not overlap.
  bool overlaps(const AgentTurn& other, Clock::time_point now) const;

  // The prompt's first non-empty line without blanks at its ends, cut to 72
  // user-perceived characters (71 and "…"); nothing for no prompt, no line or
  // a first line of blanks.
  static std::optional<std::string> shortPrompt(const std::optional<std::string>& prompt);

  // The stored form: one member per field, dates as ISO 8601 UTC texts in
  // whole seconds, prompt and ended left out when absent.
  JSONValue stored() const;
  // A turn from its stored form; nothing when a required member is missing,
  // of another kind, or a date is not UTC in whole seconds or lies outside
  // the clock's range. Other members are ignored.
  static std::optional<AgentTurn> fromStored(const JSONValue& value);

  std::size_t hash() const;
  bool operator==(const AgentTurn&) const = default;
};

// What the app's Changes view shows; compared and hashed by case and payload.
struct ChangesScope {
  struct SinceCommit {
    bool operator==(const SinceCommit&) const = default;
  };
  struct LatestTurn {
    bool operator==(const LatestTurn&) const = default;
  };
  struct Turn {
    std::string id;
    bool operator==(const Turn&) const = default;
  };
  struct Branch {
    bool operator==(const Branch&) const = default;
  };
  struct RecentCommits {
    bool operator==(const RecentCommits&) const = default;
  };
  struct Commit {
    CommitSummary commit;
    bool operator==(const Commit&) const = default;
  };
  struct OtherWork {
    bool operator==(const OtherWork&) const = default;
  };
  struct Work {
    WorkLine line;
    bool operator==(const Work&) const = default;
  };

  std::variant<SinceCommit, LatestTurn, Turn, Branch, RecentCommits, Commit, OtherWork, Work> value{};

  bool operator==(const ChangesScope&) const = default;
  std::size_t hash() const;
};

namespace AgentTurns {

// Open turns and turns that ended less than `maximumAge` seconds before
// `now`; then, per workspace, only its last `perWorkspace` turns in list
// order, open or not. The order is kept.
std::vector<AgentTurn> trimmed(const std::vector<AgentTurn>& turns, AgentTurn::Clock::time_point now,
                               double maximumAge, std::int64_t perWorkspace);

// The turn a scope names: for `turn`, the first with that id in any
// workspace; for `latestTurn`, the last turn of `workspace` in list order that
// is open or changed something. Nothing for every other case.
std::optional<AgentTurn> resolving(const std::vector<AgentTurn>& turns, const ChangesScope& scope,
                                   const std::string& workspace);

}  // namespace AgentTurns

}  // namespace vesk

template <>
struct std::hash<vesk::ChangesScope> {
  std::size_t operator()(const vesk::ChangesScope& scope) const { return scope.hash(); }
};

template <>
struct std::hash<vesk::AgentTurn> {
  std::size_t operator()(const vesk::AgentTurn& turn) const { return turn.hash(); }
};
