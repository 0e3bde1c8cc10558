/*
 * Keeps one process-wide callback, run on the thread that reaches a place; calling an empty
 * std::function would throw, hence the test.
 */
#include "VeskCore/copies/stop_points.h"

namespace vesk::StopPoints {
namespace {

std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> value;
  return value;
}

}  // namespace

void reached(std::string_view name) {
  if (hook()) hook()(name);
}

void setHook(std::function<void(std::string_view)> value) { hook() = std::move(value); }

}  // namespace vesk::StopPoints
