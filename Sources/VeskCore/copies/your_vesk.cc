/*
 * Builds each location by joining fixed names onto root(), which asks for the support folder again
 * on each call, so a path kept by a caller can go stale. Nothing here creates or checks a folder.
 */
#include "VeskCore/copies/your_vesk.h"

#include "VeskCore/core/vesk_paths.h"

namespace vesk::YourVesk {

std::filesystem::path root() { return VeskPaths::supportDirectory() / "your-vesk"; }
std::filesystem::path source() { return root() / "source"; }
std::filesystem::path copies() { return root() / "copies"; }
// The bundle has the same file name in each slot; the folder above it tells the copies apart.
std::filesystem::path current() { return copies() / "current" / "Vesk.app"; }
std::filesystem::path previous() { return copies() / "previous" / "Vesk.app"; }
std::filesystem::path ready() { return copies() / "ready" / "Vesk.app"; }
std::filesystem::path readyNote() { return copies() / "ready" / "ready.json"; }
std::filesystem::path building() { return copies() / "building"; }
std::filesystem::path rejected() { return copies() / "rejected" / "Vesk.app"; }
std::filesystem::path identity() { return root() / "identity"; }
std::filesystem::path draftFile() { return root() / "draft.json"; }
std::filesystem::path stateFile() { return root() / "state.json"; }
std::filesystem::path tools() { return root() / "tools"; }
std::filesystem::path testCopies() { return root() / "test-copy"; }
std::filesystem::path updates() { return root() / "updates"; }

// Expects the plain identifier: one already ending in ".personal" would get the suffix twice.
std::string personalBundleID(const std::string& plain) { return plain + ".personal"; }

}  // namespace vesk::YourVesk
