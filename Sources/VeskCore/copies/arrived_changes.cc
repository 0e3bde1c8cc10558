/*
 * Keeps which content hash a person approved for each change id, and holds arrived changes to it.
 * Approving hashes the change's commit, takes the lock, and merges the new hash into whatever the
 * file holds at that moment. Checking hashes the commit again and compares it with the stored
 * text, without the lock. Both sides read the file through the same classifier; the checking side
 * treats all but a full read as no approvals, while the approving side needs to know why a read
 * fell short to decide between writing, setting aside and refusing.
 */
#include "VeskCore/copies/arrived_changes.h"

#include <cerrno>
#include <chrono>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/shared_change.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"

namespace vesk::ArrivedChanges {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFormatVersion = 1;

// The 7 characters of the prefix and 64 lowercase hex digits make 71 in all. Uppercase digits are
// refused, as hashes are later compared as plain text.
bool isContentHash(const std::string& text) {
  if (text.size() != 7 + 64 || !text.starts_with("sha256:")) return false;
  for (char c : std::string_view(text).substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Approving goes on after missing, read and unusable, but stops at newer and unreadable.
enum class Reading { missing, read, newer, unusable, unreadable };

// The approvals in the file as read.
Reading readApprovals(const GuardedFile::Found& found, std::map<std::string, std::string>& out) {
  using State = GuardedFile::Found::State;
  if (found.state == State::missing) return Reading::missing;
  if (found.state == State::unreadable) return Reading::unreadable;
  // Whatever state is left counts as a damaged file, not as a failed read.
  if (found.state != State::read) return Reading::unusable;
  auto value = JSONValue::decode(found.bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return Reading::unusable;
  const JSONValue* version = (*value)["version"];
  const JSONValue* approved = (*value)["approved"];
  // The version is judged before "approved" is looked at, so a file of version 2 whose "approved"
  // has another shape is still reported as newer and left alone, not set aside as damaged.
  if (!version || !version->intValue() || *version->intValue() < 1) return Reading::unusable;
  // A newer format is left to the build that wrote it.
  if (*version->intValue() > kFormatVersion) return Reading::newer;
  if (!approved || approved->kind() != JSONValue::Kind::object) return Reading::unusable;
  for (const auto& [id, hash] : approved->objectValue()) {
    const std::string* text = hash.stringValue();
    // A single bad id or hash makes the whole file unusable.
    if (!text || !SharedChange::isUsableID(id) || !isContentHash(*text)) return Reading::unusable;
    out.emplace(id, *text);
  }
  return Reading::read;
}

GuardedFile::Options approvalsOptions() {
  GuardedFile::Options options;
  options.largest = kMaxApprovalsBytes;
  options.lockWait = std::chrono::milliseconds(kLockWaitMilliseconds);
  options.mode = 0600;
  return options;
}

}  // namespace

std::string markerRef(const std::string& id) { return "refs/vesk/arrived/" + id; }

fs::path approvalsFile() { return YourVesk::root() / "arrived-approvals.json"; }

fs::path lockFile() { return YourVesk::root() / "arrived-approvals.lock"; }

// The id is checked before it becomes part of a ref name. With --verify, git succeeds just when
// the marker resolves to an object.
bool hasArrived(const SourceRepo& repo, const std::string& id) {
  if (!SharedChange::isUsableID(id)) return false;
  auto found = repo.asked({"rev-parse", "--verify", "-q", markerRef(id)}, false);
  return found && found->ok();
}

std::map<std::string, std::string> approvals() {
  // Needs no lock: the file is only ever replaced whole.
  std::map<std::string, std::string> out;
  // The map may already hold entries that stood before a bad one, so it is dropped unless the
  // whole file was read.
  if (readApprovals(GuardedFile::read(approvalsFile(), kMaxApprovalsBytes), out) != Reading::read) return {};
  return out;
}

tl::expected<void, ChangeFailure> approve(const SourceRepo& repo, const PersonalChange& change) {
  if (!SharedChange::isUsableID(change.id)) {
    return tl::unexpected(ChangeFailure("“" + change.sentence + "” has no id that an approval can name."));
  }
  // Hashed before the lock is taken, so other processes don't wait on git.
  auto hash = repo.contentHash(change.commit);
  if (!hash) return tl::unexpected(hash.error());
  const GuardedFile::Options options = approvalsOptions();
  // The lock file lies in this folder, so the folder has to be there before the lock can be
  // opened.
  if (auto made = GuardedFile::makeFolders(YourVesk::root(), 0777); !made) {
    return tl::unexpected(ChangeFailure(made.error().description()));
  }
  auto lock = GuardedFile::Lock::at(lockFile(), options.lockWait);
  if (!lock) {
    if (lock.error().system.code == EWOULDBLOCK) {
      return tl::unexpected(ChangeFailure("Couldn't record the approval: another Vesk is holding its file."));
    }
    return tl::unexpected(ChangeFailure(lock.error().description()));
  }
  // Carries a refusal out of the callback, which can only return a decision about the file.
  std::optional<ChangeFailure> refused;
  auto changed = GuardedFile::change(*lock, approvalsFile(), options, [&](const GuardedFile::Found& found) {
    refused.reset();
    std::map<std::string, std::string> all;
    const Reading reading = readApprovals(found, all);
    if (reading == Reading::newer) {
      refused = ChangeFailure("Couldn't record the approval: " + approvalsFile().string() +
                              " was written by a newer Vesk.");
      return GuardedFile::Decision::keep();
    }
    if (reading == Reading::unreadable) {
      refused = ChangeFailure(found.error.description());
      return GuardedFile::Decision::keep();
    }
    // An id has one approved hash: approving a later commit of the same change replaces the
    // earlier approval.
    all[change.id] = *hash;
    JSONValue::Object approved;
    for (const auto& [id, value] : all) approved.emplace(id, JSONValue(value));
    JSONValue document(JSONValue::Object{{"version", JSONValue(kFormatVersion)},
                                         {"approved", JSONValue(std::move(approved))}});
    auto bytes = document.encode(JSONWriteOptions{.pretty = true});
    if (!bytes) {
      refused = ChangeFailure(bytes.error().description());
      return GuardedFile::Decision::keep();
    }
    // A damaged file is kept for the person under another name, never written over.
    if (reading == Reading::unusable) return GuardedFile::Decision::replacedAfterSettingAside(*bytes + "\n");
    return GuardedFile::Decision::write(*bytes + "\n");
  });
  // Looked at first, because it says why the file was kept as it was.
  if (refused) return tl::unexpected(*refused);
  // An error marked as committed still counts as a recorded approval.
  if (!changed && !changed.error().committed) {
    const SystemError& failed = changed.error().system;
    // A failed rename that involves a ".damaged" path is the step of setting the old file aside,
    // so the message names the approvals file itself.
    if (failed.call == "rename" && failed.path.find(".damaged") != std::string::npos) {
      return tl::unexpected(ChangeFailure("Couldn't record the approval: " + approvalsFile().string() +
                                          " can't be read, and can't be moved aside."));
    }
    return tl::unexpected(ChangeFailure(changed.error().description()));
  }
  return {};
}

// The hash is taken from the commit at each call, so an approval stops counting once the change's
// content differs. A missing entry, a different hash and an approvals file that can't be used all
// end in the same refusal.
tl::expected<void, ChangeFailure> requireApproved(const SourceRepo& repo, const PersonalChange& change) {
  if (!hasArrived(repo, change.id)) return {};
  auto hash = repo.contentHash(change.commit);
  if (!hash) return tl::unexpected(hash.error());
  auto all = approvals();
  if (auto found = all.find(change.id); found != all.end() && found->second == *hash) return {};
  return tl::unexpected(ChangeFailure("“" + change.sentence +
                                      "” came from someone else, so only the person can turn it on, in Vesk, "
                                      "after reading what it does."));
}

}  // namespace vesk::ArrivedChanges
