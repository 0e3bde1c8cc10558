// The one recent list: sightings filtered and folded, closed workspaces
// raised by the sightings inside them, newest first; and the age of a use.
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <algorithm>
#include <memory>
#include <set>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/natural_order.h"
#include "VeskCore/workspace/recent_places.h"

namespace vesk::RecentPlaces {

namespace {

// P lies inside F: F itself or below it.
bool within(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A file name without its extension; a name that only starts with a dot keeps it.
std::string_view withoutExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

bool isProject(std::string_view path, std::string_view home) {
  if (!path.starts_with('/')) return false;
  for (std::string_view name : containers) {
    if (name.empty() ? path == home
                     : (path.size() == home.size() + 1 + name.size() && path.starts_with(home) &&
                        path[home.size()] == '/' && path.substr(home.size() + 1) == name)) {
      return false;
    }
  }
  for (std::string_view prefix : systemPrefixes) {
    if (path.starts_with(prefix)) return false;
    if (path.size() + 1 == prefix.size() && prefix.starts_with(path)) return false;
  }
  const std::string homeSlash = std::string(home) + "/";
  if (path.starts_with(homeSlash + "Library/")) return false;
  // Hidden folders on the way, counted below the home folder for paths inside it.
  std::string_view checked = path.starts_with(homeSlash) ? path.substr(homeSlash.size()) : path;
  while (!checked.empty()) {
    std::size_t slash = checked.find('/');
    std::string_view piece = checked.substr(0, slash);
    if (piece.starts_with('.')) return false;
    checked = slash == std::string_view::npos ? std::string_view() : checked.substr(slash + 1);
  }
  return true;
}

std::vector<RecentPlace> rank(const std::vector<Sighting>& sightings, const std::vector<ClosedWorkspace>& closed,
                              const std::map<std::string, RecentTime, std::less<>>& hidden,
                              const std::vector<std::string>& openFolders, std::string_view home,
                              const std::function<bool(const std::string&)>& exists,
                              const InterfaceText& display) {
  // Latest use of each candidate path.
  std::map<std::string, RecentTime, std::less<>> latest;
  std::set<std::string, std::less<>> workspaceFiles;
  for (const Sighting& sighting : sightings) {
    if (!isProject(sighting.path, home)) continue;
    const RecentTime time = sighting.date.value_or(kDistantPast);
    auto [at, added] = latest.emplace(sighting.path, time);
    if (!added && at->second < time) at->second = time;
    if (sighting.isCodeWorkspace) workspaceFiles.insert(sighting.path);
  }

  // Nested folders fold into their outermost sighted folder, which takes the
  // latest time among them. Roots have no ancestors, so they are never folded.
  const auto snapshot = latest;
  auto isFolder = [&](std::string_view path) {
    return snapshot.find(path) != snapshot.end() && workspaceFiles.find(path) == workspaceFiles.end();
  };
  for (const auto& [path, time] : snapshot) {
    if (workspaceFiles.count(path) != 0) continue;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string_view ancestor(path.data(), slash);
      if (!isFolder(ancestor)) continue;
      auto root = latest.find(ancestor);
      if (root->second < time) root->second = time;
      latest.erase(path);
      break;
    }
  }

  // Closed workspaces take the uses of the paths inside, around or at their folders.
  std::vector<RecentPlace> places;
  std::set<std::string, std::less<>> taken;
  for (const ClosedWorkspace& entry : closed) {
    const Workspace& workspace = entry.workspace;
    RecentTime lastUsed = entry.closedAt;
    for (const std::string& folder : workspace.folders) {
      for (const auto& [path, time] : latest) {
        if (!within(path, folder) && !within(folder, path)) continue;
        if (time > lastUsed) lastUsed = time;
        taken.insert(path);
      }
    }
    places.push_back(
        RecentPlace{RecentPlace::Kind::closed(workspace.id), workspace.shownName(display), workspace.folders, lastUsed});
  }

  // Folders and workspace files not open, not hidden since their last use, still there.
  for (const auto& [path, time] : latest) {
    if (taken.count(path) != 0) continue;
    bool open = std::any_of(openFolders.begin(), openFolders.end(),
                            [&](const std::string& folder) { return within(path, folder); });
    if (open) continue;
    if (auto hiding = hidden.find(path); hiding != hidden.end() && time <= hiding->second) continue;
    if (!exists || !exists(path)) continue;
    std::string_view name = lastComponent(path);
    if (workspaceFiles.count(path) != 0) {
      places.push_back(RecentPlace{RecentPlace::Kind::codeWorkspace(path), std::string(withoutExtension(name)), {}, time});
    } else {
      places.push_back(RecentPlace{RecentPlace::Kind::folder(path), std::string(name), {path}, time});
    }
  }

  // Newest first; equal times by the names' natural order; else as added.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) keys.emplace_back(NaturalOrder::sortKey(places[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const RecentTime ta = places[a.second].lastUsed, tb = places[b.second].lastUsed;
    if (ta != tb) return ta > tb;
    return a.first < b.first;
  });
  std::vector<RecentPlace> ordered;
  ordered.reserve(places.size());
  for (const auto& key : keys) ordered.push_back(std::move(places[key.second]));
  return ordered;
}

namespace {

// One abbreviated measure in the locale ("5h", "3d"); "" when ICU gives nothing.
std::string measured(std::int64_t amount, icu::MeasureUnit* unit, const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::MeasureUnit> owned(unit);
  if (!unit) return {};
  icu::MeasureFormat format(locale, UMEASFMT_WIDTH_NARROW, status);
  if (U_FAILURE(status)) return {};
  icu::Measure measure(icu::Formattable(static_cast<int64_t>(amount)), owned.release(), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString text;
  icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
  format.formatMeasures(&measure, 1, text, position, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string age(RecentTime of, RecentTime now, const InterfaceText& display) {
  using namespace std::chrono;
  if (of == kDistantPast) return {};
  // Counted in whole seconds, which cannot overflow over the clock's range.
  std::int64_t seconds = floor<std::chrono::seconds>(now).time_since_epoch().count() -
                         floor<std::chrono::seconds>(of).time_since_epoch().count();
  if (seconds < 0) seconds = 0;
  if (seconds < 3600) return shownText(display, "now");

  constexpr std::int64_t kHour = 3600, kDay = 86400, kWeek = 7 * kDay;
  constexpr std::int64_t kYear = 31556952;  // 365.2425 days
  constexpr std::int64_t kMonth = kYear / 12;
  const icu::Locale locale = L10n::locale();
  UErrorCode status = U_ZERO_ERROR;
  if (seconds < kDay) return measured(seconds / kHour, icu::MeasureUnit::createHour(status), locale);
  if (seconds < 14 * kDay) return measured(seconds / kDay, icu::MeasureUnit::createDay(status), locale);
  if (seconds < 60 * kDay) return measured(seconds / kWeek, icu::MeasureUnit::createWeek(status), locale);
  if (seconds >= kYear) return measured(seconds / kYear, icu::MeasureUnit::createYear(status), locale);
  return measured(seconds / kMonth, icu::MeasureUnit::createMonth(status), locale);
}

}  // namespace vesk::RecentPlaces
