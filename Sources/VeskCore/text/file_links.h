// Links in the product's own URL scheme that open a file at a line, and the
// ":line:col" suffix split off a path. Pure; any thread (the file test is the
// caller's).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct FileLink {
  std::string path;  // absolute
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> col;

  static constexpr std::string_view scheme = "vesk";
  using Exists = std::function<bool(const std::string&)>;

  FileLink() = default;
  explicit FileLink(std::string path_, std::optional<std::int64_t> line_ = std::nullopt,
                    std::optional<std::int64_t> col_ = std::nullopt)
      : path(std::move(path_)), line(line_), col(col_) {}

  // "vesk://file/<path>[:line[:col]]" or "vesk://open?file=|path=|url=...&line=&column=";
  // nothing for any other URL. The path comes back with "." and ".." resolved.
  static std::optional<FileLink> parse(std::string_view url, const Exists& exists);

  // The path with a trailing ":line" or ":line:col" split off, unless a file
  // of the whole name exists.
  static FileLink located(const std::string& path, const Exists& exists);

  bool operator==(const FileLink&) const = default;
};

}  // namespace vesk
