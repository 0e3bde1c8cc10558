// Why a plugin manifest could not be read or decoded, and the sentence for
// the person (PluginManifest::explain). Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "VeskCore/core/system_error.h"

namespace vesk {

struct PluginManifestError {
  enum class Kind {
    unreadable,     // the file could not be read: `system`
    notJSON,        // the text is not strict JSON: `detail` is the reader's description
    keyNotFound,    // a required key is absent: `path` ends with that key
    valueNotFound,  // a required value is null
    typeMismatch,   // a value of another JSON type: `detail` names the expected type
    dataCorrupted,  // a value of the right type that can't be taken: `detail` says why
  };
  // One step of the path to the fault: an object key, or a list position.
  using PathPart = std::variant<std::string, std::size_t>;

  Kind kind = Kind::dataCorrupted;
  std::vector<PathPart> path;
  std::string detail;
  SystemError system;

  // The place of the fault: keys by name, positions as "[n]", joined with
  // "."; "the file" when the path is empty ("commands.[2].title").
  std::string place() const;

  // "name is missing", "name is empty", "title should be a String",
  // "commands.[0].open: ...", "not valid JSON: ...", or the read error's sentence.
  std::string description() const;

  bool operator==(const PluginManifestError&) const = default;
};

}  // namespace vesk
