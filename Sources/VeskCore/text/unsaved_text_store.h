// Text typed in the editor but not saved, kept on disk so that it survives a
// crash: one compact JSON file per entry in the folder "unsaved" of the
// support directory, written durably through GuardedFile, under a lock on
// the folder itself. Runs on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

struct UnsavedEdit {
  std::string path;  // the edited file
  std::string text;  // the unsaved text, whole
  std::string base;  // hash of the file's text on disk when editing began

  UnsavedEdit() = default;
  UnsavedEdit(std::string path_, std::string text_, std::string_view onDisk)
      : path(std::move(path_)), text(std::move(text_)), base(hash(onDisk)) {}

  // The first 16 bytes of the SHA-256 of the text's bytes, as 32 lower-case hex digits.
  static std::string hash(std::string_view text);
  // Whether the file's text on disk now differs from when editing began.
  bool diskChanged(std::string_view now) const { return hash(now) != base; }

  bool operator==(const UnsavedEdit&) const = default;
};

namespace UnsavedEdits {

// The support directory's folder "unsaved".
std::filesystem::path directory();

// Stores the entry as key + ".json" (mode 0600) in the folder, made with mode
// 0700 when missing. A key that is not plain (ASCII letters, digits, "-", "_",
// at least one) is ignored. Fails with the failing call.
tl::expected<void, SystemError> write(const UnsavedEdit& edit, std::string_view key,
                                      const std::filesystem::path& folder);

// The stored entry, or nothing (bad key, missing or undecodable file).
std::optional<UnsavedEdit> read(std::string_view key, const std::filesystem::path& folder);

// Deletes the entry if there is one; failures are ignored.
void remove(std::string_view key, const std::filesystem::path& folder);

// The keys of the stored entries, sorted; empty when the folder cannot be read.
std::vector<std::string> all(const std::filesystem::path& folder);

}  // namespace UnsavedEdits

}  // namespace vesk
