#include "VeskCore/plugins/plugin_check.h"

#include <fcntl.h>
#include <unistd.h>

#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginCheck {

namespace {

namespace fs = std::filesystem;

// The name the copy's top takes: the folder's own, when it has a plain one.
std::string copyName(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  const std::string name = normal.filename().string();
  return name.empty() || name == "." || name == ".." ? std::string("plugin") : name;
}

}  // namespace

// The scratch folder the copy is made in, and the copy held while it is read.
struct Checked::Owned {
  fs::path scratch;
  PluginCopies::Held held;
  ~Owned() {
    held = {};
    if (scratch.empty()) return;
    // The copy is read-only: removed as the store removes its own.
    const UniqueFd parent(::open(scratch.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) PluginCopies::removeTree(parent.get(), scratch.filename().string());
  }
};

Checked::Checked() = default;
Checked::Checked(Checked&&) noexcept = default;
Checked& Checked::operator=(Checked&&) noexcept = default;
Checked::~Checked() = default;

Checked check(const fs::path& folder, const Options& options) {
  Checked out;
  auto scratch = PluginArchive::ScratchFolder::make(".vesk-check-", options.scratchBase);
  if (!scratch) {
    out.problem = "Vesk couldn't keep a copy of it to check: " + scratch.error().description();
    return out;
  }
  out.owned_ = std::make_unique<Checked::Owned>();
  out.owned_->scratch = scratch->keep();

  // One pass: what it listed and read is all that is judged and shown.
  PluginPass::Options passing;
  passing.mostFileBytes = options.mostFileBytes;
  passing.mostPluginBytes = options.mostPluginBytes;
  passing.mostEntries = options.validation.mostEntries;
  passing.mostNameBytes = options.validation.mostNameBytes;
  passing.scratch = out.owned_->scratch;
  passing.workers = PluginTree::mostWorkers();
  passing.hook = options.hook;
  PluginPass::Result pass = PluginPass::read(folder, copyName(folder), {}, passing);
  out.hash = std::move(pass.hash);
  if (pass.problem) {
    out.problem = std::move(pass.problem);
    return out;
  }
  out.owned_->held = std::move(pass.held);
  out.copy = out.owned_->held.root;

  auto manifest = PluginManifest::load(out.copy);
  if (!manifest) {
    // Its words name the plugin's own file, not the copy it was read from.
    PluginManifestError error = manifest.error();
    if (error.kind == PluginManifestError::Kind::unreadable) error.system.path = PluginManifest::url(folder).string();
    out.problem = PluginManifest::explain(error);
    return out;
  }
  PluginValidator::Options validation = options.validation;
  validation.copiedFrom = folder;
  out.issues = PluginValidator::validate(*manifest, out.copy, &pass.listing, options.veskVersion, validation);
  out.agentPart = PluginSummary::agentPart(*manifest, out.copy);
  out.report = PluginSummary::report(*manifest, out.agentPart);
  out.manifest = std::move(*manifest);
  return out;
}

}  // namespace vesk::PluginCheck
