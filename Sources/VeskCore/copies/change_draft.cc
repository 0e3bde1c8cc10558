/*
 * Turns a draft into a JSON object and back, and carries that text to and from disk. Saving writes
 * what the encoder gives, and loading hands the bytes it read to the decoder. A file that can't be
 * read, text that isn't JSON and fields that don't fit all end in the same empty result, with no
 * reason given.
 */
#include "VeskCore/copies/change_draft.h"

#include "VeskCore/copies/json_fields.h"

namespace vesk {

std::string ChangeDraft::encoded() const {
  JSONValue::Object o{
      {"id", JSONValue(id)},
      {"sentence", JSONValue(sentence)},
      {"startedAt", JSONValue(isoDateText(startedAt))},
  };
  putOptional(o, "surface", surface);
  putOptional(o, "item", item);
  putOptional(o, "replacing", replacing);
  return JSONValue(std::move(o)).encode(JSONWriteOptions{false, true}).value_or("{}");
}

std::optional<ChangeDraft> ChangeDraft::decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  ChangeDraft draft;
  draft.id = r.text("id");
  draft.sentence = r.text("sentence");
  draft.surface = r.optionalText("surface");
  draft.item = r.optionalText("item");
  draft.startedAt = r.date("startedAt");
  draft.replacing = r.optionalText("replacing");
  // Asked once, after the last read, so a draft with a bad field is refused whole.
  if (!r.ok()) return std::nullopt;
  return draft;
}

std::optional<ChangeDraft> ChangeDraft::load(const std::filesystem::path& from) {
  auto bytes = readSmallFile(from, kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

tl::expected<void, SystemError> ChangeDraft::save(const std::filesystem::path& to) const {
  return saveRecord(to, encoded());
}

}  // namespace vesk
