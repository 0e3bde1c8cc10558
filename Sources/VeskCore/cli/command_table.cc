#include "VeskCore/cli/command_table.h"

#include <array>
#include <utility>

#include "VeskCore/core/uuid.h"

namespace vesk::CLIParser {

namespace {

constexpr std::array<std::pair<std::string_view, CommandRule>, 22> kCommands = {{
    {"open", Commands::open},
    {"reveal", Commands::reveal},
    {"preview", Commands::preview},
    {"shot", Commands::shot},
    {"term", Commands::term},
    {"items", Commands::items},
    {"focus", Commands::focusOrClose},
    {"close", Commands::focusOrClose},
    {"send", Commands::send},
    {"read", Commands::read},
    {"select", Commands::select},
    {"follow", Commands::follow},
    {"search", Commands::search},
    {"notify", Commands::notify},
    {"hook", Commands::hook},
    {"hooks", Commands::hooks},
    {"agents", Commands::agents},
    {"activity", Commands::activity},
    {"conversations", Commands::conversations},
    {"askpass", Commands::askpass},
    {"remote", Commands::remote},
    {"ping", Commands::ping},
}};

}  // namespace

Parsed CommandCall::request(std::string cmd, JSONValue::Object args) const {
  return Parsed{Parsed::Request{ControlRequest{newUUID(), std::move(cmd), std::move(args)}, json}};
}

void CommandCall::addSource(JSONValue::Object& args) const {
  if (environment.itemID) args.insert_or_assign("source", JSONValue(*environment.itemID));
}

CommandRule findCommand(std::string_view word) {
  for (const auto& [name, rule] : kCommands) {
    if (name == word) return rule;
  }
  return nullptr;
}

}  // namespace vesk::CLIParser
