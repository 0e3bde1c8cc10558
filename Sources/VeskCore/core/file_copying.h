// FileCopying: copies files and folders into a folder without ever replacing
// anything there. A taken name becomes "name copy", "name copy 2", ... with the
// extension kept at the end; a folder is never copied into itself. Stateless;
// any thread (the file manager given decides its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vesk::FileCopying {

struct Problem {
  enum class Kind { intoItself, failed };
  Kind kind = Kind::failed;
  std::string name;     // the item's last path component
  std::string message;  // failed: the copy error's sentence

  static Problem intoItselfProblem(std::string name) { return {Kind::intoItself, std::move(name), {}}; }
  static Problem failedProblem(std::string name, std::string message) {
    return {Kind::failed, std::move(name), std::move(message)};
  }

  // intoItself: "<name> can't go inside itself."; failed: "<name>: <message>"
  std::string description() const;
  bool operator==(const Problem&) const = default;
};

struct Result {
  std::vector<std::string> copied;  // full paths of the new items, in source order
  std::vector<Problem> problems;    // in source order
};

// Where copies are made: whether a name is taken, and the copy itself.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // Whether anything (a dangling link included) is at path.
  virtual bool exists(const std::string& path) = 0;
  // Copies from (recursively, links as links) to a new item at `to`; fails with
  // a sentence when anything is in the way or a call fails.
  virtual tl::expected<void, std::string> copyItem(const std::string& from, const std::string& to) = 0;
};

// The local disk: copies keep mode bits, times, access lists and extended attributes.
FileManager& localFileManager();

// The name itself when it is free, else the first free "base copy[ N]" + extension,
// counting on from a name that already is a copy ("a copy 7.txt" -> "a copy 8.txt").
std::string freeName(std::string_view name, const std::function<bool(const std::string&)>& taken);

// Copies each source into the folder under a free name. Each item succeeds or
// fails on its own; nothing is thrown.
Result copy(const std::vector<std::string>& sources, const std::string& destination,
            FileManager& fileManager = localFileManager());

}  // namespace vesk::FileCopying
