/*
 * Both named requests go through ask() with no arguments and look only at whether a result came
 * back, so an ok answer that carries null still counts as true.
 */
#include "VeskCore/copies/desktop_app.h"

#include "VeskCore/core/app_request.h"

namespace vesk::DesktopApp {

std::optional<JSONValue> ask(const std::string& cmd, const JSONValue::Object& args, double limitSeconds,
                             const std::string& socketPath) {
  return AppRequest::ask(cmd, args, limitSeconds, socketPath);
}

bool askForFacts(double limitSeconds, const std::string& socketPath) {
  return ask("change.facts", {}, limitSeconds, socketPath).has_value();
}

bool tellRefresh(double limitSeconds, const std::string& socketPath) {
  return ask("change.refresh", {}, limitSeconds, socketPath).has_value();
}

}  // namespace vesk::DesktopApp
