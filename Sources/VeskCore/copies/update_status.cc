/*
 * Converts the update record to and from JSON text and builds the sentences that describe it.
 * save() goes through encoded() and load() through decode(), so a new field has to be handled in
 * both to survive a round trip. Decoding gathers failures in one FieldReader and drops the whole
 * record if there was one. line() and readyDetail() both end with readyAfterChanges(), which
 * starts from retiredLine(), so retired and left-out changes read the same in both.
 */
#include "VeskCore/copies/update_status.h"

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk {
namespace {

// These texts are what the file stores, read in both directions. Renaming one makes records
// already on disk undecodable, and a new phase without a row here would be written as "failed".
constexpr std::pair<UpdateStatus::Phase, const char*> kPhases[] = {
    {UpdateStatus::Phase::waiting, "waiting"},   {UpdateStatus::Phase::replaying, "replaying"},
    {UpdateStatus::Phase::building, "building"}, {UpdateStatus::Phase::checking, "checking"},
    {UpdateStatus::Phase::needsRepair, "needsRepair"}, {UpdateStatus::Phase::ready, "ready"},
    {UpdateStatus::Phase::failed, "failed"}};

JSONValue namedList(const std::vector<UpdateStatus::Named>& changes) {
  JSONValue::Array list;
  for (const auto& change : changes) {
    JSONValue::Object o{{"id", JSONValue(change.id)}, {"sentence", JSONValue(change.sentence)}};
    putOptional(o, "why", change.why);
    list.emplace_back(std::move(o));
  }
  return JSONValue(std::move(list));
}

// A required list of named changes; marks the reader failed when missing or malformed.
std::vector<UpdateStatus::Named> readList(FieldReader& r, std::string_view key) {
  std::vector<UpdateStatus::Named> out;
  const JSONValue::Array* list = r.optionalArray(key);
  // An empty array passes and gives an empty list; a null pointer fails the whole record.
  if (!list) {
    r.fail();
    return out;
  }
  for (const auto& element : *list) {
    // Each element has its own reader, so its failure must be handed on to `r` below. The
    // half-read entry is still added, which does no harm because decode() discards the status once
    // `r` has failed.
    FieldReader one(element);
    UpdateStatus::Named named;
    named.id = one.text("id");
    named.sentence = one.text("sentence");
    named.why = one.optionalText("why");
    if (!one.ok()) r.fail();
    out.push_back(std::move(named));
  }
  return out;
}

std::string number(std::size_t n) { return std::to_string(n); }

}  // namespace

const char* UpdateStatus::phaseName(Phase phase) {
  for (const auto& [value, name] : kPhases) {
    if (value == phase) return name;
  }
  // Reached for a value that has no row in kPhases.
  return "failed";
}

std::optional<UpdateStatus::Phase> UpdateStatus::phaseNamed(std::string_view name) {
  for (const auto& [value, text] : kPhases) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::filesystem::path UpdateStatus::file() { return YourVesk::updates() / "status.json"; }

std::string UpdateStatus::encoded() const {
  JSONValue::Object o{
      {"version", JSONValue(version)},         {"newRelease", JSONValue(newRelease)},
      {"phase", JSONValue(phaseName(phase))},  {"app", JSONValue(app)},
      {"carried", namedList(carried)},         {"repaired", namedList(repaired)},
      {"needsRepair", namedList(needsRepair)}, {"leftOut", namedList(leftOut)},
      {"retired", namedList(retired)},
  };
  putOptional(o, "message", message);
  putOptional(o, "notes", notes);
  // Absent and false stay distinct in the file, though the naming methods treat them alike.
  putOptional(o, "sameVersion", sameVersion);
  putOptional(o, "installFailedAt", installFailedAt);
  // If encoding fails, the "{}" written instead lacks the required lists, so decode() later turns
  // it down.
  return JSONValue(std::move(o)).encode(JSONWriteOptions{true, true}).value_or("{}");
}

std::optional<UpdateStatus> UpdateStatus::decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  UpdateStatus status;
  status.version = r.text("version");
  status.newRelease = r.text("newRelease");
  auto phase = phaseNamed(r.text("phase"));
  if (!phase) r.fail();
  // The fallback just gives the field a value; the reader has already failed, so ok() below
  // rejects the record.
  status.phase = phase.value_or(Phase::failed);
  status.app = r.text("app");
  status.message = r.optionalText("message");
  status.carried = readList(r, "carried");
  status.repaired = readList(r, "repaired");
  status.needsRepair = readList(r, "needsRepair");
  status.leftOut = readList(r, "leftOut");
  status.retired = readList(r, "retired");
  status.notes = r.optionalText("notes");
  status.sameVersion = r.optionalFlag("sameVersion");
  status.installFailedAt = r.optionalText("installFailedAt");
  if (!r.ok()) return std::nullopt;
  return status;
}

std::optional<UpdateStatus> UpdateStatus::load(const std::filesystem::path& from) {
  // An unreadable file and a damaged one give the same answer, so a caller can't tell either from
  // there being no update.
  auto bytes = readSmallFile(from, kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  return decode(*bytes);
}

tl::expected<void, SystemError> UpdateStatus::save(const std::filesystem::path& to) const {
  // The folder has to exist before the write; when making it fails, that error is returned and no
  // write is tried.
  if (auto made = makeParentFolder(to); !made) return made;
  return saveRecord(to, encoded());
}

// Comparing with true matters: an absent optional and a stored false both give the version,
// whereas testing the optional alone would take a stored false for a new build.
std::string UpdateStatus::name() const { return sameVersion == true ? "A new build of Vesk" : "Vesk " + version; }

std::string UpdateStatus::inSentence() const {
  return sameVersion == true ? "the new build of Vesk" : "Vesk " + version;
}

std::string UpdateStatus::shownName() const {
  return sameVersion == true ? PluginSentence::shown("A new build of Vesk") : PluginSentence::shown("Vesk %@", {version});
}

std::string UpdateStatus::shownInSentence() const {
  return sameVersion == true ? PluginSentence::shown("the new build of Vesk")
                             : PluginSentence::shown("Vesk %@", {version});
}

std::string UpdateStatus::names(const std::vector<Named>& changes) {
  std::vector<std::string> quoted;
  // Each sentence is quoted before joining, so the marks enclose single changes and not the list
  // as a whole.
  for (const auto& change : changes) quoted.push_back(PluginSentence::shown("“%@”", {change.sentence}));
  return L10n::list(quoted);
}

std::string UpdateStatus::retiredLine() const {
  if (retired.empty()) return {};
  return PluginSentence::shown(retired.size() == 1
                                   ? "It does %@ itself now, so your change isn't needed any more."
                                   : "It does %@ itself now, so those changes aren't needed any more.",
                               {names(retired)});
}

std::string UpdateStatus::readyAfterChanges() const {
  std::string out = retiredLine();
  if (!leftOut.empty()) {
    // The parentheses keep the sentence out of the conditional. Without them, an empty `out` would
    // add just "" and the left-out changes would go unmentioned.
    out += (out.empty() ? "" : " ") + PluginSentence::shown("%@ stays off for now.", {names(leftOut)});
  }
  return out;
}

std::string UpdateStatus::line() const {
  // Counts changes that are in the new app, mended or not: 2 carried and 1 repaired give "with
  // your 3 changes". Those left out, retired or awaiting repair don't count.
  const std::size_t came = carried.size() + repaired.size();
  switch (phase) {
    case Phase::waiting:
      // The cause, and what to do about it, when preparing recorded one.
      if (message) return *message;
      return PluginSentence::shown("%@ will start when the change being made is finished.", {shownName()});
    case Phase::replaying:
    case Phase::building:
    case Phase::checking:
      return PluginSentence::shown("Getting %@ ready, with your changes.", {shownInSentence()});
    case Phase::needsRepair:
      // The count chooses between "has" and "have"; names() then joins the quoted sentences into
      // the second placeholder.
      return PluginSentence::shown(needsRepair.size() == 1 ? "%@ is almost ready. %@ has to be redone to fit it."
                                                           : "%@ is almost ready. %@ have to be redone to fit it.",
                                   {shownName(), names(needsRepair)});
    case Phase::ready: {
      std::string out = came == 0   ? PluginSentence::shown("%@ is ready.", {shownName()})
                        : came == 1 ? PluginSentence::shown("%@ is ready, with your change.", {shownName()})
                                    : PluginSentence::shown("%@ is ready, with your %lld changes.",
                                                            {shownName(), number(came)});
      std::string after = readyAfterChanges();
      return after.empty() ? out : out + " " + after;
    }
    case Phase::failed:
      return message ? *message : PluginSentence::shown("%@ couldn't be got ready.", {shownName()});
  }
  // Reached if `phase` holds none of the enumerators. With no default case, compilers can warn
  // when a new phase isn't handled above.
  return {};
}

// Follows the ready case of line() without naming the update. One carried change and one left out,
// "Big text", give "With your change. “Big text” stays off for now."; with nothing to tell, the
// result is empty.
std::string UpdateStatus::readyDetail() const {
  const std::size_t came = carried.size() + repaired.size();
  std::string out = came == 0   ? std::string()
                    : came == 1 ? PluginSentence::shown("With your change.")
                                : PluginSentence::shown("With your %lld changes.", {number(came)});
  std::string after = readyAfterChanges();
  if (!after.empty()) out += (out.empty() ? "" : " ") + after;
  return out;
}

}  // namespace vesk
