// "vesk change share" and the adding half of "vesk change import".
#include <filesystem>

#include "VeskCore/copies/shared_change_adding.h"

namespace vesk::ChangeTools {
namespace {

namespace fs = std::filesystem;

// The summary's warning about files that run when a copy is built or
// checked, as its own line; "" when the change has none.
std::string flaggedLine(const SharedChange& shared) {
  if (shared.flagged().empty()) return {};
  // Relies on the warning being the summary's last line: "a\nb\n" loses its final line feed, and
  // what follows the remaining one is "b". In a summary of one line rfind finds nothing, and npos
  // + 1 is 0, so the whole line is taken.
  std::string summary = shared.summary();
  if (!summary.empty() && summary.back() == '\n') summary.pop_back();
  return summary.substr(summary.rfind('\n') + 1) + "\n";
}

}  // namespace

tl::expected<std::string, ChangeFailure> share(const std::string& id, const std::string& to) {
  const SourceRepo repo = SourceRepo::personal();
  if (!repo.exists()) return tl::unexpected(ChangeFailure("There are no changes to share yet."));
  auto change = repo.change(id);
  if (!change) return tl::unexpected(change.error());
  fs::path destination = to;
  std::error_code error;
  // A path that doesn't exist counts as a file name, not as a folder to be made. The error code
  // only keeps is_directory from throwing.
  if (fs::is_directory(destination, error)) destination /= SharedChange::fileName(*change);
  auto shared = SharedChange::exportChange(*change, repo, destination);
  if (!shared) return tl::unexpected(shared.error());
  return "Wrote " + destination.string() + ": “" + shared->sentence + "”, " + shared->size() +
         (shared->hasCheck() ? ", with its check" : ", no check") + ", made on Vesk " +
         (shared->madeOn ? *shared->madeOn : "?") + ". It holds this change and nothing else.\n";
}

tl::expected<Imported, ChangeFailure> importInto(const SourceRepo& repo, const fs::path& file,
                                                 const std::set<std::string>& alsoTaken) {
  auto shared = SharedChange::read(file);
  if (!shared) return tl::unexpected(shared.error());
  // Has to come before stage(), which would give a duplicate a new id and try it like any other
  // change.
  auto existing = repo.alreadyHas(*shared);
  if (!existing) return tl::unexpected(existing.error());
  // The outer value says that the comparison worked, the inner one whether it found a change.
  // Leaving `added` empty tells the caller that the repository is as it was.
  if (*existing) {
    const PersonalChange& here = **existing;
    return Imported{"Already here: " + here.id + " “" + here.sentence + "”, " + (here.isOn ? "on" : "off") + ".\n",
                    std::nullopt};
  }

  auto staged = repo.stage(*shared, alsoTaken);
  if (!staged) return tl::unexpected(staged.error());
  auto added = repo.add(*staged);
  if (!added) return tl::unexpected(added.error());

  // This refers into `*added`, so the text has to be finished before `*added` is moved into the
  // answer.
  const std::string& id = added->id;
  std::string text = "Added " + id + " “" + added->sentence + "”, off.";
  if (shared->from) text += " It says it's from " + *shared->from + ", which nothing checks.";
  if (staged->fits()) {
    // Turning it on is the person's to do, in the app, once they have read it.
    text += " " + PersonalChange::size(added->files, added->lines()) +
            (added->hasCheck ? ", with a check" : ", no check") +
            ". Nothing runs until it's on, and only the person can turn it on, in Vesk: vesk change show " + id +
            " for its diff.\n";
  } else {
    text += " It was made on Vesk " + (shared->madeOn ? *shared->madeOn : std::string("?")) +
            " and doesn't go on this one, so it has to be redone: vesk change revise " + id +
            " puts what fits into the source and shows their diff.\n";
  }
  // Read from the file and not from the added change, so the warning also appears for a
  // placeholder, whose commit holds no files of the change.
  text += flaggedLine(*shared);
  return Imported{std::move(text), std::move(*added)};
}

}  // namespace vesk::ChangeTools
