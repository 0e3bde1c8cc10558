// Reading and writing the members of the small JSON records of the
// personal-copy area. Reading is strict: a required member that is missing or
// of the wrong kind, or an optional one of the wrong kind, fails the whole
// record; an optional member that is null counts as absent; members not asked
// for are ignored. Plain values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/iso_date.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

class FieldReader {
 public:
  // A reader over `value`; failed at once when it is no object.
  explicit FieldReader(const JSONValue& value);

  std::string text(std::string_view key);
  std::optional<std::string> optionalText(std::string_view key);
  bool flag(std::string_view key);
  std::optional<bool> optionalFlag(std::string_view key);
  // A whole number; a real number without a fraction is read as one too.
  std::int64_t integer(std::string_view key);
  Date date(std::string_view key);
  std::optional<Date> optionalDate(std::string_view key);
  // The member when it is an object; nullptr when absent or null.
  const JSONValue* optionalObject(std::string_view key);
  // The member when it is a list; nullptr when absent or null.
  const JSONValue::Array* optionalArray(std::string_view key);

  // Marks the record failed (for checks of the caller's own).
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const JSONValue* present(std::string_view key);  // nullptr when absent or null
  const JSONValue* required(std::string_view key);  // nullptr (and failed) when absent or null

  const JSONValue& value_;
  bool ok_ = true;
};

// Adds a member when the value is there.
void putOptional(JSONValue::Object& object, std::string key, const std::optional<std::string>& value);
void putOptional(JSONValue::Object& object, std::string key, const std::optional<bool>& value);
void putOptional(JSONValue::Object& object, std::string key, const std::optional<Date>& value);

// Creates the folder that will hold `file`, with every missing folder above it.
tl::expected<void, SystemError> makeParentFolder(const std::filesystem::path& file);

// The largest record file read (state, notes, drafts, launch records).
inline constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

// How a record's file is changed: under the lock beside it, read up to
// kMaxRecordBytes.
GuardedFile::Options recordOptions();

// A record's change answered as a record's save answers: the first failed
// step; a failed flush of the folder after the new file stands is none.
tl::expected<void, SystemError> recordChanged(const tl::expected<GuardedFile::Changed, GuardedFile::Failure>& changed);

// Writes a record whole, under its lock: for a record its one owner rebuilds
// whole from what it keeps. `mode`: the mode it is given every time.
tl::expected<void, SystemError> saveRecord(const std::filesystem::path& file, std::string bytes,
                                           std::optional<mode_t> mode = std::nullopt);

// Removes a record, under its lock; one that isn't there is no failure.
tl::expected<void, SystemError> removeRecord(const std::filesystem::path& file);

}  // namespace vesk
