// Other app commands.
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

// Whether the app runs; further words are ignored.
Parsed ping(const CommandCall& call) { return call.request("ping"); }

}  // namespace vesk::CLIParser::Commands
