#include "VeskCore/plugins/plugin_template.h"

#include <cmath>

#include <fmt/format.h>

namespace vesk::PluginTemplate {

std::string text(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::null: return {};
    case JSONValue::Kind::boolean: return *value.boolValue() ? "true" : "false";
    case JSONValue::Kind::integer: return std::to_string(*value.intValue());
    case JSONValue::Kind::real: {
      const double d = *value.numberValue();
      if (std::isfinite(d) && d == std::trunc(d)) return fmt::format("{:.0f}", d);
      std::string out;
      if (!appendJSONDouble(out, d)) return fmt::format("{}", d);
      return out;
    }
    case JSONValue::Kind::string: return *value.stringValue();
    case JSONValue::Kind::array:
    case JSONValue::Kind::object: {
      auto encoded = value.encode();
      return encoded ? *encoded : std::string();
    }
  }
  return {};
}

}  // namespace vesk::PluginTemplate
