// The Markdown parse in a helper program of ours (vesk-markdown), held to a
// processor-time and memory bound it cannot exceed whatever the text: the
// helper sets its own limits before it reads a byte (markdown_parse_core.h),
// and the caller watches
// the helper's processor clock (never the wall clock, which a loaded machine
// stretches) and ends it at the bound. The caller's thread waits; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VeskCore/documents/markdown_parse_core.h"
#include "VeskCore/documents/markdown_tree.h"

namespace vesk::BoundedParse {

// The tree the helper wrote, mapped read-only from its file once that file
// is sealed: what is checked is what is read, whoever else holds the file.
// Its counts and sizes add up; its nodes are not yet checked as a tree.
class WrittenTree {
 public:
  WrittenTree() = default;
  WrittenTree(WrittenTree&& other) noexcept;
  WrittenTree& operator=(WrittenTree&& other) noexcept;
  WrittenTree(const WrittenTree&) = delete;
  WrittenTree& operator=(const WrittenTree&) = delete;
  ~WrittenTree();

  // The tree in the file sealed and mapped, or nothing when it can't be
  // sealed, passes `mostBytes` or its header, counts and size disagree.
  static std::optional<WrittenTree> map(int file, std::uint64_t mostBytes);

  std::span<const MarkdownParseCore::Node> nodes() const { return nodes_; }
  std::string_view strings() const { return strings_; }

 private:
  void* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::span<const MarkdownParseCore::Node> nodes_;
  std::string_view strings_;
};

struct Answer {
  // The helper's tree as it wrote it; nothing when it went past a bound,
  // failed, wrote more than the memory bound or wrote what is no tree's
  // header, counts and bytes.
  std::optional<WrittenTree> tree;
  // The processor time the helper took, as last seen.
  std::int64_t nanoseconds = 0;
};

// Runs the helper on `text` within `nanoseconds` of its processor time and
// the bound's memory. Nothing when the helper could not be started.
// `meanwhile`, when given, runs on the calling thread once the helper has
// started, before its end is waited for (not at all when it never started).
std::optional<Answer> run(const MarkdownParseBound& bound, std::string_view text, std::int64_t nanoseconds,
                          const std::function<void()>& meanwhile = {});

}  // namespace vesk::BoundedParse
