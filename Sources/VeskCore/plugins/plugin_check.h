// PluginCheck: a plugin folder looked at outside a scan (`vesk plugin
// validate`, test, export, import) read the way a scan reads it: in one
// pass (plugin_pass.h) whose bytes go into a private copy, and judged from
// that copy alone. Its manifest, the validator's findings, what its agent
// part runs and adds and the report all come from the bytes the pass
// hashed, whatever another writer does to the folder meanwhile. The copy
// lives as long as the Checked, then it is removed. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_pass.h"
#include "VeskCore/plugins/plugin_summary.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginCheck {

struct Options {
  // The validator's options; its bounds of entries and name bytes bound the pass.
  PluginValidator::Options validation;
  // A file larger, or files adding up to more, and the folder is refused unread, as a scan refuses it.
  std::uint64_t mostFileBytes = 256u << 20;
  std::uint64_t mostPluginBytes = 1024u << 20;
  // The running version the validator judges the manifest's range by.
  std::string veskVersion = kVersion;
  // Where the private copy is made; empty: the temporary folder.
  std::filesystem::path scratchBase;
  // Called between the pass's phases (tests).
  const PluginPass::Hook* hook = nullptr;
};

// A folder as one pass read it. Move-only: it owns the copy.
struct Checked {
  // Why nothing below was made: the pass refused the folder or couldn't
  // keep its copy, or its manifest can't be read (the sentence names the
  // folder's own file, not the copy's).
  std::optional<std::string> problem;
  std::optional<PluginManifest> manifest;
  std::vector<PluginIssue> issues;     // the validator's, of the copy and the pass's listing
  PluginSummary::AgentPart agentPart;  // read from the copy
  PluginSummary::Report report;        // made from the copy
  std::string hash;                    // the content hash of what the pass read
  std::filesystem::path copy;          // the copy's folder of the plugin's files, while this lives

  Checked();
  Checked(Checked&&) noexcept;
  Checked& operator=(Checked&&) noexcept;
  ~Checked();

 private:
  struct Owned;
  std::unique_ptr<Owned> owned_;  // the copy's scratch folder and its hold
  friend Checked check(const std::filesystem::path&, const Options&);
};

// The folder read in one pass and judged from what it read. Never fails:
// what goes wrong is `problem`.
Checked check(const std::filesystem::path& folder, const Options& options = {});

}  // namespace vesk::PluginCheck
