// Places beside a server's mirror for what the mirror takes out of it: each
// a private folder in the downloads folder whose note names the server path
// (and a download's size and digest, when one is moved in) before anything
// is moved in, held locked by its taker while the take-out lasts. What a
// taker that ended (a kill) left there is found again by its note. Any
// thread; one thread per place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/unique_fd.h"

namespace vesk {

// What a download moved into a place holds: its bytes are the server's, so
// an entry found holding them again is the mirror's own.
struct AsideDownload {
  std::int64_t size = -1;
  std::string digest;  // MirrorFiles' digest text
};

class AsidePlace {
 public:
  // A new place in `downloads` for the mirror file of `serverPath`, its
  // note on the disk and locked before the place takes its name; nothing
  // when any step fails (then nothing was made).
  static std::optional<AsidePlace> make(const std::string& downloads, const std::string& serverPath,
                                        const std::optional<AsideDownload>& download = std::nullopt);

  // The places whose takers ended, each now locked by the caller, with
  // their notes read; places held by a running taker, and anything else in
  // the folder, are left out.
  static std::vector<AsidePlace> leftBehind(const std::string& downloads);

  AsidePlace(AsidePlace&& other) noexcept;
  AsidePlace& operator=(AsidePlace&& other) noexcept;
  AsidePlace(const AsidePlace&) = delete;
  AsidePlace& operator=(const AsidePlace&) = delete;
  // Removes the place once its entry is gone; with the entry still there,
  // the place and its note stay for the next start.
  ~AsidePlace();

  // Where the entry taken out lies.
  std::string entry() const { return folder_ + "/entry"; }
  const std::string& serverPath() const { return serverPath_; }
  const std::optional<AsideDownload>& download() const { return download_; }

  // Whether the file at `path` is, by its content, the mirror's own: an
  // empty placeholder, or the bytes of the download noted. Links and
  // folders are not.
  bool holdsOnlyOurs(const std::string& path) const;

 private:
  AsidePlace() = default;
  std::string folder_;
  std::string serverPath_;
  std::optional<AsideDownload> download_;
  UniqueFd note_;
};

}  // namespace vesk
