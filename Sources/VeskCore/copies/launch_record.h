// The launch record in <support>/launching.json: how many starts began and did
// not finish (two or more ask for a safe start) and the versions of an update
// being installed. Every read or write failure is swallowed: a missing or
// damaged file counts as the default record. Plain value; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk {

struct LaunchRecord {
  std::int64_t unfinished = 0;
  std::optional<std::string> updatedFrom;
  std::optional<std::string> updatedTo;

  // Unfinished starts from which the next start is a safe one.
  static constexpr std::int64_t safeAfter = 2;

  // <support>/launching.json
  static std::filesystem::path file();

  // The stored record; the default one when the file cannot be read or decoded.
  static LaunchRecord load(const std::filesystem::path& from);
  // Writes the record durably as compact JSON (the folder made first); failures are ignored.
  void save(const std::filesystem::path& to) const;

  struct Begun;
  // Counts a start that has not finished yet.
  static Begun begin(const std::filesystem::path& file);
  // The start finished: a stored record other than the default becomes the
  // default; a missing or damaged file is left alone.
  static void finish(const std::filesystem::path& file);
  // Records an update's versions, the count back at 0.
  static void updated(const std::optional<std::string>& from, const std::optional<std::string>& to,
                      const std::filesystem::path& file);

  std::string encoded() const;
  static std::optional<LaunchRecord> decode(std::string_view text);

  bool operator==(const LaunchRecord&) const = default;
};

struct LaunchRecord::Begun {
  bool safe = false;    // the stored count was safeAfter or more
  LaunchRecord before;  // the record before this start
};

}  // namespace vesk
