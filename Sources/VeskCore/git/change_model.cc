/*
 * Gives each change status its raw word, badge letter and title, and reads the raw word back. The
 * translated title is looked up from the English one, so changing a word in title also changes
 * what is looked up.
 */
#include "VeskCore/git/change_model.h"

#include "VeskCore/core/l10n.h"

namespace vesk {

std::string_view rawValue(ChangeStatus status) {
  switch (status) {
    case ChangeStatus::modified:
      return "modified";
    case ChangeStatus::added:
      return "added";
    case ChangeStatus::deleted:
      return "deleted";
    case ChangeStatus::renamed:
      return "renamed";
    case ChangeStatus::untracked:
      return "untracked";
    case ChangeStatus::conflicted:
      return "conflicted";
  }
  // The switch has no default, so a compiler can warn when a new status lacks a case; this line
  // serves only values outside the enumeration.
  return "modified";
}

std::optional<ChangeStatus> changeStatus(std::string_view raw) {
  // Searching through rawValue keeps both directions in step, but a new status must be added to
  // this list too. Case counts: "Added" gives nothing.
  for (ChangeStatus status : {ChangeStatus::modified, ChangeStatus::added, ChangeStatus::deleted, ChangeStatus::renamed,
                              ChangeStatus::untracked, ChangeStatus::conflicted}) {
    if (raw == rawValue(status)) return status;
  }
  return std::nullopt;
}

std::string_view letter(ChangeStatus status) {
  switch (status) {
    case ChangeStatus::modified:
      return "M";
    case ChangeStatus::added:
      return "A";
    case ChangeStatus::deleted:
      return "D";
    case ChangeStatus::renamed:
      return "R";
    case ChangeStatus::untracked:
      return "U";
    case ChangeStatus::conflicted:
      return "!";
  }
  return "M";
}

std::string_view title(ChangeStatus status) {
  switch (status) {
    case ChangeStatus::modified:
      return "Modified";
    case ChangeStatus::added:
      return "Added";
    case ChangeStatus::deleted:
      return "Deleted";
    case ChangeStatus::renamed:
      return "Renamed";
    case ChangeStatus::untracked:
      return "Untracked";
    case ChangeStatus::conflicted:
      return "Conflicted";
  }
  return "Modified";
}

std::string displayTitle(ChangeStatus status) { return L10n::display(title(status)); }

}  // namespace vesk
