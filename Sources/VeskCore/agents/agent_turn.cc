/*
 * Compares, stores and selects agent turns, and hashes them together with the scopes of the
 * Changes view. stored and fromStored are a pair built on the same member names and the date and
 * tree helpers above them, so a change to one needs the same change in the other. AgentTurns works
 * on whole lists whose order carries meaning: later entries count as newer, both when trimmed
 * drops turns and when resolving looks for the latest.
 */
#include "VeskCore/agents/agent_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "VeskCore/agents/agent_text.h"
#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/value_hasher.h"

namespace vesk {

namespace {

using Clock = AgentTurn::Clock;

std::string dateText(Clock::time_point date) { return isoDateText(date); }
// Only the stored form: UTC in whole seconds.
std::optional<Clock::time_point> parseDate(std::string_view text) { return parseUTCDate(text); }

JSONValue treesValue(const AgentTurn::Trees& trees) {
  JSONValue::Object object;
  for (const auto& [folder, tree] : trees) object.emplace(folder, tree);
  return object;
}

std::optional<AgentTurn::Trees> readTrees(const JSONValue* value) {
  if (value == nullptr || value->kind() != JSONValue::Kind::object) return std::nullopt;
  AgentTurn::Trees trees;
  for (const auto& [folder, tree] : value->objectValue()) {
    const std::string* id = tree.stringValue();
    // One tree id that is not text rejects the whole map; a partial map would make changedNothing
    // and overlaps judge by folders that are missing.
    if (id == nullptr) return std::nullopt;
    trees.emplace(folder, *id);
  }
  return trees;
}

std::optional<std::string> readText(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value[key];
  if (member == nullptr || member->stringValue() == nullptr) return std::nullopt;
  return *member->stringValue();
}

// The seed is shifted into the mix, so the order of the calls matters: swapping the texts of two
// fields feeds a different sequence.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

bool AgentTurn::overlaps(const AgentTurn& other, Clock::time_point now) const {
  // One terminal item does not overlap with itself, even when the times of two of its turns do.
  if (id == other.id || item == other.item) return false;
  // Sharing a folder is enough; the tree ids may differ, and endTrees is not consulted.
  bool common = std::any_of(startTrees.begin(), startTrees.end(),
                            [&](const auto& entry) { return other.startTrees.contains(entry.first); });
  if (!common) return false;
  Clock::time_point end = ended.value_or(now);
  Clock::time_point otherEnd = other.ended.value_or(now);
  // Both comparisons are strict. Turns of 10 to 20 and 20 to 30 fail on 20 < 20, while 10 to 20
  // and an open one from 15 overlap, with now at 40, because 15 < 20 and 10 < 40.
  return other.started < end && started < otherEnd;
}

std::optional<std::string> AgentTurn::shortPrompt(const std::optional<std::string>& prompt) {
  if (!prompt) return std::nullopt;
  std::string_view line = AgentText::firstLine(*prompt);
  if (line.empty()) return std::nullopt;
  return AgentText::shortened(line, 72);
}

// Fractions of a second do not survive storing, so a turn started between two seconds is not equal
// to the one read back.
JSONValue AgentTurn::stored() const {
  JSONValue::Object object{
      {"id", id},
      {"workspace", workspace},
      {"item", item},
      {"title", title},
      {"started", dateText(started)},
      {"startTrees", treesValue(startTrees)},
      {"endTrees", treesValue(endTrees)},
  };
  if (prompt) object.emplace("prompt", *prompt);
  if (ended) object.emplace("ended", dateText(*ended));
  return object;
}

std::optional<AgentTurn> AgentTurn::fromStored(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::object) return std::nullopt;
  AgentTurn turn;
  auto id = readText(value, "id");
  auto workspace = readText(value, "workspace");
  auto item = readText(value, "item");
  auto title = readText(value, "title");
  auto started = readText(value, "started");
  auto startTrees = readTrees(value["startTrees"]);
  auto endTrees = readTrees(value["endTrees"]);
  if (!id || !workspace || !item || !title || !started || !startTrees || !endTrees) return std::nullopt;
  auto startDate = parseDate(*started);
  if (!startDate) return std::nullopt;
  turn.id = std::move(*id);
  turn.workspace = std::move(*workspace);
  turn.item = std::move(*item);
  turn.title = std::move(*title);
  turn.started = *startDate;
  turn.startTrees = std::move(*startTrees);
  turn.endTrees = std::move(*endTrees);
  // Optional members: missing or null is absent, anything else must be of its kind.
  if (const JSONValue* prompt = value["prompt"]; prompt != nullptr && !prompt->isNull()) {
    if (prompt->stringValue() == nullptr) return std::nullopt;
    turn.prompt = *prompt->stringValue();
  }
  // A missing or null end means that the turn is open. An end that cannot be parsed rejects the
  // turn instead, since ignoring it would turn a finished turn into an open one.
  if (const JSONValue* ended = value["ended"]; ended != nullptr && !ended->isNull()) {
    if (ended->stringValue() == nullptr) return std::nullopt;
    auto endDate = parseDate(*ended->stringValue());
    if (!endDate) return std::nullopt;
    turn.ended = *endDate;
  }
  return turn;
}

std::size_t ChangesScope::hash() const {
  // Only fields that equality compares feed the hash, so equal scopes hash alike.
  ValueHasher h;
  // The index tells apart the cases without a payload, which would otherwise all hash alike.
  h.add(static_cast<std::int64_t>(value.index()));
  if (const auto* turn = std::get_if<Turn>(&value)) h.add(turn->id);
  // Two fields are enough to spread commits; scopes that differ elsewhere in the commit may share
  // a hash and are told apart by equality.
  if (const auto* commit = std::get_if<Commit>(&value)) {
    h.add(commit->commit.root);
    h.add(commit->commit.oid);
  }
  if (const auto* work = std::get_if<Work>(&value)) {
    h.add(work->line.root);
    h.add(work->line.branch);
    h.add(work->line.tip);
  }
  return h.value();
}

std::size_t AgentTurn::hash() const {
  std::hash<std::string> text;
  std::size_t seed = 0;
  for (const std::string* field : {&id, &workspace, &item, &title}) combine(seed, text(*field));
  // An absent prompt feeds 1 and an absent end feeds 2, so each field takes its turn in the
  // sequence whether or not it is set.
  combine(seed, prompt ? text(*prompt) : 1);
  combine(seed, std::hash<Clock::rep>{}(started.time_since_epoch().count()));
  combine(seed, ended ? std::hash<Clock::rep>{}(ended->time_since_epoch().count()) : 2);
  for (const Trees* trees : {&startTrees, &endTrees}) {
    // The size marks where one map ends and the next begins. std::map iterates in key order, so
    // equal maps feed the same sequence.
    combine(seed, trees->size());
    for (const auto& [folder, tree] : *trees) {
      combine(seed, text(folder));
      combine(seed, text(tree));
    }
  }
  return seed;
}

namespace AgentTurns {

std::vector<AgentTurn> trimmed(const std::vector<AgentTurn>& turns, AgentTurn::Clock::time_point now,
                               double maximumAge, std::int64_t perWorkspace) {
  std::vector<AgentTurn> kept;
  for (const AgentTurn& turn : turns) {
    if (turn.isOpen()) {
      kept.push_back(turn);
      continue;
    }
    double age = std::chrono::duration<double>(now - *turn.ended).count();
    // An age of exactly maximumAge already goes. An end later than now gives a negative age, and
    // the turn stays if maximumAge is not negative.
    if (age < maximumAge) kept.push_back(turn);
  }

  // Per workspace, the oldest in list order go past the count.
  std::map<std::string, std::vector<const AgentTurn*>> byWorkspace;
  // These pointers refer to elements of kept, which must not grow or shrink while they are in use.
  for (const AgentTurn& turn : kept) byWorkspace[turn.workspace].push_back(&turn);
  // Turns are dropped by id, which relies on ids being unique in the list; turns sharing an id
  // would go together.
  std::set<std::string> dropped;
  // A negative count acts as 0, which drops the turns of every workspace, open ones included.
  const std::size_t limit = perWorkspace < 0 ? 0 : static_cast<std::size_t>(perWorkspace);
  for (const auto& [workspace, list] : byWorkspace) {
    if (list.size() <= limit) continue;
    // With five turns and a limit of 2, indexes 0 to 2 go and the last two stay. The check above
    // keeps the unsigned subtraction from wrapping around.
    for (std::size_t i = 0; i < list.size() - limit; ++i) dropped.insert(list[i]->id);
  }
  std::vector<AgentTurn> result;
  for (AgentTurn& turn : kept) {
    if (!dropped.contains(turn.id)) result.push_back(std::move(turn));
  }
  return result;
}

std::optional<AgentTurn> resolving(const std::vector<AgentTurn>& turns, const ChangesScope& scope,
                                   const std::string& workspace) {
  if (const auto* named = std::get_if<ChangesScope::Turn>(&scope.value)) {
    auto found = std::find_if(turns.begin(), turns.end(), [&](const AgentTurn& t) { return t.id == named->id; });
    if (found != turns.end()) return *found;
    return std::nullopt;
  }
  if (std::holds_alternative<ChangesScope::LatestTurn>(scope.value)) {
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      // An open turn does not count as having changed nothing, so a running turn is found even
      // before it has touched a file.
      if (it->workspace == workspace && !it->changedNothing()) return *it;
    }
  }
  return std::nullopt;
}

}  // namespace AgentTurns

}  // namespace vesk
