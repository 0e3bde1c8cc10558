#include "VeskCore/copies/update_lookups.h"

#include "VeskCore/copies/carry_changes.h"

namespace vesk::UpdateTools {

tl::expected<UpdateStatus, ChangeFailure> requireUpdate(UpdateStatus::Phase phase) {
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!status || status->phase != phase) return tl::unexpected(ChangeFailure("There's no update waiting for this."));
  return *status;
}

tl::expected<std::string, ChangeFailure> oldCommit(const std::string& change, const SourceRepo& repo) {
  // Trailer values compared whole: neither a longer id, a pattern, git's grep
  // settings nor a line in a message body can pick another change.
  return personalCommitOf(change, repo);
}

}  // namespace vesk::UpdateTools
