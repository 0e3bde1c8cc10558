/*
 * Turns members of a JSON object into plain values, and writes or removes record files through
 * GuardedFile. A getter that fails returns an empty, zero or absent value and clears ok_, which
 * nothing here sets again. A caller can therefore read all its members first and check ok() once,
 * before it uses what it read. The file functions share recordOptions() for the limits and
 * recordChanged() for the answer.
 */
#include "VeskCore/copies/json_fields.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace vesk {

// Only a reference is kept, so the value must outlive the reader.
FieldReader::FieldReader(const JSONValue& value) : value_(value), ok_(value.kind() == JSONValue::Kind::object) {}

const JSONValue* FieldReader::present(std::string_view key) {
  const JSONValue* member = value_[key];
  return member && !member->isNull() ? member : nullptr;
}

const JSONValue* FieldReader::required(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) ok_ = false;
  return member;
}

std::string FieldReader::text(std::string_view key) {
  const JSONValue* member = required(key);
  if (!member) return {};
  if (const auto* s = member->stringValue()) return *s;
  ok_ = false;
  return {};
}

// Nothing comes back both for an absent member and for one of the wrong kind; only ok() tells the
// two apart. The other optional getters work the same way.
std::optional<std::string> FieldReader::optionalText(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) return std::nullopt;
  if (const auto* s = member->stringValue()) return *s;
  ok_ = false;
  return std::nullopt;
}

bool FieldReader::flag(std::string_view key) {
  const JSONValue* member = required(key);
  if (!member) return false;
  if (auto b = member->boolValue()) return *b;
  ok_ = false;
  return false;
}

std::optional<bool> FieldReader::optionalFlag(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) return std::nullopt;
  if (auto b = member->boolValue()) return *b;
  ok_ = false;
  return std::nullopt;
}

std::int64_t FieldReader::integer(std::string_view key) {
  const JSONValue* member = required(key);
  if (!member) return 0;
  if (auto i = member->intValue()) return *i;
  // 3.0 reads as 3 and 3.5 fails. The bound keeps the cast below 2^63, about 9.22e18, beyond which
  // it would be undefined; it also stops infinity, which equals its own truncation, while NaN
  // already fails that comparison.
  if (auto d = member->numberValue(); d && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
    return static_cast<std::int64_t>(*d);
  }
  ok_ = false;
  return 0;
}

Date FieldReader::date(std::string_view key) {
  const JSONValue* member = required(key);
  if (!member) return {};
  if (const auto* s = member->stringValue()) {
    // Text that is no ISO date falls through and fails the record just as a wrong kind does.
    if (auto parsed = parseISODate(*s)) return *parsed;
  }
  ok_ = false;
  return {};
}

std::optional<Date> FieldReader::optionalDate(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) return std::nullopt;
  if (const auto* s = member->stringValue()) {
    if (auto parsed = parseISODate(*s)) return parsed;
  }
  ok_ = false;
  return std::nullopt;
}

const JSONValue* FieldReader::optionalObject(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) return nullptr;
  if (member->kind() == JSONValue::Kind::object) return member;
  ok_ = false;
  return nullptr;
}

const JSONValue::Array* FieldReader::optionalArray(std::string_view key) {
  const JSONValue* member = present(key);
  if (!member) return nullptr;
  if (const auto* list = member->arrayValue()) return list;
  ok_ = false;
  return nullptr;
}

void putOptional(JSONValue::Object& object, std::string key, const std::optional<std::string>& value) {
  if (value) object.emplace(std::move(key), JSONValue(*value));
}

void putOptional(JSONValue::Object& object, std::string key, const std::optional<bool>& value) {
  if (value) object.emplace(std::move(key), JSONValue(*value));
}

void putOptional(JSONValue::Object& object, std::string key, const std::optional<Date>& value) {
  if (value) object.emplace(std::move(key), JSONValue(isoDateText(*value)));
}

tl::expected<void, SystemError> makeParentFolder(const std::filesystem::path& file) {
  std::error_code error;
  auto parent = file.parent_path();
  // A bare file name has no folder part, so there is nothing to make.
  if (parent.empty()) return {};
  std::filesystem::create_directories(parent, error);
  // The error names the folder that was to be made, not the file.
  if (error) return tl::unexpected(SystemError{"mkdir", parent.string(), error.value()});
  return {};
}

GuardedFile::Options recordOptions() {
  GuardedFile::Options options;
  options.largest = kMaxRecordBytes;
  return options;
}

tl::expected<void, SystemError> recordChanged(const tl::expected<GuardedFile::Changed, GuardedFile::Failure>& changed) {
  // A failure after the commit counts as success, since the change already stands and an error
  // would tell the caller it had not been made.
  if (!changed && !changed.error().committed) return tl::unexpected(changed.error().system);
  return {};
}

tl::expected<void, SystemError> saveRecord(const std::filesystem::path& file, std::string bytes,
                                           std::optional<mode_t> mode) {
  GuardedFile::Options options = recordOptions();
  options.mode = mode;
  // The edit ignores what it finds, so anything another writer saved before the lock was taken is
  // overwritten.
  return recordChanged(GuardedFile::change(file, options, [&](const GuardedFile::Found&) {
    return GuardedFile::Decision::write(bytes);
  }));
}

tl::expected<void, SystemError> removeRecord(const std::filesystem::path& file) {
  // Nothing there (its folder gone too): nothing to take the lock for.
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone still counts as there and is
  // removed. Errors other than ENOENT go on to the change below rather than pass for an absent
  // file.
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
  return recordChanged(GuardedFile::change(file, recordOptions(), [](const GuardedFile::Found&) {
    return GuardedFile::Decision::remove();
  }));
}

}  // namespace vesk
