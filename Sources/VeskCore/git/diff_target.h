// What a file diff compares (DiffTarget): one commit against its first
// parent, a range of two revisions, the working tree against HEAD, or the
// working tree against the branch base; with its JSON form. Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct DiffTarget {
  // The commit (any commit-ish) against its first parent, or the empty tree for a root commit.
  struct Commit {
    std::string id;
    bool operator==(const Commit&) const = default;
  };
  // Revision `from` against revision `to`.
  struct Range {
    std::string from;
    std::string to;
    bool operator==(const Range&) const = default;
  };
  // The working tree against HEAD.
  struct Head {
    bool operator==(const Head&) const = default;
  };
  // The working tree against the commit where the current branch left its base branch.
  struct Branch {
    bool operator==(const Branch&) const = default;
  };

  std::variant<Commit, Range, Head, Branch> value = Head{};

  static DiffTarget commit(std::string id) { return {Commit{std::move(id)}}; }
  static DiffTarget range(std::string from, std::string to) { return {Range{std::move(from), std::move(to)}}; }
  static DiffTarget head() { return {Head{}}; }
  static DiffTarget branch() { return {Branch{}}; }

  // One member named by the case: {"commit": {"_0": id}}, {"range": {"from":
  // from, "to": to}}, {"head": {}} or {"branch": {}}.
  JSONValue jsonValue() const;
  // A target from that form; fails for anything else (no object, no or
  // several members, an unknown case, a missing or non-string revision).
  static tl::expected<DiffTarget, JSONError> decode(const JSONValue& value);

  bool operator==(const DiffTarget&) const = default;
  // By case, then payload.
  std::size_t hash() const;
};

}  // namespace vesk

template <>
struct std::hash<vesk::DiffTarget> {
  std::size_t operator()(const vesk::DiffTarget& target) const { return target.hash(); }
};
