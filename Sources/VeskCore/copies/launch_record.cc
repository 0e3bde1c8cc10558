/*
 * Keeps a small JSON record of starts that began but did not finish. begin adds one to the stored
 * count and finish puts the record back to the default, so starts that stop in between add up
 * until begin answers safe. Both decide from the bytes GuardedFile::change hands them, while save
 * writes a whole record without looking at the old one.
 */
#include "VeskCore/copies/launch_record.h"

#include <limits>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk {

std::filesystem::path LaunchRecord::file() { return VeskPaths::supportDirectory() / "launching.json"; }

std::string LaunchRecord::encoded() const {
  JSONValue::Object o;
  o.emplace("unfinished", unfinished);
  putOptional(o, "updatedFrom", updatedFrom);
  putOptional(o, "updatedTo", updatedTo);
  return JSONValue(std::move(o)).encode(JSONWriteOptions{false, true}).value_or("{}");
}

std::optional<LaunchRecord> LaunchRecord::decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  LaunchRecord record;
  record.unfinished = r.integer("unfinished");
  record.updatedFrom = r.optionalText("updatedFrom");
  record.updatedTo = r.optionalText("updatedTo");
  if (!r.ok()) return std::nullopt;
  return record;
}

namespace {

// The record a file read holds; the default one when it holds none.
LaunchRecord recordIn(const GuardedFile::Found& found) {
  if (found.state != GuardedFile::Found::State::read) return {};
  // Text that doesn't decode counts as the default, so begin replaces a damaged file with a count
  // of 1.
  return LaunchRecord::decode(found.bytes).value_or(LaunchRecord{});
}

}  // namespace

LaunchRecord LaunchRecord::load(const std::filesystem::path& from) {
  auto bytes = readSmallFile(from, kMaxRecordBytes);
  if (!bytes) return {};
  return decode(*bytes).value_or(LaunchRecord{});
}

void LaunchRecord::save(const std::filesystem::path& to) const {
  if (!makeParentFolder(to)) return;
  (void)saveRecord(to, encoded());
}

LaunchRecord::Begun LaunchRecord::begin(const std::filesystem::path& file) {
  // Counted on what the file holds under its lock: two starts at once count two.
  LaunchRecord before;
  if (!makeParentFolder(file)) return Begun{false, before};
  (void)GuardedFile::change(file, recordOptions(), [&](const GuardedFile::Found& found) {
    before = recordIn(found);
    LaunchRecord next = before;
    // The count stays at the largest value once there, since a signed overflow would be undefined.
    if (next.unfinished < std::numeric_limits<std::int64_t>::max()) ++next.unfinished;
    return GuardedFile::Decision::write(next.encoded());
  });
  // Judged on the count before this start: with 2 stored this start is safe and 3 is written, with
  // 1 stored it isn't.
  return Begun{before.unfinished >= safeAfter, before};
}

void LaunchRecord::finish(const std::filesystem::path& file) {
  // A missing or damaged file is left alone.
  auto bytes = readSmallFile(file, kMaxRecordBytes);
  if (!bytes) return;
  auto record = decode(*bytes);
  // With nothing to reset, the lock and the write are both avoided.
  if (!record || *record == LaunchRecord{}) return;
  (void)GuardedFile::change(file, recordOptions(), [](const GuardedFile::Found& found) {
    if (found.state != GuardedFile::Found::State::read) return GuardedFile::Decision::keep();
    // Decoded again, as another start may have changed the file since the first read.
    auto now = decode(found.bytes);
    if (!now || *now == LaunchRecord{}) return GuardedFile::Decision::keep();
    return GuardedFile::Decision::write(LaunchRecord{}.encoded());
  });
}

void LaunchRecord::updated(const std::optional<std::string>& from, const std::optional<std::string>& to,
                           const std::filesystem::path& file) {
  // With a version given, the record differs from the default even at count 0, so the next finish
  // clears it.
  LaunchRecord{0, from, to}.save(file);
}

}  // namespace vesk
