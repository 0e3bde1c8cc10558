#include "VeskCore/documents/compiled_pdf.h"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace vesk::CompiledPDF {
namespace {

// The path without trailing slashes; the root stays "/".
std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view lastComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part; "/" for a name in the root, "" for a bare name.
std::string_view withoutLastComponent(std::string_view path) {
  path = withoutTrailingSlashes(path);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.size() == 1 ? std::string_view() : path.substr(0, 1);
  return withoutTrailingSlashes(path.substr(0, slash));
}

// The name without its last extension; a leading dot opens no extension.
std::string_view withoutExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Nanoseconds since the epoch.
std::int64_t modified(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}  // namespace

std::optional<std::string> find(std::string_view texPath) {
  std::string name = std::string(withoutExtension(lastComponent(texPath))) + ".pdf";
  // A bare file name lives in the working folder, not in the root.
  std::string dir(withoutLastComponent(texPath));
  if (dir.empty()) dir = ".";
  // The folder above dir: a dir that ends in "." or ".." names no folder to take off, so one more ".." goes on.
  std::string parent;
  std::string_view last = lastComponent(dir);
  if (dir == ".") {
    parent = "..";
  } else if (last == "." || last == "..") {
    parent = joined(dir, "..");
  } else {
    parent = withoutLastComponent(dir);
    if (parent.empty()) parent = dir == "/" ? "/" : ".";
  }

  std::vector<std::string> candidates{joined(dir, name)};
  for (const char* folder : {"build", "out", "output", "_build", "dist", "target", "pdf", ".latex", ".build", "aux"}) {
    candidates.push_back(joined(joined(dir, folder), name));
    candidates.push_back(joined(joined(parent, folder), name));
  }
  // The first of the latest: a later candidate wins only when strictly newer.
  std::optional<std::string> best;
  std::int64_t bestTime = 0;
  for (const std::string& candidate : candidates) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    std::int64_t time = modified(info);
    if (!best || time > bestTime) {
      best = candidate;
      bestTime = time;
    }
  }
  return best;
}

}  // namespace vesk::CompiledPDF
