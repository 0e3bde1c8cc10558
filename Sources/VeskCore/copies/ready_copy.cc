/*
 * Turns the note about a built copy into JSON text and back, and rewords its stored English texts
 * for display. Saving makes the parent folder and then writes the encoded text; loading reads a
 * bounded number of bytes and decodes them, so both directions depend on the same key names and
 * kind words. For display the numbers are picked out of the stored size text again, and the kind
 * decides how they are worded.
 */
#include "VeskCore/copies/ready_copy.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/personal_change.h"

namespace vesk {
namespace {

const char* kindText(ReadyCopy::Kind kind) {
  switch (kind) {
    case ReadyCopy::Kind::change: return "change";
    case ReadyCopy::Kind::toggled: return "toggled";
    case ReadyCopy::Kind::update: return "update";
  }
  return "change";
}

// The whole decimal numbers in a text; runs too long to read are dropped.
std::vector<std::int64_t> numbersIn(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    // Every character that isn't a digit separates, signs and commas included: "+12 -3" gives 12
    // and 3, and "1,200" gives 1 and 200.
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data() + start, text.data() + i, value);
    // A run above the 64-bit range sets an error instead of wrapping, so it is left out and the
    // caller sees fewer numbers.
    if (error == std::errc() && end == text.data() + i) numbers.push_back(value);
  }
  return numbers;
}

}  // namespace

std::string ReadyCopy::encoded() const {
  JSONValue::Object o{
      {"kind", JSONValue(kindText(kind))},
      {"sentence", JSONValue(sentence)},
      {"size", JSONValue(size)},
      {"builtAt", JSONValue(isoDateText(builtAt))},
      {"commit", JSONValue(commit)},
  };
  putOptional(o, "change", change);
  putOptional(o, "item", item);
  putOptional(o, "checkPassed", checkPassed);
  // A failed encoding becomes an empty object, so callers get text and no error.
  return JSONValue(std::move(o)).encode(JSONWriteOptions{true, true}).value_or("{}");
}

std::optional<ReadyCopy> ReadyCopy::decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  ReadyCopy note;
  std::string kind = r.text("kind");
  if (kind == "change") {
    note.kind = Kind::change;
  } else if (kind == "toggled") {
    note.kind = Kind::toggled;
  } else if (kind == "update") {
    note.kind = Kind::update;
  } else {
    // An unknown kind only marks the reader as failed. The remaining fields are still read, and
    // the one test at the end turns a failure into no note, so a half-filled note never leaves
    // here.
    r.fail();
  }
  note.sentence = r.text("sentence");
  note.change = r.optionalText("change");
  note.item = r.optionalText("item");
  note.size = r.text("size");
  note.checkPassed = r.optionalFlag("checkPassed");
  note.builtAt = r.date("builtAt");
  note.commit = r.text("commit");
  if (!r.ok()) return std::nullopt;
  return note;
}

std::optional<ReadyCopy> ReadyCopy::load(const std::filesystem::path& from) {
  auto bytes = readSmallFile(from, kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

tl::expected<void, SystemError> ReadyCopy::save(const std::filesystem::path& to) const {
  if (auto made = makeParentFolder(to); !made) return made;
  return saveRecord(to, encoded());
}

std::string ReadyCopy::shown(const std::string& sentence) {
  // English is the only string table here: the looked-up text is the sentence itself.
  constexpr std::string_view off = "Turn off: ", on = "Turn on: ";
  // A sentence shorter than the prefix compares unequal, so substr can't start past the end.
  if (sentence.compare(0, off.size(), off) == 0) return fmt::format("Turn off: {}", sentence.substr(off.size()));
  if (sentence.compare(0, on.size(), on) == 0) return fmt::format("Turn on: {}", sentence.substr(on.size()));
  return sentence;
}

std::string ReadyCopy::shownSize() const {
  auto numbers = numbersIn(size);
  // The count of numbers has to fit the kind; otherwise the stored text is shown as it is. For a
  // toggled note "3 changes on" gives 3 and becomes "3 changes".
  if (kind == Kind::change && numbers.size() == 2) return PersonalChange::size(numbers[0], numbers[1]);
  if (kind == Kind::toggled && numbers.size() == 1) {
    return numbers[0] == 1 ? std::string("1 change") : fmt::format("{} changes", numbers[0]);
  }
  return size;
}

}  // namespace vesk
