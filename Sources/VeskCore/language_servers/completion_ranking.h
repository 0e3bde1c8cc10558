// Matching what was typed against completion candidates, and ordering them:
// CompletionMatcher scores one query against one text with a small dynamic
// programme over UTF-16 units (starts of words and runs of adjacent units
// earn more, gaps cost); CompletionRanker scores a list of items, adds the
// bonuses of recent and nearby labels, sorts and cuts it. Stateless; any
// thread (each thread keeps its own scratch tables).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeskCore/language_servers/completion_item.h"

namespace vesk {

namespace CompletionMatcher {

struct Match {
  std::int64_t score = 0;                // higher is better
  std::vector<std::int64_t> positions;   // per query unit, its UTF-16 offset in the text, ascending

  bool operator==(const Match&) const = default;
};

// Candidates longer than this many UTF-16 units never match.
inline constexpr std::size_t maximumLength = 512;

// The best match of the query's units, in order, within the text (ASCII
// letters folded, nothing else); absent when there is none. An empty query
// matches everything with score 0 and no positions.
std::optional<Match> match(std::u16string_view query, std::u16string_view text);
// The same for UTF-8 texts (invalid bytes read as U+FFFD).
std::optional<Match> match(std::string_view query, std::string_view text);

}  // namespace CompletionMatcher

namespace CompletionRanker {

struct Ranked {
  CompletionItem item;
  std::vector<std::int64_t> positions;  // into the item's matchText, for highlighting
  std::int64_t score = 0;               // the match score and the bonuses

  bool operator==(const Ranked&) const = default;
};

// The items whose matchText matches the query, best first, at most `limit`
// (none for a limit below 1). A label at position p (from 1; the last one
// counts when listed twice) of `recent` gains min(p, 6) + 6, one in `nearby`
// 5, one equal to the query 1. Equal scores go by sortText (else label) in
// code point order of their canonical forms, then the shorter label, then
// the given order.
std::vector<Ranked> rank(const std::vector<CompletionItem>& items, std::string_view query,
                         const std::vector<std::string>& recent, const std::unordered_set<std::string>& nearby,
                         std::int64_t limit);

// The row to select: 0 for a typed query, else the first preselected item's, else 0.
std::size_t preselected(const std::vector<Ranked>& ranked, std::string_view query);

}  // namespace CompletionRanker

}  // namespace vesk
