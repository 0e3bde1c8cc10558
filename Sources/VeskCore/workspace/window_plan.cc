/*
 * Converts saved windows to and from JSON and decides which workspace each window shows. The
 * planning functions work only on their arguments: restore builds the list of windows to open,
 * unshown picks a workspace that has no window yet, and window finds the window showing a given
 * workspace.
 */
#include "VeskCore/workspace/window_plan.h"

#include <algorithm>
#include <cmath>

#include "VeskCore/core/json_object_reader.h"

namespace vesk {

JSONValue SavedWindow::jsonValue() const {
  JSONValue::Object o{{"id", JSONValue(id)}, {"workspace", JSONValue(workspace)}};
  // A frame that cannot be written whole is left out: the app chooses one again.
  if (frame && std::all_of(frame->begin(), frame->end(), [](double d) { return std::isfinite(d); })) {
    JSONValue::Array numbers;
    numbers.reserve(frame->size());
    for (double d : *frame) numbers.push_back(JSONValue::fromDouble(d));
    o.emplace("frame", JSONValue(std::move(numbers)));
  }
  return JSONValue(std::move(o));
}

tl::expected<SavedWindow, JSONError> SavedWindow::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  SavedWindow w;
  w.id = r.string("id");
  w.workspace = r.string("workspace");
  // The frame is read only when the member is there, so a window saved without one loads with no
  // frame.
  if (r.optionalMember("frame")) w.frame = r.numbers("frame");
  return r.finish(std::move(w));
}

namespace WindowPlan {

// Puts the main window first, then adds saved windows in their order as long as their workspace
// exists and neither it nor their id is taken. With main on A, a second window on A and a third on
// B, the plan is main on A and the third on B.
std::vector<SavedWindow> restore(const std::vector<SavedWindow>& saved, const std::vector<std::string>& workspaces,
                                 const std::string& active) {
  std::set<std::string> existing(workspaces.begin(), workspaces.end());

  auto savedMain = std::find_if(saved.begin(), saved.end(), [](const SavedWindow& w) { return w.id == main; });
  SavedWindow mainWindow = savedMain != saved.end() ? *savedMain : SavedWindow{std::string(main), active, std::nullopt};
  if (!existing.contains(mainWindow.workspace)) {
    // With no workspaces at all, the main window still gets the active name, since front() on an
    // empty list would be undefined.
    if (existing.contains(active) || workspaces.empty()) {
      mainWindow.workspace = active;
    } else {
      mainWindow.workspace = workspaces.front();
    }
  }

  std::vector<SavedWindow> plan{mainWindow};
  std::set<std::string> shown{mainWindow.workspace};
  std::set<std::string> used{std::string(main)};
  for (const SavedWindow& w : saved) {
    if (w.id == main || !existing.contains(w.workspace) || shown.contains(w.workspace) || used.contains(w.id)) {
      continue;
    }
    plan.push_back(w);
    shown.insert(w.workspace);
    used.insert(w.id);
  }
  return plan;
}

std::optional<std::string> unshown(const std::vector<std::string>& workspaces, const std::set<std::string>& shown,
                                   const std::optional<std::string>& preferring) {
  // The preferred workspace must still exist and be free; otherwise the first free one in list
  // order is taken.
  if (preferring && !shown.contains(*preferring) &&
      std::find(workspaces.begin(), workspaces.end(), *preferring) != workspaces.end()) {
    return preferring;
  }
  for (const auto& w : workspaces) {
    if (!shown.contains(w)) return w;
  }
  return std::nullopt;
}

std::optional<std::string> window(std::string_view showing, const std::map<std::string, std::string>& windows) {
  // The main window is asked first because another id could sort before it in the map.
  if (auto m = windows.find(std::string(main)); m != windows.end() && m->second == showing) return m->first;
  // The map is in ascending key order: the first match is the first in text order.
  for (const auto& [id, workspace] : windows) {
    if (workspace == showing) return id;
  }
  return std::nullopt;
}

}  // namespace WindowPlan
}  // namespace vesk
