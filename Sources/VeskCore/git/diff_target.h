// What a file diff compares: one commit against its first parent, a range of
// two revisions, the working tree against HEAD, or the working tree against
// the point where the branch left its base. Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace vesk {

struct DiffTarget {
  struct Commit {
    std::string id;  // any commit-ish
    bool operator==(const Commit&) const = default;
  };
  struct Range {
    std::string from;
    std::string to;
    bool operator==(const Range&) const = default;
  };
  struct Head {
    bool operator==(const Head&) const = default;
  };
  struct Branch {
    bool operator==(const Branch&) const = default;
  };

  std::variant<Commit, Range, Head, Branch> value = Head{};

  static DiffTarget commit(std::string id) { return {Commit{std::move(id)}}; }
  static DiffTarget range(std::string from, std::string to) { return {Range{std::move(from), std::move(to)}}; }
  static DiffTarget head() { return {Head{}}; }
  static DiffTarget branch() { return {Branch{}}; }

  bool operator==(const DiffTarget&) const = default;
  // By case, then payload.
  std::size_t hash() const;
};

}  // namespace vesk

template <>
struct std::hash<vesk::DiffTarget> {
  std::size_t operator()(const vesk::DiffTarget& target) const { return target.hash(); }
};
