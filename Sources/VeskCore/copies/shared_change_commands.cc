// "vesk change share" and "vesk change import".
#include <filesystem>

#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/shared_change_adding.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk::ChangeTools {
namespace {

namespace fs = std::filesystem;

// Text from someone else's file, as printed on a terminal: no control
// characters, so that no escape sequence in a name or sentence reaches it.
std::string shown(std::string_view text) { return PluginTemplate::plain(text); }

// The summary's warning about files that run when a copy is built or
// checked, as its own line; "" when the change has none.
std::string flaggedLine(const SharedChange& shared) {
  if (shared.flagged().empty()) return {};
  std::string summary = shared.summary();
  if (!summary.empty() && summary.back() == '\n') summary.pop_back();
  return shown(summary.substr(summary.rfind('\n') + 1)) + "\n";
}

}  // namespace

tl::expected<std::string, ChangeFailure> share(const std::string& id, const std::string& to) {
  const SourceRepo repo = SourceRepo::personal();
  if (!repo.exists()) return tl::unexpected(ChangeFailure("There are no changes to share yet."));
  auto change = repo.change(id);
  if (!change) return tl::unexpected(change.error());
  fs::path destination = to;
  std::error_code error;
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
  auto existing = repo.alreadyHas(*shared);
  if (!existing) return tl::unexpected(existing.error());
  if (*existing) {
    const PersonalChange& here = **existing;
    return Imported{"Already here: " + shown(here.id) + " “" + shown(here.sentence) + "”, " + (here.isOn ? "on" : "off") +
                        ".\n",
                    std::nullopt};
  }

  auto staged = repo.stage(*shared, alsoTaken);
  if (!staged) return tl::unexpected(staged.error());
  auto added = repo.add(*staged);
  if (!added) return tl::unexpected(added.error());

  const std::string& id = added->id;
  std::string text = "Added " + id + " “" + shown(added->sentence) + "”, off.";
  if (shared->from) text += " It says it's from " + shown(*shared->from) + ", which nothing checks.";
  if (staged->fits()) {
    // Turning it on is the person's to do, in the app, once they have read it.
    text += " " + PersonalChange::size(added->files, added->lines()) +
            (added->hasCheck ? ", with a check" : ", no check") +
            ". Nothing runs until it's on, and only the person can turn it on, in Vesk: vesk change show " + id +
            " for its diff.\n";
  } else {
    text += " It was made on Vesk " + (shared->madeOn ? shown(*shared->madeOn) : std::string("?")) +
            " and doesn't go on this one, so it has to be redone: vesk change revise " + id +
            " puts what fits into the source and shows their diff.\n";
  }
  text += flaggedLine(*shared);
  return Imported{std::move(text), std::move(*added)};
}

tl::expected<std::string, ChangeFailure> importShared(const std::string& path) {
  auto state = facts();
  if (!state) return tl::unexpected(state.error());
  const SourceRepo repo = SourceRepo::personal();
  // An update replays every change onto the next release: one arriving
  // meanwhile would be left behind on the old one.
  if (auto quiet = requireNoUpdateUnderway(repo); !quiet) return tl::unexpected(quiet.error());
  const fs::path archive = state->plainPath
                               ? fs::path(*state->plainPath) / "Contents" / "Resources" / YourVesk::sourceArchive
                               : fs::path();
  if (auto prepared = repo.prepare(archive, state->plainVersion.value_or(""), loadDraft().has_value()); !prepared) {
    return tl::unexpected(prepared.error());
  }
  std::set<std::string> taken;
  if (auto draft = loadDraft()) taken.insert(draft->id);
  auto imported = importInto(repo, path, taken);
  if (!imported) return tl::unexpected(imported.error());
  if (imported->added) tellTheApp();
  return imported->text;
}

}  // namespace vesk::ChangeTools
