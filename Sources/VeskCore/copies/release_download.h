// Fetching what an update needs from outside: the release feed document, read
// with libcurl, and a release archive, downloaded by the curl program (with
// no settings of the person's: "-q") and hashed as it arrives. Both take https
// only, for every redirect too (a plain http://127.0.0.1 address only where
// the options allow it), verify certificates, and stop at a size limit.
// Blocks the calling thread; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace vesk::ReleaseDownload {

// The largest release archive downloaded.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;  // 1 GiB

// How many redirects are followed.
inline constexpr long kMaxRedirects = 5;

struct Options {
  std::string curl = "/usr/bin/curl";
  std::chrono::milliseconds feedTimeout{60000};
  std::uint64_t maxArchiveBytes = kMaxArchiveBytes;
  // A download slower than one byte a second for this long is given up.
  int stallSeconds = 60;
  // A PEM file of certificates trusted in place of the system's; only a
  // development build of the program gives one.
  std::optional<std::string> caFile = std::nullopt;
  // Plain http://127.0.0.1:<port> addresses (UpdateTools::isFeedAddress);
  // only a development build of the program allows them.
  bool loopbackAllowed = false;
};

// What a feed address gave.
struct FeedDocument {
  std::string text;
  bool tooLarge = false;  // longer than a feed may be: text is cut
};

// Reads the document at the address (which must pass isFeedAddress with the
// options' rule) whole,
// following redirects to https addresses only; at most
// ReleaseEntry::kMaxBytes are kept. Nothing when the address isn't taken, the
// connection, TLS or a redirect fails, the answer is no success, or the time
// runs out.
std::optional<FeedDocument> readFeed(const std::string& address, const Options& options = {});

// A finished download: the archive's SHA-256 (lower-case hexadecimal) and size.
struct Downloaded {
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct Failure {
  enum class Kind {
    refused,    // the address isn't taken
    failed,     // curl failed or couldn't be started: no whole archive
    tooLarge,   // more than maxArchiveBytes arrived
    unwritable  // the file couldn't be written: `text` is the system's error
  };
  Kind kind = Kind::failed;
  std::string text;
};

// Downloads the archive at `url` into a new file `to` (replacing a file left
// there by an earlier try), hashing the bytes as they are written. The file
// is removed again on any failure; an address that isn't taken touches nothing.
tl::expected<Downloaded, Failure> download(const std::string& url, const std::filesystem::path& to,
                                           const Options& options = {});

}  // namespace vesk::ReleaseDownload
