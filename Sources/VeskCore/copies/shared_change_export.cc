// Writing a change as a shared change file, and what goes into it: the
// sender's name and the release the change was made on.
#include <sys/stat.h>

#include "VeskCore/copies/bundle_info.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/json_fields.h"
#include "VeskCore/copies/shared_change.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Header words without control characters, so that no value can add a header line.
std::string headerWord(std::string_view text) {
  std::string out;
  // The cast keeps UTF-8 text whole: where char is signed, bytes from 0x80 up are negative and
  // would fail the first test. "1.4\nX: y" comes out as "1.4X: y", still one line.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

bool isCommitText(std::string_view text) {
  // Takes shortened ids from 7 digits up as well as full SHA-1 (40) and SHA-256 (64) ones, in
  // either case.
  if (text.size() < 7 || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The person's own git settings (format.from, format.to, format.headers, ...)
// could put an e-mail address or other lines into the file: format-patch
// reads the repository's fixed settings only.
std::map<std::string, std::string> withoutPersonalSettings() {
  return {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
}

}  // namespace

SharedChange::Sender SharedChange::sender(const SourceRepo& repo) {
  // Only the name is read from the person's git settings. The e-mail address stays empty whatever
  // they hold, and a missing or blank name becomes "Someone".
  auto name = repo.asked({"config", "--global", "user.name"}, true);
  std::string text = name ? SourceGit::trimmed(name->output) : std::string();
  // Never the account's full name: the person chooses what others see.
  return Sender{text.empty() ? "Someone" : text, ""};
}

tl::expected<SharedChange::Release, ChangeFailure> SharedChange::releaseOf(const PersonalChange& change,
                                                                        const SourceRepo& repo) {
  if (auto checked = SourceRepo::checkRevision(change.commit); !checked) return tl::unexpected(checked.error());
  // The merge base is the release the change stands on, which may be older than the tip of
  // release.
  auto base = repo.askedText({"merge-base", "--end-of-options", change.commit, "release"});
  if (!base) return tl::unexpected(base.error());
  auto subject = repo.askedText({"log", "-1", "--format=%s", "--end-of-options", *base});
  if (!subject) return tl::unexpected(subject.error());
  // "Vesk 1.4" gives "1.4"; any other subject gives an empty version, which is not a failure.
  Release release{subject->starts_with("Vesk ") ? subject->substr(5) : std::string(), std::nullopt};
  auto tip = repo.askedText({"rev-parse", "release"});
  // The installed plain app can only speak for the newest release, so a change on an older one
  // gets its version without a commit. The same goes for each later step that finds nothing or
  // another version: the commit is extra, and its absence fails nothing.
  if (!tip || *tip != *base) return release;
  auto state = CopyState::load(YourVesk::stateFile());
  if (!state || !state->plainPath || state->plainVersion != release.version) return release;
  auto commit = BundleInfo::value(*state->plainPath, YourVesk::commitKey);
  if (commit && isCommitText(*commit)) release.commit = *commit;
  return release;
}

tl::expected<SharedChange, ChangeFailure> SharedChange::exportChange(const PersonalChange& change,
                                                                     const SourceRepo& repo, const fs::path& to,
                                                                     const std::optional<Sender>& givenSender,
                                                                     const std::optional<Release>& givenRelease) {
  // The commit of such a change is an empty placeholder, so the file would carry no diff.
  if (change.needsRedo) {
    return tl::unexpected(
        ChangeFailure(PluginSentence::shown("“%@” has to be redone before it can be shared.", {change.sentence})));
  }
  if (auto checked = SourceRepo::checkRevision(change.commit); !checked) return tl::unexpected(checked.error());
  const Sender sender = givenSender ? *givenSender : SharedChange::sender(repo);
  Release release;
  if (givenRelease) {
    release = *givenRelease;
  } else {
    auto found = releaseOf(change, repo);
    if (!found) return tl::unexpected(found.error());
    release = *found;
  }

  auto scratch = PluginArchive::ScratchFolder::make("veskchange-");
  if (!scratch) return tl::unexpected(ChangeFailure(scratch.error().description()));
  const fs::path folder = scratch->path();
  auto message = repo.askedText({"log", "-1", "--format=%B", "--end-of-options", change.commit});
  if (!message) return tl::unexpected(message.error());
  if (auto written = DurableFile::write(*message, folder / "message"); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  // Passed on as the author date below; commit-tree would otherwise use the present time.
  auto date = repo.askedText({"log", "-1", "--format=%aI", "--end-of-options", change.commit});
  if (!date) return tl::unexpected(date.error());

  // A commit like the change's, authored by the sender; no ref points at it.
  auto commit = repo.changedText({"commit-tree", change.commit + "^{tree}", "-p", change.commit + "^", "-F",
                           (folder / "message").string()},
                          {{"GIT_AUTHOR_NAME", sender.name},
                           {"GIT_AUTHOR_EMAIL", sender.email},
                           {"GIT_AUTHOR_DATE", *date}});
  if (!commit) return tl::unexpected(commit.error());

  // Version "1.4" with commit "abc1234" gives "X-Vesk-Release: 1.4 abc1234"; without a commit the
  // line ends after the version.
  std::string releaseHeader = "X-Vesk-Release: " + headerWord(release.version);
  if (release.commit) releaseHeader += " " + headerWord(*release.commit);
  const fs::path out = folder / "out.patch";
  // --zero-commit puts zeros in place of the id of the temporary commit, --no-signature leaves out
  // git's version, and the format setting keeps a name with accents readable in the From line.
  // --binary writes binary files out in full, so that the patch can be applied elsewhere.
  auto made = repo.changedText({"-c", "format.encodeEmailHeaders=false", "format-patch", "-1", "--no-signature",
                         "--zero-commit", "--binary", "--add-header", releaseHeader, "--output", out.string(), *commit},
                        withoutPersonalSettings());
  if (!made) return tl::unexpected(made.error());

  // The finished file has to stay below what a receiver reads; the checksum line adds 87 bytes.
  const std::string tooLarge =
      PluginSentence::shown("“%@” is too large to share: its file would be 16 MiB or more.", {change.sentence});
  auto text = readSmallFile(out, kMaxBytes);
  if (!text) {
    if (text.error().code == EFBIG) return tl::unexpected(ChangeFailure(tooLarge));
    return tl::unexpected(ChangeFailure(text.error().description()));
  }
  // git copies the lines of a text file into the patch as they are, so a single Latin-1 byte is
  // enough to end up here. What it treats as binary is written as ASCII.
  if (!utf8::isValid(*text)) {
    return tl::unexpected(ChangeFailure(
        PluginSentence::shown("“%@” can't be shared as a file: it changes text that isn't UTF-8.", {change.sentence})));
  }
  // The first empty line ends the headers. Inserting before it makes the checksum the last header:
  // "A: 1\n\nbody" is split at 4, between "A: 1" and the two line feeds.
  std::size_t headerEnd = text->find("\n\n");
  if (headerEnd == std::string::npos) return tl::unexpected(ChangeFailure("Git wrote something unexpected."));
  // The digest is worked out before insert changes the text, so it covers the file without its own
  // line. Whoever checks it has to take that line out first.
  text->insert(headerEnd, "\nX-Vesk-Digest: sha256:" + digestOf(*text));
  // Checked again because the inserted line can push a file that was just small enough over the
  // limit.
  if (text->size() >= kMaxBytes) return tl::unexpected(ChangeFailure(tooLarge));

  // The destination is touched only after every check above, so a change that can't be shared
  // leaves an existing file there alone.
  if (auto parent = makeParentFolder(to); !parent) return tl::unexpected(ChangeFailure(parent.error().description()));
  if (auto written = DurableFile::write(*text, to); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  // Parsing the very text that was written makes the answer describe the file and not the change
  // it came from.
  return parse(*text);
}

}  // namespace vesk
