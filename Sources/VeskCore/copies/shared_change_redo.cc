// Redoing a shared change that didn't fit: its kept text laid into the
// working files for an agent, and tidied away once the change is remade.
#include <filesystem>

#include "VeskCore/copies/shared_change_adding.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/copies/json_fields.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExcludeLine = ".vesk-*";

std::string keptRef(const std::string& id) { return "refs/vesk/shared/" + id; }

fs::path sharedFile(const fs::path& folder, const std::string& id) {
  return folder / (".vesk-shared-" + id + ".patch");
}

}  // namespace

std::optional<std::string> SourceRepo::sharedText(const PersonalChange& change) const {
  if (!SharedChange::isUsableID(change.id)) return std::nullopt;
  Tool::Options options;
  options.directory = folder_.string();
  options.environment = SourceGit::environment();
  // The whole file, which may be far larger than the usual output kept.
  options.keptBytes = SharedChange::kMaxBytes;
  auto kept = Tool::run(SourceGit::executable, {"cat-file", "blob", keptRef(change.id)}, options);
  if (!kept.ok() || kept.droppedBytes > 0) return std::nullopt;
  return kept.output;
}

tl::expected<std::optional<fs::path>, ChangeFailure> SourceRepo::writeSharedText(const PersonalChange& change) const {
  auto kept = sharedText(change);
  if (!kept) return std::optional<fs::path>();
  const fs::path file = sharedFile(folder_, change.id);
  // A link of that name (a change can carry one) is replaced, never written through.
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(file, error))) fs::remove(file, error);
  if (auto written = DurableFile::write(*kept, file); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  // git never sees the file, nor any other of ours in the source folder.
  const fs::path exclude = folder_ / ".git" / "info" / "exclude";
  std::string excluded = readSmallFile(exclude, kMaxRecordBytes).value_or("");
  if (excluded.find(".vesk-") == std::string::npos) {
    if (auto made = makeParentFolder(exclude); !made) return tl::unexpected(ChangeFailure(made.error().description()));
    if (auto written = DurableFile::write(excluded + "\n" + std::string(kExcludeLine) + "\n", exclude); !written) {
      return tl::unexpected(ChangeFailure(written.error().description()));
    }
  }
  return std::optional<fs::path>(file);
}

tl::expected<std::string, ChangeFailure> SourceRepo::beginRedo(const PersonalChange& change) const {
  auto file = writeSharedText(change);
  if (!file) return tl::unexpected(file.error());
  if (!*file) return std::string("There's no diff kept for it. Make it from the sentence.\n");

  auto applied = changed({"apply", "--3way", "--whitespace=nowarn", (*file)->string()}, false);
  auto conflicts = askedText({"diff", "--name-only", "--diff-filter=U"});
  if (!conflicts) return tl::unexpected(conflicts.error());

  std::string outcome;
  if (isClean()) {
    outcome = "None of it goes on here, so make it from their diff.";
  } else if (applied->ok() && conflicts->empty()) {
    outcome = "It goes on now, and may only need adapting. It's in your working files.";
  } else {
    outcome = "Some of it is in your working files, with conflicts marked.";
  }
  return outcome + " Their diff is " + (*file)->string() + ":\n\n" + sharedText(change).value_or("");
}

void SourceRepo::finishRedo(const std::string& id) const {
  if (!SharedChange::isUsableID(id)) return;
  (void)changed({"update-ref", "-d", keptRef(id)}, false);
  std::error_code error;
  fs::remove(sharedFile(folder_, id), error);
}

}  // namespace vesk
