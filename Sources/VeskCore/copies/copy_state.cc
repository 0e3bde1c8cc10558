/*
 * Turns the state of the copies into JSON and back, keeps it on disk beside a last-good twin, and
 * works out the retreat when a trial fails. Reading and changing share one rule: a damaged file is
 * set aside and the twin stands in for it. Saving is a change that ignores what was there, so both
 * take the same lock and refresh the twin after the main file. fallBack swaps bundles and edits
 * the object in memory; it doesn't write the state file, so its caller has to save.
 */
#include "VeskCore/copies/copy_state.h"

#include "VeskCore/copies/copy_files.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/your_vesk.h"

namespace vesk {
namespace {

const char* activeText(CopyState::Active active) {
  return active == CopyState::Active::personal ? "personal" : "plain";
}

// An unknown word marks the reader as failed; the plain returned with it is a placeholder that the
// caller's ok() check throws away.
CopyState::Active readActive(FieldReader& reader, std::string_view key) {
  std::string text = reader.text(key);
  if (text == "personal") return CopyState::Active::personal;
  if (text != "plain") reader.fail();
  return CopyState::Active::plain;
}

// The key names must stay the same as in readTrial, which reads this object back.
JSONValue trialValue(const CopyState::Trial& trial) {
  JSONValue::Object o{
      {"sentence", JSONValue(trial.sentence)},
      {"startedAt", JSONValue(isoDateText(trial.startedAt))},
      {"previous", JSONValue(activeText(trial.previous))},
      {"hasPreviousCopy", JSONValue(trial.hasPreviousCopy)},
      {"firstPersonal", JSONValue(trial.firstPersonal)},
      {"wasTurnedOff", JSONValue(trial.wasTurnedOff)},
  };
  putOptional(o, "change", trial.change);
  putOptional(o, "item", trial.item);
  return JSONValue(std::move(o));
}

// Failures gather in the reader and are judged once at the end, so one bad field rejects the whole
// trial.
std::optional<CopyState::Trial> readTrial(const JSONValue& value) {
  FieldReader r(value);
  CopyState::Trial trial;
  trial.sentence = r.text("sentence");
  trial.change = r.optionalText("change");
  trial.item = r.optionalText("item");
  trial.startedAt = r.date("startedAt");
  trial.previous = readActive(r, "previous");
  trial.hasPreviousCopy = r.flag("hasPreviousCopy");
  trial.firstPersonal = r.flag("firstPersonal");
  // Files written before the flag existed read as not turned off.
  trial.wasTurnedOff = r.optionalFlag("wasTurnedOff").value_or(false);
  if (!r.ok()) return std::nullopt;
  return trial;
}

std::optional<CopyState::News> readNews(const JSONValue& value) {
  FieldReader r(value);
  CopyState::News news;
  news.title = r.text("title");
  news.detail = r.optionalText("detail");
  news.retired = r.flag("retired");
  if (!r.ok()) return std::nullopt;
  return news;
}

}  // namespace

// The comparison is strict: a trial exactly trialLength seconds old still runs. A start later than
// now gives a negative age, which doesn't expire either.
bool CopyState::Trial::hasExpired(Date now) const {
  return std::chrono::duration<double>(now - startedAt).count() > YourVesk::trialLength;
}

std::string CopyState::encoded() const {
  JSONValue::Object o{
      {"active", JSONValue(activeText(active))},
      {"attempts", JSONValue(attempts)},
  };
  putOptional(o, "plainPath", plainPath);
  putOptional(o, "plainBundleID", plainBundleID);
  putOptional(o, "plainVersion", plainVersion);
  if (trial) o.emplace("trial", trialValue(*trial));
  putOptional(o, "lastAttempt", lastAttempt);
  putOptional(o, "notice", notice);
  putOptional(o, "rejectedChange", rejectedChange);
  putOptional(o, "repairsAllowed", repairsAllowed);
  if (news) {
    JSONValue::Object n{{"title", JSONValue(news->title)}, {"retired", JSONValue(news->retired)}};
    putOptional(n, "detail", news->detail);
    o.emplace("news", JSONValue(std::move(n)));
  }
  putOptional(o, "rolledBack", rolledBack);
  // Nothing here holds a double, so writing cannot fail.
  return JSONValue(std::move(o)).encode(JSONWriteOptions{true, true}).value_or("{}");
}

// A trial or news that is present but broken fails the whole state instead of being dropped.
// isDamaged relies on this: a file that was read is either whole or damaged, with nothing
// half-read in between.
std::optional<CopyState> CopyState::decode(std::string_view text) {
  auto value = JSONValue::decode(text);
  if (!value) return std::nullopt;
  FieldReader r(*value);
  CopyState state;
  state.active = readActive(r, "active");
  state.plainPath = r.optionalText("plainPath");
  state.plainBundleID = r.optionalText("plainBundleID");
  state.plainVersion = r.optionalText("plainVersion");
  if (const JSONValue* trial = r.optionalObject("trial")) {
    state.trial = readTrial(*trial);
    if (!state.trial) r.fail();
  }
  state.attempts = r.integer("attempts");
  state.lastAttempt = r.optionalDate("lastAttempt");
  state.notice = r.optionalText("notice");
  state.rejectedChange = r.optionalText("rejectedChange");
  state.repairsAllowed = r.optionalFlag("repairsAllowed");
  if (const JSONValue* news = r.optionalObject("news")) {
    state.news = readNews(*news);
    if (!state.news) r.fail();
  }
  state.rolledBack = r.optionalText("rolledBack");
  if (!r.ok()) return std::nullopt;
  return state;
}

std::filesystem::path CopyState::lastGoodPath(const std::filesystem::path& file) {
  auto path = file;
  // Replaces the last extension: "state.json" gives "state.last-good.json".
  path.replace_extension("last-good.json");
  return path;
}

std::filesystem::path CopyState::damagedPath(const std::filesystem::path& file) {
  auto path = file;
  // Appends to the full name: "state.json" gives "state.json.damaged".
  path += ".damaged";
  return path;
}

namespace {

using Found = GuardedFile::Found;

// Too large to be ours, or not a state: damaged. A file missing or unreadable is not.
bool isDamaged(const Found& found) {
  if (found.state == Found::State::tooLarge) return true;
  return found.state == Found::State::read && !CopyState::decode(found.bytes);
}

// A twin that is missing, unreadable or itself broken gives nothing, so callers must cope with
// having no state at all.
std::optional<CopyState> lastGood(const std::filesystem::path& file) {
  auto kept = readSmallFile(CopyState::lastGoodPath(file), kMaxRecordBytes);
  if (!kept) return std::nullopt;
  return CopyState::decode(*kept);
}

// The state read: a damaged one stands for the last-good copy.
std::optional<CopyState> stateIn(const Found& found, const std::filesystem::path& file) {
  if (found.state == Found::State::read) {
    if (auto state = CopyState::decode(found.bytes)) return state;
  }
  // A missing or unreadable file gives nothing even when a twin exists, so deleting the state file
  // doesn't bring an old state back.
  return isDamaged(found) ? lastGood(file) : std::nullopt;
}

}  // namespace

std::optional<CopyState> CopyState::load(const std::filesystem::path& file) {
  const Found found = GuardedFile::read(file, kMaxRecordBytes);
  if (!isDamaged(found)) return stateIn(found, file);
  // Kept aside for the person, so that the next save does not overwrite it;
  // only while it is still the damaged file, under the lock.
  (void)GuardedFile::change(file, recordOptions(), [](const Found& now) {
    return isDamaged(now) ? GuardedFile::Decision::movedAside() : GuardedFile::Decision::keep();
  });
  // Answered whether or not the damaged file could be moved, which is why the result above is
  // dropped.
  return lastGood(file);
}

tl::expected<void, SystemError> CopyState::save(const std::filesystem::path& file) const {
  // The state found is ignored and replaced, but going through change still sets a damaged file
  // aside first.
  return change(file, [&](const std::optional<CopyState>&) { return std::optional<CopyState>(*this); });
}

// The edit receives the current state, the twin's if the file is damaged, or nothing. Returning
// nothing leaves a whole file as it is.
tl::expected<void, SystemError> CopyState::change(const std::filesystem::path& file, const Edit& edit) {
  if (auto made = makeParentFolder(file); !made) return made;
  // One lock is held over both writes below, so another process using it can't write between them
  // and leave the twin holding a different state.
  auto lock = GuardedFile::Lock::beside(file, recordOptions().lockWait);
  if (!lock) return tl::unexpected(lock.error().system);
  std::optional<std::string> written;
  auto changed = GuardedFile::change(*lock, file, recordOptions(), [&](const Found& found) {
    // Cleared on entry, so that text from an earlier run of this callback can't reach the twin if
    // this run writes nothing.
    written.reset();
    const bool damaged = isDamaged(found);
    std::optional<CopyState> next = edit(stateIn(found, file));
    // A damaged file is moved aside even when the edit declines to write.
    if (!next) return damaged ? GuardedFile::Decision::movedAside() : GuardedFile::Decision::keep();
    written = next->encoded();
    if (damaged) return GuardedFile::Decision::replacedAfterSettingAside(*written);
    return GuardedFile::Decision::write(*written);
  });
  if (auto done = recordChanged(changed); !done) return done;
  if (!written) return {};
  // The copy follows only a good write, so it always holds a state that was whole.
  (void)GuardedFile::change(*lock, lastGoodPath(file), recordOptions(), [&](const Found&) {
    // The result is dropped because the main file is already written; a twin that couldn't be
    // refreshed doesn't make the change fail.
    return GuardedFile::Decision::write(*written);
  });
  return {};
}

void CopyState::fallBack(const std::filesystem::path& current, const std::filesystem::path& previous) {
  std::optional<std::string> sentence;
  if (trial) sentence = trial->sentence;
  bool backToPrevious = false;
  // Going back to a personal copy needs a trial that began from one, the record that it was kept,
  // and the bundle really being there. After the swap the rejected copy sits at `previous`.
  if (trial && trial->previous == Active::personal && trial->hasPreviousCopy && CopyFiles::existsAt(previous)) {
    backToPrevious = CopyFiles::swap(current, previous).has_value();
  }
  // Follows what the swap achieved, not what was wished for: a failed swap falls back to plain.
  active = backToPrevious ? Active::personal : Active::plain;
  rejectedChange = trial ? trial->change : std::nullopt;
  const std::string wentBack = " kept Vesk from starting, so Vesk went back. Nothing is lost.";
  // The sentence stands between curly quotation marks.
  notice = sentence ? "\xE2\x80\x9C" + *sentence + "\xE2\x80\x9D" + wentBack : "Your latest change" + wentBack;
  // Cleared after the sentence and the rejected change have been taken from it. With the attempts
  // back at zero, the copy returned to starts with a fresh count.
  trial.reset();
  attempts = 0;
  lastAttempt.reset();
}

}  // namespace vesk
