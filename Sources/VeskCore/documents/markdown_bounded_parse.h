// The Markdown parse in a helper program of ours (vesk-markdown), held to a
// processor-time and memory bound it cannot exceed whatever the text: the
// helper sets its own limits before it reads a byte (markdown_parse_core.h),
// and the caller watches
// the helper's processor clock (never the wall clock, which a loaded machine
// stretches) and ends it at the bound. The caller's thread waits; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/documents/markdown_parse_core.h"
#include "VeskCore/documents/markdown_tree.h"

namespace vesk::BoundedParse {

struct Answer {
  // The helper's tree as it wrote it, whole but not yet checked as a tree;
  // nothing when it went past a bound, failed, wrote more than the memory
  // bound or wrote what is no tree's header, counts and bytes.
  std::optional<MarkdownParseCore::Tree> tree;
  // The processor time the helper took, as last seen.
  std::int64_t nanoseconds = 0;
};

// Runs the helper on `text` within `nanoseconds` of its processor time and
// the bound's memory. Nothing when the helper could not be started.
std::optional<Answer> run(const MarkdownParseBound& bound, std::string_view text, std::int64_t nanoseconds);

}  // namespace vesk::BoundedParse
