// Readying a personal copy: after the change being made is committed, or
// after a change was turned off or on.
#include <chrono>

#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/your_vesk.h"

namespace vesk::ChangeTools {
namespace {

// Git runs whose result nobody needs: undoing and tidying after the fact.
void gitQuietly(const SourceRepo& repo, const std::vector<std::string>& arguments) {
  (void)SourceGit::changed(arguments, repo.folder().string());
}

}  // namespace

// Commits first and builds from the commit, because the note for the copy needs the change's hash
// and size. The draft is removed only after the copy is made, so a failure on the way leaves it in
// place and the command can be run again.
tl::expected<std::string, ChangeFailure> ready(const SourceRepo& repo, const Context& context) {
  auto draft = loadDraft();
  if (!draft) return tl::unexpected(ChangeFailure("Nothing is being made. Start with vesk change start \"…\"."));
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return tl::unexpected(quiet.error());
  // The change is committed on "personal": a source checked out elsewhere by
  // hand goes back on it with the edits, what only a detached HEAD holds kept first.
  std::string kept;
  // On a detached HEAD symbolic-ref exits with an error, so that case and another branch both lead
  // to the checkout below.
  auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
  if (!head || !head->ok() || SourceGit::trimmed(head->output) != "refs/heads/personal") {
    auto keeping = KeptWork::keep(repo, "vesk change ready put the source back on personal");
    if (!keeping) return tl::unexpected(keeping.error());
    if (*keeping) kept = KeptWork::sentence(repo, **keeping) + "\n";
    if (auto back = repo.changedText({"checkout", "-q", "personal", "--"}); !back) {
      return tl::unexpected(ChangeFailure(kept + back.error().description()));
    }
  }
  // Read before the commit, as the place to go back to if the build fails. After an amend the
  // parent of the new commit would be one too far back.
  auto tip = repo.askedText({"rev-parse", "personal"});
  if (!tip) return tl::unexpected(tip.error());
  // A reopened change may be readied with no new edits, since it already has a commit; a new one
  // with a clean tree has nothing to commit.
  if (repo.isClean() && !draft->replacing) return tl::unexpected(ChangeFailure("Nothing has been edited yet."));

  auto checked = runCheck(draft->id, repo, context.echo);
  if (!checked) return tl::unexpected(checked.error());
  // The result has three states: passed, failed, and empty when there is no check. Only a failed
  // one stops here; testing for "not true" would also refuse a change without a check.
  if (*checked == std::optional<bool>(false)) {
    return tl::unexpected(ChangeFailure("Check failed, so this isn't ready. Fix it, or fix checks/" + draft->id +
                                        ".sh if the check is wrong."));
  }

  if (auto added = repo.changed({"add", "-A"}, true); !added) return tl::unexpected(added.error());
  // Without --allow-empty git refuses an amend that leaves the commit with no difference from its
  // parent, as when a reopened change's edits cancel it out.
  std::vector<std::string> commit{"commit", "-q", "--allow-empty"};
  if (draft->replacing) commit.push_back("--amend");
  commit.push_back("-m");
  commit.push_back(SourceRepo::commitMessage(draft->sentence, draft->id, draft->surface));
  if (auto committed = repo.changed(commit, true); !committed) return tl::unexpected(committed.error());
  StopPoints::reached("change committed");

  // Gathered in one lambda so that a failure in either step after the commit meets the same undo
  // below.
  auto built = [&]() -> tl::expected<void, ChangeFailure> {
    auto change = repo.change(draft->id);
    if (!change) return tl::unexpected(change.error());
    ReadyCopy note;
    note.kind = ReadyCopy::Kind::change;
    note.sentence = draft->sentence;
    note.change = draft->id;
    note.item = draft->item ? draft->item : context.item;
    note.size = change->size();
    note.checkPassed = *checked;
    note.builtAt = std::chrono::system_clock::now();
    note.commit = change->commit;
    return makeCopy(repo, note, context.echo);
  }();
  if (!built) {
    // Personal goes back to its earlier tip with the edits uncommitted again, and the draft stays.
    if (auto back = repo.resetBranch("personal", *tip, SourceRepo::Reset::mixed); !back) {
      // Told in place of the build's failure, because personal may then still hold the commit.
      return tl::unexpected(back.error());
    }
    return tl::unexpected(built.error());
  }

  // Done only once the copy is made, so a failed build leaves this ref as it was.
  gitQuietly(repo, {"update-ref", "-d", "refs/vesk/off/" + draft->id});
  repo.finishRedo(draft->id);
  removeDraft();
  tellTheApp();
  std::string text =
      kept + "Ready. There's a card on your tab for the person to press Try It. You can't switch to it yourself.\n";
  // Empty is the only state left here, as a failed check has already returned.
  if (!*checked) {
    text += "It has no check, so at updates it'll be marked as needing a look. Write checks/" + draft->id +
            ".sh and run this again after vesk change revise.\n";
  }
  return text;
}

// Makes no commit: it builds personal as the caller left it, and on failure returns the error
// without moving the branch back.
tl::expected<std::string, ChangeFailure> buildToggled(const SourceRepo& repo, const std::string& sentence,
                                                      const PersonalChange& change, const Context& context) {
  auto all = repo.changes();
  if (!all) return tl::unexpected(all.error());
  long long on = 0;
  for (const auto& one : *all) on += one.isOn ? 1 : 0;
  auto tip = repo.askedText({"rev-parse", "personal"});
  if (!tip) return tl::unexpected(tip.error());

  ReadyCopy note;
  note.kind = ReadyCopy::Kind::toggled;
  note.sentence = sentence;
  note.change = change.id;
  note.item = context.item;
  // With one change on this reads "1 change on"; with none or three, "0 changes on" or "3 changes
  // on".
  note.size = std::to_string(on) + (on == 1 ? " change on" : " changes on");
  note.builtAt = std::chrono::system_clock::now();
  // The tip of the whole branch, where a readied change records its own commit.
  note.commit = *tip;
  if (auto built = makeCopy(repo, note, context.echo); !built) return tl::unexpected(built.error());
  tellTheApp();
  return std::string("Ready to try.\n");
}

}  // namespace vesk::ChangeTools
