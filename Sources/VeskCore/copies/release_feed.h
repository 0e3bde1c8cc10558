// The release feed: one small JSON document naming the newest release (its
// version, build, archive address and SHA-256), and the rules every feed
// address and release version must pass before anything is fetched or a
// folder is named after it. docs/formats/updates.md. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct ReleaseEntry {
  std::string version;
  std::optional<std::string> build;
  std::string url;     // the release archive, a zip holding "Vesk.app"
  std::string sha256;  // of the archive, lower-case hexadecimal, compared exactly
  std::optional<std::string> notes;

  // The largest feed document read; a larger one isn't a feed.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  // The document's entry: "version", "url" and "sha256" texts required,
  // "build" and "notes" texts optional, other keys ignored. Nothing for a
  // document of kMaxBytes or more, or one that doesn't read so.
  static std::optional<ReleaseEntry> decode(std::string_view document);

  bool operator==(const ReleaseEntry&) const = default;
};

namespace UpdateTools {

// A release version: ASCII digits in dot-separated runs ("1.4.0"), so it can
// name a folder and never "." or "..".
bool isReleaseVersion(std::string_view version);

// Whether an address may be read or downloaded: "https://" with a host, no
// white space or control characters; or, only when the caller allows it (a
// development build's test server), "http://127.0.0.1:<port>" followed by
// nothing or a path.
bool isFeedAddress(std::string_view address, bool loopbackAllowed = false);

}  // namespace UpdateTools
}  // namespace vesk
