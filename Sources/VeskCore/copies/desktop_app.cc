#include "VeskCore/copies/desktop_app.h"

#include <algorithm>

#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::DesktopApp {

std::optional<JSONValue> ask(const std::string& cmd, const JSONValue::Object& args, double limitSeconds,
                             const std::string& socketPath) {
  // Below one second the client would wait without limit.
  auto client = ControlClient::connect(socketPath.empty() ? VeskPaths::socket() : socketPath,
                                       std::max(1.0, limitSeconds));
  if (!client) return std::nullopt;
  auto answer = client->send(ControlRequest{newUUID(), cmd, args});
  if (!answer || !answer->ok) return std::nullopt;
  return answer->result.value_or(JSONValue());
}

bool askForFacts(double limitSeconds, const std::string& socketPath) {
  return ask("change.facts", {}, limitSeconds, socketPath).has_value();
}

bool tellRefresh(double limitSeconds, const std::string& socketPath) {
  return ask("change.refresh", {}, limitSeconds, socketPath).has_value();
}

}  // namespace vesk::DesktopApp
