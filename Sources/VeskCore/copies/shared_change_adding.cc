// Comparing, trying and adding a shared change.
#include "VeskCore/copies/shared_change_adding.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_template.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Takes a parsed shared change from its text to refs in the source repository. Duplicates are
// looked for by content, not by id. Staging applies the patch in a detached worktree, rewrites the
// message for the receiving side and hands over a commit that no ref holds yet; adding then gives
// refs to that commit, or to an empty placeholder when the patch didn't apply. What was staged has
// to be added through the same repository, whose object store holds the commit. The blob id of the
// file's exact bytes links the runs: adding stores it as the arrival mark, and a later comparison
// looks for it.
ChangeFailure fileFailure(const SystemError& error) { return ChangeFailure(error.description()); }

std::string lowercase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // bytes above 0x7F give where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// "c" and 7 hexadecimal digits, the form of every change id made here.
std::string newChangeID() {
  std::string hex;
  // The dashes go first, so a UUID starting "3F2A91BC-7D" gives "c3f2a91b". Seven digits can
  // repeat, so the caller has to check the id against those in use.
  for (char c : lowercase(newUUID())) {
    if (c != '-') hex += c;
  }
  return "c" + hex.substr(0, 7);
}

// The first word of git's answer, or "".
std::string firstWord(std::string_view output) {
  // git patch-id prints the patch id, a blank and a commit id, and only the first is wanted: "ab12
  // 0000\n" gives "ab12".
  for (std::string_view word : SourceGit::pieces(output, ' ')) {
    for (std::string_view piece : SourceGit::pieces(word, '\n')) {
      std::string trimmed = SourceGit::trimmed(piece);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return {};
}

tl::expected<void, ChangeFailure> writeAll(int fd, std::string_view bytes, const fs::path& path) {
  // write may take fewer bytes than it was given: when 6 of 10 go out, the next round starts at
  // the seventh. A call interrupted by a signal is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(fileFailure(lastSystemError("write", path.string())));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The blob id git gives the text's exact bytes; stored when `store` is set.
tl::expected<std::string, ChangeFailure> blobOf(const SourceRepo& repo, std::string_view text, bool store) {
  auto file = PrivateTempFile::create("veskchange-", ".patch");
  if (!file) return tl::unexpected(fileFailure(file.error()));
  if (auto written = writeAll(file->fd(), text, file->path()); !written) return tl::unexpected(written.error());
  // Without --no-filters, git could convert line endings first and the id would no longer stand
  // for the exact bytes. The id is the same with and without -w, so a comparison needs to store
  // nothing.
  std::vector<std::string> arguments{"hash-object", "--no-filters"};
  if (store) arguments.push_back("-w");
  arguments.push_back(file->path().string());
  return store ? repo.changedText(arguments) : repo.askedText(arguments);
}

// Whether the message line is the trailer `key` (git matches keys whatever their case).
bool isTrailer(std::string_view line, std::string_view key) {
  // Only the part before the first colon counts, without blanks around it: "vesk-change : x" is
  // the trailer "Vesk-Change", "Vesk-Changes: x" is not.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return lowercase(std::string(SourceGit::blanksTrimmed(line.substr(0, colon)))) == lowercase(std::string(key));
}

// The changes by exact id first, as the named lookup would find them.
tl::expected<PersonalChange, ChangeFailure> changeWithID(const SourceRepo& repo, const std::string& id) {
  auto all = repo.changes();
  if (!all) return tl::unexpected(all.error());
  for (auto& one : *all) {
    if (one.id == id) return std::move(one);
  }
  return repo.change(id);
}

// The scratch worktree, its patch and message files, and git's record of
// the worktree: all gone when this is.
class SharingWorktree {
 public:
  SharingWorktree(const SourceRepo& repo, fs::path path) : repo_(repo), path_(std::move(path)) {}
  // The order matters: git removes its worktree first, remove_all then takes a folder that git
  // never registered or couldn't remove, and the last prune drops a record whose folder is gone.
  // Failures are ignored, since a destructor has no way to answer them.
  ~SharingWorktree() {
    (void)repo_.changed({"worktree", "remove", "--force", path_.string()}, false);
    std::error_code error;
    fs::remove_all(path_, error);
    fs::remove(patch(), error);
    fs::remove(message(), error);
    (void)repo_.changed({"worktree", "prune"}, false);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  SharingWorktree(const SharingWorktree&) = delete;
  SharingWorktree& operator=(const SharingWorktree&) = delete;

  const fs::path& path() const { return path_; }
  // The patch and the message lie beside the worktree, not in it, so git doesn't see them as
  // untracked files there.
  fs::path patch() const { return fs::path(path_.string() + ".patch"); }
  fs::path message() const { return fs::path(path_.string() + ".message"); }

 private:
  // Only a reference is held, so the repository has to outlive this object.
  const SourceRepo& repo_;
  fs::path path_;
};

// A new empty folder "sharing-<8>" beside the source folder, made here so
// that no two operations can share one.
tl::expected<fs::path, ChangeFailure> newSharingFolder(const SourceRepo& repo) {
  const fs::path beside = repo.folder().parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = beside / ("sharing-" + newUUID().substr(0, 8));
    // mkdir both tests and takes the name in one step. A name already in use leads to another try,
    // any other error ends the search at once. git worktree add accepts the folder because it is
    // still empty.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return tl::unexpected(fileFailure(lastSystemError("mkdir", path.string())));
  }
  return tl::unexpected(ChangeFailure("Couldn't find a free name for a scratch folder beside " +
                                      repo.folder().string() + "."));
}

}  // namespace

tl::expected<std::string, ChangeFailure> SourceRepo::patchIDOfText(std::string_view patchText) const {
  auto file = PrivateTempFile::create("veskchange-", ".patch");
  if (!file) return tl::unexpected(fileFailure(file.error()));
  if (auto written = writeAll(file->fd(), patchText, file->path()); !written) return tl::unexpected(written.error());
  Tool::Options options;
  options.directory = folder_.string();
  // The shell is needed for the redirection, hence the quoted path. A patch id leaves out line
  // numbers and whitespace, so a change keeps it when the lines around it only move.
  auto ran = Tool::shell("/usr/bin/git patch-id --stable < " + ShellQuote::quote(file->path().string()), options);
  return firstWord(ran.output);
}

tl::expected<std::string, ChangeFailure> SourceRepo::patchIDOfCommit(const std::string& commit) const {
  // The commit goes into a shell line unquoted, so anything but hexadecimal digits is turned away
  // here. The answer is then "", as for a commit without a diff, and not a failure.
  const bool hex = !commit.empty() && std::all_of(commit.begin(), commit.end(), [](unsigned char c) {
    return std::isxdigit(c) != 0;
  });
  if (!hex) return std::string();
  Tool::Options options;
  options.directory = folder_.string();
  // The empty format leaves the message out, so only the diff is counted. --binary is also what
  // exportChange passes, so changes to binary files are compared in the same form.
  auto ran = Tool::shell("/usr/bin/git show --format= --binary " + commit + " | /usr/bin/git patch-id --stable", options);
  return firstWord(ran.output);
}

tl::expected<std::optional<PersonalChange>, ChangeFailure> SourceRepo::alreadyHas(const SharedChange& shared) const {
  auto filePatch = patchIDOfText(shared.text);
  if (!filePatch) return tl::unexpected(filePatch.error());
  auto all = changes();
  if (!all) return tl::unexpected(all.error());

  // The files that changes arrived from, by id: a file whose check script was
  // renamed on arrival no longer has its patch id, but is still the same file.
  auto arrived = askedText({"for-each-ref", "--format=%(refname:lstrip=3) %(objectname)", "refs/vesk/arrived/"});
  if (!arrived) return tl::unexpected(arrived.error());
  // Each line is an id, a blank and a blob id; lstrip=3 has cut "refs/vesk/arrived/" from the ref
  // name.
  std::map<std::string, std::string> arrivedFrom;
  for (std::string_view line : SourceGit::pieces(*arrived, '\n')) {
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) arrivedFrom.emplace(line.substr(0, blank), line.substr(blank + 1));
  }
  std::string fileBlob;
  // The file is hashed only when there is an arrival to compare it with. With an empty map the
  // blob id is never looked at.
  if (!arrivedFrom.empty()) {
    auto blob = blobOf(*this, shared.text, false);
    if (!blob) return tl::unexpected(blob.error());
    fileBlob = *blob;
  }

  for (const auto& change : *all) {
    if (auto from = arrivedFrom.find(change.id); from != arrivedFrom.end() && from->second == fileBlob) return change;
    // The commit of such a change is an empty placeholder, so its patch id says nothing and the
    // kept text is compared instead. A kept text that can't be read or parsed is passed over, not
    // reported.
    if (change.needsRedo) {
      auto kept = sharedText(change);
      if (!kept) continue;
      auto parsed = SharedChange::parse(*kept);
      if (parsed && parsed->digest == shared.digest) return change;
      continue;
    }
    auto patch = patchIDOfCommit(change.commit);
    // An empty patch id means that git found no diff. Without this test, a file without a diff
    // would match a change without one.
    if (patch && !patch->empty() && *patch == *filePatch) return change;
  }
  return std::optional<PersonalChange>();
}

std::string SourceRepo::arrivedMessage(const std::string& message, const std::string& id) {
  std::vector<std::string> lines;
  bool named = false;
  bool dropping = false;  // a dropped trailer's folded continuation lines go with it
  const std::string trimmed = SourceGit::trimmed(message);
  for (std::string_view line : SourceGit::pieces(trimmed, '\n')) {
    // After "Vesk-Redo: 1.4", an indented next line is dropped too; the first line that isn't
    // indented ends the dropping.
    if (dropping && (line.starts_with(' ') || line.starts_with('\t'))) continue;
    dropping = false;
    // Repair and redo marks are the receiver's own to make.
    if (line.starts_with("Vesk-Repair") || isTrailer(line, "Vesk-Repaired") ||
        isTrailer(line, "Vesk-Repair-Touched") || isTrailer(line, "Vesk-Redo")) {
      dropping = true;
      continue;
    }
    if (line.starts_with("Vesk-Change: ") || isTrailer(line, "Vesk-Change")) {
      // One id only: a second would be read into the first.
      dropping = true;
      if (!named) lines.push_back("Vesk-Change: " + id);
      named = true;
      continue;
    }
    // The message is someone else's: what it says is kept, what would steer a terminal is not.
    lines.push_back(PluginTemplate::plain(line));
  }
  // "Bigger tabs" becomes "Bigger tabs", an empty line and "Vesk-Change: c3f2a91b". Without the
  // empty line, git would read the trailer as part of the subject.
  if (!named) {
    if (lines.size() == 1) lines.emplace_back();
    lines.push_back("Vesk-Change: " + id);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

tl::expected<StagedShare, ChangeFailure> SourceRepo::stage(const SharedChange& shared,
                                                          const std::set<std::string>& alsoTaken) const {
  auto all = changes();
  if (!all) return tl::unexpected(all.error());
  std::set<std::string> taken = alsoTaken;
  for (const auto& change : *all) taken.insert(change.id);
  std::string id = shared.id;
  if (!SharedChange::isUsableID(id) || taken.contains(id)) {
    // A new id is drawn until it is free, because ids made here can repeat one already in `taken`.
    do {
      id = newChangeID();
    } while (taken.contains(id));
  }

  auto folder = newSharingFolder(*this);
  if (!folder) return tl::unexpected(folder.error());
  // From here on, every return removes the scratch folder and its two files through the
  // destructor, failures included.
  SharingWorktree worktree(*this, *folder);
  if (auto written = DurableFile::write(shared.text, worktree.patch(), 0600); !written) {
    return tl::unexpected(fileFailure(written.error()));
  }
  // Detached, so that git am moves only the worktree's own HEAD and the release branch stays where
  // it is.
  if (auto added = changedText({"worktree", "add", "-q", "--detach", worktree.path().string(), "release"}); !added) {
    return tl::unexpected(added.error());
  }

  // The worktree shares the repository's object store, so a commit made in it can still be read
  // once the folder is gone.
  const SourceRepo tried(worktree.path());
  if (auto applied = tried.changedText({"am", "-q", "--3way", "--ignore-date", worktree.patch().string()}); !applied) {
    (void)tried.changed({"am", "--abort"}, false);
    // A patch that doesn't apply is a result, not a failure: the answer has an id but no commit,
    // and add() makes the placeholder from it.
    return StagedShare{shared, id};
  }
  // Its files become the person's working files, as a release's do: no
  // link in them may lead out of the source.
  if (auto outside = PluginArchive::firstLinkLeadingOutside(worktree.path())) {
    return tl::unexpected(ChangeFailure("It adds a link that leads out of the source (" + *outside +
                                        "), so it can't be added."));
  }
  auto message = tried.askedText({"log", "-1", "--format=%B", "HEAD"});
  if (!message) return tl::unexpected(message.error());
  const std::string wanted = arrivedMessage(*message, id);

  if (id != shared.id && SharedChange::isUsableID(shared.id)) {
    std::error_code error;
    const std::string check = "checks/" + shared.id + ".sh";
    // symlink_status looks at the name itself, so a link whose target is missing is moved as well.
    if (fs::symlink_status(worktree.path() / check, error).type() != fs::file_type::not_found) {
      if (auto moved = tried.changedText({"mv", "--", check, "checks/" + id + ".sh"}); !moved) {
        return tl::unexpected(moved.error());
      }
    }
  }
  // `wanted` ends with a line feed, so one is added to git's message for the comparison. A moved
  // check script leaves the worktree unclean and has to go into the same commit, even when the
  // message is already right.
  if (wanted != *message + "\n" || !tried.isClean()) {
    if (auto written = DurableFile::write(wanted, worktree.message(), 0600); !written) {
      return tl::unexpected(fileFailure(written.error()));
    }
    auto amended = tried.changedText({"commit", "-q", "--amend", "--allow-empty", "-F", worktree.message().string()});
    std::error_code error;
    fs::remove(worktree.message(), error);
    if (!amended) return tl::unexpected(amended.error());
  }

  // Asked only now, because amending replaces the commit and gives it another id.
  auto commit = tried.askedText({"rev-parse", "HEAD"});
  if (!commit) return tl::unexpected(commit.error());
  auto preview = change(*commit, false, {});
  if (!preview) return tl::unexpected(preview.error());
  return StagedShare{shared, id, *commit, std::move(*preview)};
}

tl::expected<PersonalChange, ChangeFailure> SourceRepo::add(const StagedShare& staged) const {
  // The id becomes part of ref names below, and StagedShare is a plain struct that can be filled
  // without stage().
  if (!SharedChange::isUsableID(staged.id)) {
    return tl::unexpected(ChangeFailure("“" + staged.id + "” can't be a change's id."));
  }
  const std::string id = staged.id;
  std::string commit;
  // Stored this time, since the refs below can only point at a blob that exists.
  auto file = blobOf(*this, staged.shared.text, true);
  if (!file) return tl::unexpected(file.error());

  if (staged.commit) {
    if (auto checked = checkRevision(*staged.commit); !checked) return tl::unexpected(checked.error());
    commit = *staged.commit;
  } else {
    auto scratch = PluginArchive::ScratchFolder::make("veskchange-");
    if (!scratch) return tl::unexpected(fileFailure(scratch.error()));
    const std::string madeOn =
        staged.shared.madeOn && !staged.shared.madeOn->empty() ? *staged.shared.madeOn : "another version";
    const std::string message =
        commitMessage(staged.shared.sentence, id, staged.shared.surface) + "Vesk-Redo: " + madeOn + "\n";
    const fs::path messageFile = scratch->path() / "message";
    if (auto written = DurableFile::write(message, messageFile); !written) {
      return tl::unexpected(fileFailure(written.error()));
    }
    // The placeholder has release's own tree and release as its parent, so its diff is empty and
    // the message alone carries the sentence and the redo mark.
    auto placeholder = changedText({"commit-tree", "release^{tree}", "-p", "release", "-F", messageFile.string()},
                            {{"GIT_AUTHOR_NAME", staged.shared.from.value_or("Your Vesk")},
                             {"GIT_AUTHOR_EMAIL", staged.shared.fromEmail}});
    if (!placeholder) return tl::unexpected(placeholder.error());
    commit = *placeholder;
    if (auto kept = changedText({"update-ref", "refs/vesk/shared/" + id, *file}); !kept) return tl::unexpected(kept.error());
  }

  // Marked before it exists, so that it is never there unmarked; neither
  // ref replaces one of another change.
  if (auto marked = changedText({"update-ref", ArrivedChanges::markerRef(id), *file, ""}); !marked) {
    return tl::unexpected(marked.error());
  }
  // When this ref can't be made, the marker just set is taken back. Its expected value is passed
  // along, so a marker that has changed in between stays.
  if (auto off = changedText({"update-ref", "refs/vesk/off/" + id, commit, ""}); !off) {
    (void)changed({"update-ref", "-d", ArrivedChanges::markerRef(id), *file}, false);
    return tl::unexpected(off.error());
  }
  return changeWithID(*this, id);
}

}  // namespace vesk
