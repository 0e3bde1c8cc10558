/*
 * Turns the lists of closed workspaces and hidden places into JSON bytes and back, and exchanges
 * them with a file that several writers may share. Loading passes what the guarded read found
 * through inspect, which sorts it into a state and decodes it, and then records the loaded lists
 * as the base. Saving inspects the file again under its lock, merges the changes since that base
 * into it and encodes the result. Times are texts in the file but numbers in a workspace's own
 * JSON, so both directions convert a JSON copy on the way.
 */
#include "VeskCore/workspace/recent_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/keyed_merge.h"
#include "VeskCore/core/value_hasher.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Seconds from 1970 to 2001-01-01 00:00:00 UTC, where the workspace's own times count from.
constexpr std::int64_t kFrom1970To2001 = 978307200;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since 1970.
constexpr std::int64_t kFirstWritable = -62135596800;
constexpr std::int64_t kLastWritable = 253402300799;

// The value of `count` ASCII digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  // The bounds are tested before any character is read. Callers ask for two or four digits, so the
  // value cannot overflow an int.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::string> secondsText(sys_seconds time) {
  using namespace std::chrono;
  std::int64_t count = time.time_since_epoch().count();
  // Outside this range the year would not fit the four digits that secondsOf expects.
  if (count < kFirstWritable || count > kLastWritable) return std::nullopt;
  // Rounding down, not towards zero, keeps the clock part from going negative before 1970: -1
  // second falls on 1969-12-31 with 23:59:59 left over.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// Reads fixed columns and then the zone, and moves the result to UTC: "2026-05-01T09:30:00+02:00"
// becomes 07:30:00 UTC on that day.
std::optional<sys_seconds> secondsOf(std::string_view text) {
  using namespace std::chrono;
  // Twenty characters is the shortest accepted form, the one ending in "Z". The length test comes
  // first because the fixed positions after it are read unchecked.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // A second of 60 is refused, so leap seconds do not parse. Month and day are checked only for
  // being digits here; their ranges are left to the calendar check below.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses dates such as February 30 or month 13, which would otherwise be turned into a wrong
  // day.
  if (!ymd.ok()) return std::nullopt;
  // The whole rest of the text must be the zone, so a fraction such as ".5Z" fails here on its
  // length.
  std::string_view zone = text.substr(19);
  int offsetMinutes = 0;
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return std::nullopt;
    // "-05:30" gives (5 * 60 + 30) * -1 = -330 minutes.
    offsetMinutes = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
  }
  // The written clock is ahead of UTC by the offset, so the offset is subtracted; a negative one
  // moves the time later.
  return sys_seconds{sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes}};
}

// The workspace's times (its review notes' "created" and "sent", seconds
// since 2001 as numbers) as texts, in place; false when one cannot be written.
bool timesAsText(JSONValue& workspace) {
  JSONValue::Object* object = workspace.mutableObject();
  // JSON without the expected shape is left as it is and counts as success, since it holds no
  // times to convert.
  if (object == nullptr) return true;
  auto review = object->find("review");
  if (review == object->end() || review->second.mutableArray() == nullptr) return true;
  for (JSONValue& note : *review->second.mutableArray()) {
    JSONValue::Object* fields = note.mutableObject();
    if (fields == nullptr) continue;
    for (const char* key : {"created", "sent"}) {
      auto member = fields->find(key);
      if (member == fields->end()) continue;
      auto number = member->second.numberValue();
      if (!number) continue;
      // A fraction is rounded down, and 0 becomes 978307200, written as "2001-01-01T00:00:00Z".
      // The range is tested while the value is still a double, because casting an infinite or too
      // large one to an integer is undefined.
      double since1970 = std::floor(*number) + static_cast<double>(kFrom1970To2001);
      if (!std::isfinite(since1970) || since1970 < static_cast<double>(kFirstWritable) ||
          since1970 > static_cast<double>(kLastWritable)) {
        // Notes converted before this one stay converted; encoded gives up its copy of the JSON on
        // false, so the mix goes nowhere.
        return false;
      }
      auto text = secondsText(sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(since1970)}});
      if (!text) return false;
      member->second = JSONValue(std::move(*text));
    }
  }
  return true;
}

// The reverse of timesAsText: every time present must be a text in the
// internet form; false for one in any other form.
bool timesAsNumbers(JSONValue& workspace) {
  JSONValue::Object* object = workspace.mutableObject();
  if (object == nullptr) return true;
  auto review = object->find("review");
  if (review == object->end() || review->second.mutableArray() == nullptr) return true;
  for (JSONValue& note : *review->second.mutableArray()) {
    JSONValue::Object* fields = note.mutableObject();
    if (fields == nullptr) continue;
    for (const char* key : {"created", "sent"}) {
      auto member = fields->find(key);
      // An absent or null time passes unchanged, but a number is refused below, although the
      // workspace's own JSON uses numbers: in the file a time has to be text.
      if (member == fields->end() || member->second.isNull()) continue;
      const std::string* text = member->second.stringValue();
      if (text == nullptr) return false;
      auto time = secondsOf(*text);
      if (!time) return false;
      member->second = JSONValue(time->time_since_epoch().count() - kFrom1970To2001);
    }
  }
  return true;
}

// The state decides what a save may do: merge into a whole file, write where it is missing or
// empty, set a damaged one aside first, and leave an unreadable one untouched.
enum class FileState { missing, empty, whole, damaged, unreadable };

// The store is filled only for a whole file. In the other states it is empty, so load and save can
// use it without testing the state first.
struct Inspection {
  FileState state = FileState::missing;
  RecentStore store{};
};

// Also true for no bytes at all. This keeps a zero-length file from counting as damaged and being
// set aside.
bool onlyBlanks(std::string_view bytes) { return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// What lies at the file's place. Whatever is there but does not read as a
// store counts as damaged: it may still hold the person's closed workspaces.
// A read the system refused says nothing of the file, which stays as it is.
Inspection inspect(const GuardedFile::Found& found) {
  using State = GuardedFile::Found::State;
  switch (found.state) {
    case State::missing: return {FileState::missing};
    case State::unreadable: return {FileState::unreadable};
    case State::tooLarge:
    case State::notAFile: return {FileState::damaged};
    case State::read: break;
  }
  if (onlyBlanks(found.bytes)) return {FileState::empty};
  auto store = RecentStore::decoded(found.bytes);
  if (!store) return {FileState::damaged};
  return {FileState::whole, std::move(*store)};
}

// Shared by load and save so that both wait up to ten seconds for the lock and apply the same size
// limit.
GuardedFile::Options storeOptions() {
  GuardedFile::Options options;
  options.lockWait = std::chrono::milliseconds(10'000);
  options.largest = static_cast<std::size_t>(RecentStore::largestFile);
  options.makeFolders = 0755;
  return options;
}

// The lists alone, as a base.
std::shared_ptr<const RecentStore> baseOf(const RecentStore& store) {
  // The copy's own base stays unset; otherwise each save would keep the bases before it alive in a
  // growing chain.
  auto base = std::make_shared<RecentStore>();
  base->closed = store.closed;
  base->hidden = store.hidden;
  return base;
}

}  // namespace

// Rounds down before formatting, so half a second before 1970 is written as 23:59:59 of 1969, not
// as 00:00:00 of 1970.
std::optional<std::string> RecentTimeText::format(RecentTime time) {
  return secondsText(std::chrono::floor<std::chrono::seconds>(time));
}

std::optional<RecentTime> RecentTimeText::parse(std::string_view text) {
  auto seconds = secondsOf(text);
  if (!seconds) return std::nullopt;
  // The clock counts finer than seconds and reaches fewer years.
  constexpr auto first = std::chrono::ceil<std::chrono::seconds>(RecentTime::min());
  // Both bounds are rounded inwards and compared in whole seconds, so a time that passes can be
  // converted to the finer clock without overflow.
  constexpr auto last = std::chrono::floor<std::chrono::seconds>(RecentTime::max());
  if (*seconds < first || *seconds > last) return std::nullopt;
  return std::chrono::time_point_cast<RecentTime::duration>(*seconds);
}

// Uses the same two fields that equality compares. The time goes in at the clock's full precision,
// so entries that differ by less than a second are still told apart, though their written texts
// match.
std::size_t ClosedWorkspace::hash() const {
  ValueHasher h;
  h.add(workspace);
  h.add(static_cast<std::int64_t>(closedAt.time_since_epoch().count()));
  return h.value();
}

// All or nothing: one time that cannot be written makes the whole result absent, so no file is
// produced with an entry quietly left out.
std::optional<std::string> RecentStore::encoded() const {
  JSONValue::Array list;
  list.reserve(closed.size());
  for (const ClosedWorkspace& entry : closed) {
    // A fresh JSON value that can be rewritten in place; the entry itself keeps its numeric times.
    JSONValue workspace = entry.workspace.jsonValue();
    if (!timesAsText(workspace)) return std::nullopt;
    auto closedAt = RecentTimeText::format(entry.closedAt);
    if (!closedAt) return std::nullopt;
    JSONValue::Object item;
    item.emplace("closedAt", JSONValue(std::move(*closedAt)));
    item.emplace("workspace", std::move(workspace));
    list.emplace_back(std::move(item));
  }
  JSONValue::Object hiddenPlaces;
  for (const auto& [path, time] : hidden) {
    auto text = RecentTimeText::format(time);
    if (!text) return std::nullopt;
    hiddenPlaces.emplace(path, std::move(*text));
  }
  JSONValue file(JSONValue::Object{{"closed", JSONValue(std::move(list))}, {"hidden", JSONValue(std::move(hiddenPlaces))}});
  auto bytes = file.encode({.pretty = false, .escapeSlashes = true});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// One malformed entry rejects the whole text. Skipping it instead would let the store pass as
// whole, and the next save would write the file without that entry; a refusal makes inspect call
// the file damaged, and it is set aside intact.
std::optional<RecentStore> RecentStore::decoded(std::string_view bytes) {
  auto value = JSONValue::decode(bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  const JSONValue* closedList = (*value)["closed"];
  const JSONValue* hiddenPlaces = (*value)["hidden"];
  // Both members must be there, even when they are empty, so an object such as {} is not taken for
  // an empty store.
  if (closedList == nullptr || closedList->arrayValue() == nullptr || hiddenPlaces == nullptr ||
      hiddenPlaces->kind() != JSONValue::Kind::object) {
    return std::nullopt;
  }
  RecentStore store;
  store.closed.reserve(closedList->arrayValue()->size());
  for (const JSONValue& element : *closedList->arrayValue()) {
    const JSONValue* closedAt = element["closedAt"];
    const JSONValue* stored = element["workspace"];
    if (closedAt == nullptr || closedAt->stringValue() == nullptr || stored == nullptr) return std::nullopt;
    auto time = RecentTimeText::parse(*closedAt->stringValue());
    if (!time) return std::nullopt;
    // Copied because the times are changed in place and the decoded value is const here.
    JSONValue workspace = *stored;
    if (!timesAsNumbers(workspace)) return std::nullopt;
    auto decodedWorkspace = Workspace::fromJSON(workspace);
    if (!decodedWorkspace) return std::nullopt;
    store.closed.push_back(ClosedWorkspace{std::move(*decodedWorkspace), *time});
  }
  for (const auto& [path, time] : hiddenPlaces->objectValue()) {
    const std::string* text = time.stringValue();
    if (text == nullptr) return std::nullopt;
    auto parsed = RecentTimeText::parse(*text);
    if (!parsed) return std::nullopt;
    store.hidden.emplace(path, *parsed);
  }
  return store;
}

RecentStore::Loaded RecentStore::loadReporting(const fs::path& from) {
  const GuardedFile::Options options = storeOptions();
  Inspection found = inspect(GuardedFile::read(from, options.largest));
  std::optional<fs::path> damaged;
  if (found.state == FileState::damaged) {
    // Moved aside only under the lock, and only while it is still the
    // damaged file: a save may have put a whole store in its place meanwhile.
    GuardedFile::Options moving = options;
    // Loading creates no folders; only a save does.
    moving.makeFolders.reset();
    auto moved = GuardedFile::change(from, moving, [&](const GuardedFile::Found& now) {
      // Replaces the result of the first read, so if another writer has put a whole store there,
      // that store is what gets returned.
      found = inspect(now);
      return found.state == FileState::damaged ? GuardedFile::Decision::movedAside() : GuardedFile::Decision::keep();
    });
    // If the lock or the move failed, the state is still damaged and the original path is
    // reported, since the file still lies there.
    if (found.state == FileState::damaged) damaged = moved && moved->setAside ? *moved->setAside : from;
  }
  if (found.state == FileState::unreadable) damaged = from;
  // Set last, after the state has settled, so the base matches the lists handed out, even when
  // they are empty.
  found.store.base = baseOf(found.store);
  return {std::move(found.store), std::move(damaged)};
}

RecentStore RecentStore::load(const fs::path& from) { return loadReporting(from).store; }

bool RecentStore::save(const fs::path& to, const FileCalls* calls) {
  // A value that cannot be written fails here, before a folder is made or the lock is taken.
  if (!encoded()) return false;
  const RecentStore none;
  // Without a base everything in this value counts as newly added.
  const RecentStore& before = base ? *base : none;
  GuardedFile::Options options = storeOptions();
  options.calls = calls;
  auto saved = GuardedFile::change(to, options, [&](const GuardedFile::Found& found) {
    Inspection now = inspect(found);
    // It may hold the person's closed workspaces: nothing is written over it.
    if (now.state == FileState::unreadable) return GuardedFile::Decision::keep();
    // No store of another writer's is there (none, or one set aside): this one is all there is.
    const bool storeThere = now.state == FileState::whole;
    RecentStore merged;
    // The lists go in as base, this value, file. With base A and B, this value A, and a file
    // holding A, B and C, B was removed here and C came from another writer, so A and C remain.
    // With no store there the base is empty; otherwise unchanged entries would look as if another
    // writer had removed them.
    merged.closed = mergedByKey(
        storeThere ? before.closed : std::vector<ClosedWorkspace>{}, closed, now.store.closed,
        [](const ClosedWorkspace& entry) { return entry.workspace.id; },
        [](const ClosedWorkspace& a, const ClosedWorkspace& b) { return a == b; });
    merged.hidden = mergedByKey(storeThere ? before.hidden : decltype(hidden){}, hidden, now.store.hidden);
    auto bytes = merged.encoded();
    if (!bytes) return GuardedFile::Decision::keep();
    if (now.state == FileState::damaged) return GuardedFile::Decision::replacedAfterSettingAside(std::move(*bytes));
    return GuardedFile::Decision::write(std::move(*bytes));
  });
  // Once the new file is in place it stands, even when the flush of its folder failed.
  const bool inPlace = saved ? saved->written : saved.error().committed;
  // The base becomes this value, not the merged lists. Entries of other writers are not in this
  // value, so a base holding them would make the next save take them for removed. After a failed
  // save the old base stays, and the changes are still pending.
  if (inPlace) base = baseOf(*this);
  return inPlace;
}

}  // namespace vesk
