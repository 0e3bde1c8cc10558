/*
 * Turns a personal change into JSON and back, words its size, and cleans names for display. json
 * and fromJSON have to agree on keys and on which of them may be absent. FieldReader gathers
 * failures, so fromJSON reads on to the last field and decides once whether the change stands.
 */
#include "VeskCore/copies/personal_change.h"

#include <fmt/format.h>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/shown_text.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk {

std::string plainName(std::string_view text) {
  std::string out = PluginTemplate::plain(text);
  std::erase_if(out, [](char c) { return c == '\t' || c == '\n'; });
  // What removing controls leaves that still hides or reorders text is marked.
  return ShownText::visible(out, false);
}

std::string PersonalChange::size(std::int64_t files, std::int64_t lines) {
  // Only exactly 1 is singular: 0 files with 1 line give "0 files, 1 line".
  if (files == 1 && lines == 1) return "1 file, 1 line";
  if (files == 1) return fmt::format("1 file, {} lines", lines);
  if (lines == 1) return fmt::format("{} files, 1 line", files);
  return fmt::format("{} files, {} lines", files, lines);
}

JSONValue PersonalChange::json() const {
  JSONValue::Array touched;
  for (const auto& path : repairTouched) touched.emplace_back(path);
  JSONValue::Object o{
      {"id", JSONValue(id)},
      {"sentence", JSONValue(sentence)},
      {"commit", JSONValue(commit)},
      {"date", JSONValue(isoDateText(date))},
      {"files", JSONValue(files)},
      {"added", JSONValue(added)},
      {"removed", JSONValue(removed)},
      {"isOn", JSONValue(isOn)},
      {"hasCheck", JSONValue(hasCheck)},
      {"repairTouched", JSONValue(std::move(touched))},
      {"needsRedo", JSONValue(needsRedo)},
  };
  putOptional(o, "surface", surface);
  putOptional(o, "repairedFor", repairedFor);
  putOptional(o, "from", from);
  putOptional(o, "madeOn", madeOn);
  return JSONValue(std::move(o));
}

std::optional<PersonalChange> PersonalChange::fromJSON(const JSONValue& value) {
  FieldReader r(value);
  PersonalChange change;
  change.id = r.text("id");
  change.sentence = r.text("sentence");
  change.commit = r.text("commit");
  change.date = r.date("date");
  change.surface = r.optionalText("surface");
  change.files = r.integer("files");
  change.added = r.integer("added");
  change.removed = r.integer("removed");
  change.isOn = r.flag("isOn");
  change.hasCheck = r.flag("hasCheck");
  change.repairedFor = r.optionalText("repairedFor");
  const JSONValue::Array* touched = r.optionalArray("repairTouched");
  if (!touched) r.fail();  // required, though it may be empty
  // The conditional makes a temporary array, which the loop keeps alive until it ends; without an
  // array it is empty and the remaining fields are still read.
  for (const auto& path : touched ? *touched : JSONValue::Array{}) {
    if (const auto* text = path.stringValue()) {
      change.repairTouched.push_back(*text);
    } else {
      // One element that isn't text rejects the whole change, though only at the ok() test below.
      r.fail();
    }
  }
  change.needsRedo = r.flag("needsRedo");
  change.from = r.optionalText("from");
  change.madeOn = r.optionalText("madeOn");
  if (!r.ok()) return std::nullopt;
  return change;
}

}  // namespace vesk
