// TerminalPreset: one entry of the person's terminal presets, which is also
// their list of agents. Plain value; any thread.
#pragma once

#include <string>

namespace vesk {

struct TerminalPreset {
  std::string name;
  std::string command;  // the command line the terminal runs; empty for a plain shell
  bool isEnabled = true;

  bool operator==(const TerminalPreset&) const = default;
};

}  // namespace vesk
