// A personal change handed to another person as one ".veskchange" file: a
// git mail-format patch of exactly one commit, written by git, with a release
// header ("X-Vesk-Release: <version> [<commit>]") and a checksum header
// ("X-Vesk-Digest: sha256:<hex>", the last header line) over the rest of the
// file. The checksum shows that a file arrived whole; it says nothing of who
// made it. Reading never touches the person's repository: the text is taken
// apart by git in a scratch folder. docs/formats/shared-changes.md.
// Blocks the calling thread while git runs; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk {

struct SharedChange {
  struct File {
    std::string path;  // as git prints it
    std::int64_t added = 0;
    std::int64_t removed = 0;  // 0 where git prints "-" (a file without lines)
    bool operator==(const File&) const = default;
  };

  // Why a file of the change deserves a look before the change is turned on:
  // it runs when a copy is built or checked, before anyone tries the copy.
  enum class Runs { buildScript, check, toolSetUp };
  struct Flagged {
    std::string path;
    Runs runs = Runs::buildScript;
    bool operator==(const Flagged&) const = default;
  };

  struct Sender {
    std::string name;
    std::string email;
    bool operator==(const Sender&) const = default;
  };
  struct Release {
    std::string version;
    std::optional<std::string> commit;
    bool operator==(const Release&) const = default;
  };

  std::string text;  // the whole file as read, checksum header included
  std::string sentence;  // the mail's subject
  std::string id;        // the last "Vesk-Change" trailer; empty when none
  std::optional<std::string> surface = std::nullopt;
  std::optional<std::string> from = std::nullopt;  // the author, unless empty or "Your Vesk"; nothing checks it
  std::string fromEmail;
  std::optional<std::string> madeOn = std::nullopt;        // the release header's version
  std::optional<std::string> madeOnCommit = std::nullopt;  // and that release's source commit
  std::vector<File> files;
  std::string digest;  // the checksum: lower-case hexadecimal SHA-256

  bool operator==(const SharedChange&) const = default;

  static constexpr const char* fileExtension = "veskchange";
  // Files of this size or more are refused, when read and when exported.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  std::int64_t added() const;
  std::int64_t removed() const;
  // It carries its own check, checks/<id>.sh.
  bool hasCheck() const;
  // "3 files, 12 lines".
  std::string size() const;

  // The files that run when a copy is built or checked: build scripts (files
  // at the top of the source tree, such as its build script and package
  // manifest, and anything under scripts/), checks (under checks/) and tool
  // set-up (a hidden file or folder at the top: agent, editor and git
  // settings). In the order of `files`.
  std::vector<Flagged> flagged() const;

  // What the file holds in a few lines, for the person to read before adding
  // it: the sentence and size, who it says it is from, the release it was
  // made on, the checksum, and a warning naming every flagged file.
  std::string summary() const;

  // Writes the change as a file at `to` (replacing one there) and reads it
  // back as a receiver would. The sender defaults to sender(), the release to
  // releaseOf(). Fails for a change that has to be redone, a file that would
  // reach kMaxBytes, git's failures, and the file system's errors.
  static tl::expected<SharedChange, ChangeFailure> exportChange(const PersonalChange& change, const SourceRepo& repo,
                                                                const std::filesystem::path& to,
                                                                const std::optional<Sender>& sender = std::nullopt,
                                                                const std::optional<Release>& release = std::nullopt);

  // Reads and verifies a file: "There's nothing at <path>." when it can't be
  // read, then as parse().
  static tl::expected<SharedChange, ChangeFailure> read(const std::filesystem::path& file);

  // Verifies a file's text: "That isn't a shared change." for anything that
  // isn't one patch of this form (kMaxBytes or more included) or whose patch
  // names a file outside the source folder or inside git's own (an absolute
  // path, a ".." part, a ".git" part, renames and copies included), "It
  // changed after it was shared, so it can't be added." when the checksum
  // differs. Every name and sentence read from it (subject, trailers, sender,
  // release) comes without control characters (plainName).
  static tl::expected<SharedChange, ChangeFailure> parse(std::string_view text);

  // The lower-case hexadecimal SHA-256 of the text's bytes.
  static std::string digestOf(std::string_view text);

  // The first six words of the sentence (letters and numbers of any script),
  // lower-case, joined by "-", at most 48 characters, and ".veskchange"; the
  // id stands in for an empty stem (or "change" when the id isn't usable).
  static std::string fileName(const std::string& sentence, const std::string& id);
  static std::string fileName(const PersonalChange& change) { return fileName(change.sentence, change.id); }

  // The name to put in a file: git's global user name, else "Someone"; never
  // an e-mail address.
  static Sender sender(const SourceRepo& repo);

  // The release the change sits on: the version of its merge base with
  // release, and that release's source commit when the base is release's tip
  // and the plain app of that version names one.
  static tl::expected<Release, ChangeFailure> releaseOf(const PersonalChange& change, const SourceRepo& repo);

  // 1 to 40 ASCII letters, digits, "-" and "_": an id that may name refs and files.
  static bool isUsableID(std::string_view id);
};

}  // namespace vesk
