// A Jupyter notebook (nbformat 4) as the plain value its page is drawn from:
// cells with their kind, source, count, outputs, attachments and id, and the
// notebook's language. A damaged cell or output never fails the file (a cell
// that is no object stays as an empty raw cell, an output that cannot be
// understood is left out); only a file that cannot be shown as a notebook
// fails, with the sentence the app shows above its source. Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct Notebook {
  enum class CellKind { markdown, code, raw };

  // Text written to a stream ("stdout", "stderr").
  struct Stream {
    std::string name;
    std::string text;
    bool operator==(const Stream&) const = default;
  };
  struct Error {
    std::string name;
    std::string message;
    std::vector<std::string> traceback;
    bool operator==(const Error&) const = default;
  };
  // A rich output: text by MIME type, and the display size of its image.
  struct Display {
    std::map<std::string, std::string> data;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    bool operator==(const Display&) const = default;
  };
  using Output = std::variant<Stream, Error, Display>;

  struct Cell {
    CellKind kind = CellKind::raw;
    std::string source;
    std::optional<std::int64_t> executionCount;
    std::vector<Output> outputs;
    std::map<std::string, std::string> attachments;  // name to "data:{type};base64,{payload}"
    std::optional<std::string> id;
    bool operator==(const Cell&) const = default;
  };

  // Why a file cannot be shown as a notebook; message() is the sentence shown.
  struct Failure {
    enum class Kind { notJSON, oldFormat, tooLarge, notANotebook };
    Kind kind = Kind::notANotebook;
    std::optional<std::int64_t> line;  // notJSON: where the strict reader stopped, 1-based
    std::int64_t number = 0;           // oldFormat: the nbformat; tooLarge: the size in bytes

    static Failure notJSON(std::optional<std::int64_t> line) { return {Kind::notJSON, line, 0}; }
    static Failure oldFormat(std::int64_t version) { return {Kind::oldFormat, std::nullopt, version}; }
    static Failure tooLarge(std::int64_t bytes) { return {Kind::tooLarge, std::nullopt, bytes}; }
    static Failure notANotebook() { return {}; }

    // In the interface language.
    std::string message() const;
    std::string description() const { return message(); }
    bool operator==(const Failure&) const = default;
  };

  static constexpr std::int64_t maximumBytes = 536870912;

  std::vector<Cell> cells;  // every element of the file's "cells", in order: the index is the cell's
  std::optional<std::string> language;
  bool operator==(const Notebook&) const = default;

  // The notebook in a file's bytes. Files over maximumBytes are refused before
  // they are read; text only JSON5 accepts is read like any other.
  static tl::expected<Notebook, Failure> parse(std::string_view data);

  // One output object (as in a cell's "outputs", or built from a kernel
  // message); nothing when it is of no known kind.
  static std::optional<Output> output(const JSONValue::Object& object);
};

namespace NotebookRenderer {

// A byte count in words: "3 MB" from one mebibyte up (rounded), else whole
// kibibytes, but never below "1 KB".
std::string size(std::int64_t bytes);

}  // namespace NotebookRenderer
}  // namespace vesk
