#include "VeskCore/copies/arrived_changes.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/shared_change.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_damaged_files.h"

namespace vesk::ArrivedChanges {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFormatVersion = 1;

// The exclusive lock on the lock file, for as long as it lives.
class Held {
 public:
  Held() {
    std::error_code error;
    fs::create_directories(YourVesk::root(), error);
    fd_ = UniqueFd(::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMilliseconds);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    held_ = true;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

bool isContentHash(const std::string& text) {
  if (text.size() != 7 + 64 || !text.starts_with("sha256:")) return false;
  for (char c : std::string_view(text).substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

enum class Reading { missing, read, newer, unusable };

// Called with the lock held (or after waiting for it in vain).
Reading readApprovals(std::map<std::string, std::string>& out) {
  auto bytes = readSmallFile(approvalsFile(), kMaxApprovalsBytes);
  if (!bytes) return bytes.error().code == ENOENT ? Reading::missing : Reading::unusable;
  auto value = JSONValue::decode(*bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return Reading::unusable;
  const JSONValue* version = (*value)["version"];
  const JSONValue* approved = (*value)["approved"];
  if (!version || !version->intValue() || *version->intValue() < 1) return Reading::unusable;
  // A newer format is left to the build that wrote it.
  if (*version->intValue() > kFormatVersion) return Reading::newer;
  if (!approved || approved->kind() != JSONValue::Kind::object) return Reading::unusable;
  for (const auto& [id, hash] : approved->objectValue()) {
    const std::string* text = hash.stringValue();
    if (!text || !SharedChange::isUsableID(id) || !isContentHash(*text)) return Reading::unusable;
    out.emplace(id, *text);
  }
  return Reading::read;
}

}  // namespace

std::string markerRef(const std::string& id) { return "refs/vesk/arrived/" + id; }

fs::path approvalsFile() { return YourVesk::root() / "arrived-approvals.json"; }

fs::path lockFile() { return YourVesk::root() / "arrived-approvals.lock"; }

bool hasArrived(const SourceRepo& repo, const std::string& id) {
  if (!SharedChange::isUsableID(id)) return false;
  auto found = repo.git({"rev-parse", "--verify", "-q", markerRef(id)}, false);
  return found && found->ok();
}

std::map<std::string, std::string> approvals() {
  Held held;
  std::map<std::string, std::string> out;
  if (readApprovals(out) != Reading::read) return {};
  return out;
}

tl::expected<void, ChangeFailure> approve(const SourceRepo& repo, const PersonalChange& change) {
  if (!SharedChange::isUsableID(change.id)) {
    return tl::unexpected(ChangeFailure("“" + change.sentence + "” has no id that an approval can name."));
  }
  auto hash = repo.contentHash(change.commit);
  if (!hash) return tl::unexpected(hash.error());
  Held held;
  if (!held.held()) {
    return tl::unexpected(ChangeFailure("Couldn't record the approval: another Vesk is holding its file."));
  }
  std::map<std::string, std::string> all;
  const Reading reading = readApprovals(all);
  if (reading == Reading::newer) {
    return tl::unexpected(ChangeFailure("Couldn't record the approval: " + approvalsFile().string() +
                                        " was written by a newer Vesk."));
  }
  if (reading == Reading::unusable) {
    // Kept for the person under another name, never written over.
    if (!PluginDamagedFiles::moveAside(approvalsFile())) {
      return tl::unexpected(ChangeFailure("Couldn't record the approval: " + approvalsFile().string() +
                                          " can't be read, and can't be moved aside."));
    }
    all.clear();
  }
  all[change.id] = *hash;
  JSONValue::Object approved;
  for (const auto& [id, value] : all) approved.emplace(id, JSONValue(value));
  JSONValue document(JSONValue::Object{{"version", JSONValue(kFormatVersion)},
                                       {"approved", JSONValue(std::move(approved))}});
  auto bytes = document.encode(JSONWriteOptions{.pretty = true});
  if (!bytes) return tl::unexpected(ChangeFailure(bytes.error().description()));
  if (auto written = DurableFile::write(*bytes + "\n", approvalsFile(), 0600); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  return {};
}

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
