// Commands for agents: status on the agent's tab.
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

Parsed notify(const CommandCall& call) {
  Options options(call.words);
  auto message = options.value("--message");
  auto itemWord = options.value("--item");
  auto state = options.requiredPositional("usage: vesk notify <working|needs-input|done> [--message TEXT]");
  if (state != "working" && state != "needs-input" && state != "done") {
    refuse("notify state must be working, needs-input or done");
  }
  auto item = itemWord ? itemWord : call.environment.itemID;
  // Outside the app's terminals notify does nothing and succeeds.
  if (!item) return Parsed{Parsed::QuietSuccess{}};
  JSONValue::Object args{{"state", JSONValue(state)}, {"item", JSONValue(*item)}};
  if (message) args.emplace("message", JSONValue(*message));
  return call.request("notify", std::move(args));
}

}  // namespace vesk::CLIParser::Commands
