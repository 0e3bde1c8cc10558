// The guide for coding agents that `vesk --skill` prints: how to drive the
// workspace the person is watching with the `vesk` command. Constant text; any thread.
#pragma once

#include <string>

namespace vesk::AgentGuide {

// The guide as Markdown (no final line feed).
const std::string& markdown();

}  // namespace vesk::AgentGuide
