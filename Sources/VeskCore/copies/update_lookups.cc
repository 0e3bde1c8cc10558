#include "VeskCore/copies/update_lookups.h"

namespace vesk::UpdateTools {
namespace {

// The id as a basic regular expression matching only itself.
std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '.' || c == '[' || c == ']' || c == '\\' || c == '*' || c == '^' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

tl::expected<UpdateStatus, ChangeFailure> requireUpdate(UpdateStatus::Phase phase) {
  auto status = UpdateStatus::load(UpdateStatus::file());
  if (!status || status->phase != phase) return tl::unexpected(ChangeFailure("There's no update waiting for this."));
  return *status;
}

tl::expected<std::string, ChangeFailure> oldCommit(const std::string& change, const SourceRepo& repo) {
  // The whole trailer line, so "c1" finds neither "c12" nor any id a pattern would match.
  auto commit =
      repo.text({"log", "--format=%H", "--grep", "^Vesk-Change: " + literally(change) + "$", "-1", "personal"});
  if (!commit) return tl::unexpected(commit.error());
  if (commit->empty()) return tl::unexpected(ChangeFailure("Can't find " + change + "."));
  return *commit;
}

}  // namespace vesk::UpdateTools
