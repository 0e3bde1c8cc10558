/*
 * Makes a new connection for each request and folds a failed connect, a failed send and a refusal
 * into one empty answer, so callers can't tell them apart.
 */
#include "VeskCore/core/app_request.h"

#include <algorithm>

#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::AppRequest {

std::optional<JSONValue> ask(const std::string& cmd, const JSONValue::Object& args, double limitSeconds,
                             const std::string& socketPath) {
  // Below one second the client would wait without limit.
  auto client = ControlClient::connect(socketPath.empty() ? VeskPaths::socket() : socketPath,
                                       std::max(1.0, limitSeconds));
  if (!client) return std::nullopt;
  auto answer = client->send(ControlRequest{newUUID(), cmd, args});
  if (!answer || !answer->ok) return std::nullopt;
  // A missing result becomes a default JSONValue, which leaves nullopt to mean failure.
  return answer->result.value_or(JSONValue());
}

}  // namespace vesk::AppRequest
