// The tools program (libexec/vesk/vesk-tools): `vesk` replaces itself with it
// for the plugin, change and update actions, so that only these commands load
// the network, archive and plist libraries. It takes the same words and runs
// them as `vesk` would, with those actions carried out in its own process.
// One thread; one command per process.
#pragma once

#include <string>
#include <vector>

#include "VeskCore/cli/vesk_program.h"

namespace vesk::ToolsProgram {

// Carries out the Local, Change or Update action of a parse in this process.
VeskProgram::Exit runTool(const CLIParser::Parsed* parsed, const std::vector<std::string>& argv,
                          const CLIParser::Environment& environment);

// The program's main: the vesk program's, with the actions run here.
int main(int argc, char** argv);

}  // namespace vesk::ToolsProgram
