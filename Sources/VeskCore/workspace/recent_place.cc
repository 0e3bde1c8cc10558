/*
 * Derives a recent place's id, path and hash from its stored fields, branching on whether it is a
 * closed workspace.
 */
#include "VeskCore/workspace/recent_place.h"

#include <cstdint>

#include "VeskCore/core/value_hasher.h"

namespace vesk {

std::size_t RecentPlace::Kind::hash() const {
  ValueHasher h;
  h.add(static_cast<std::int64_t>(kind));
  h.add(payload);
  return h.value();
}

std::string RecentPlace::id() const {
  // The prefix keeps workspace ids apart from absolute paths, which start with a slash.
  if (kind.kind == Kind::Case::closed) return "closed:" + kind.payload;
  return kind.payload;
}

std::string RecentPlace::path() const {
  if (kind.kind != Kind::Case::closed) return kind.payload;
  // front() on an empty vector is undefined, hence the check.
  return folders.empty() ? std::string() : folders.front();
}

std::size_t RecentPlace::hash() const {
  // Takes in the fields the defaulted == compares, so equal places hash alike.
  ValueHasher h;
  h.add(kind);
  h.add(name);
  h.add(folders);
  h.add(static_cast<std::int64_t>(lastUsed.time_since_epoch().count()));
  return h.value();
}

}  // namespace vesk
