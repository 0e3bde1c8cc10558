// Decisions the app's web previews need: whether a page ended on a sign-in
// wall, which bytes a Range header asks of a local file, and whether changed
// files call for a reload. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace SignInWall {

// True when a sign-in wall stands between the person and the asked page: a
// 401, a 404 from a code host, or a redirect to a sign-in page. Never for a
// local host.
bool stands(std::string_view asked, std::string_view answered, int status);

// True when the address is a sign-in page (by its host's first label or its path).
bool isSignIn(std::string_view url);

// True for a lower-case host on this machine or the local network.
bool isLocal(std::string_view host);

}  // namespace SignInWall

// What a Range header asks of a resource of known length.
struct ByteRangeRequest {
  enum class Kind { partial, whole, unsatisfiable };
  Kind kind = Kind::whole;
  std::int64_t lower = 0;  // partial: first byte
  std::int64_t upper = 0;  // partial: one past the last byte

  static ByteRangeRequest partial(std::int64_t from, std::int64_t to) { return {Kind::partial, from, to}; }
  static ByteRangeRequest whole() { return {}; }
  static ByteRangeRequest unsatisfiable() { return {Kind::unsatisfiable, 0, 0}; }
  bool operator==(const ByteRangeRequest&) const = default;

  // One "bytes=" range; `whole` for an absent, malformed or several-range header.
  // Numbers past the 64-bit range do not read (so `whole`); an end past the
  // resource is cut to its length.
  static ByteRangeRequest parse(std::optional<std::string_view> header, std::int64_t length);
};

namespace LocalPageChanges {

// True when the changes touch the page, a file it loaded, a folder holding
// either, or the served folder itself or one above it; changes outside the
// folder and inside ignored folders (by name) do not count. No changes: true.
bool affect(const std::string& page, const std::string& folder, const std::set<std::string>& loaded,
            const std::vector<std::string>& changed, const std::set<std::string>& excluded);

}  // namespace LocalPageChanges

}  // namespace vesk
