// A language's comment tokens: a line comment token and a block comment pair,
// either absent. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct CommentSyntax {
  struct Block {
    std::string open;
    std::string close;
    bool operator==(const Block&) const = default;
  };

  std::optional<std::string> line;  // such as "//"
  std::optional<Block> block;       // such as "/*" and "*/"

  bool operator==(const CommentSyntax&) const = default;

  // The comment syntax of the language of the file at path (the language
  // catalog's answer for its name), or absent.
  static std::optional<CommentSyntax> forFile(std::string_view path);
  // Whether a line ending in ":" opens an indented block in the file's
  // language (false when the language is unknown).
  static bool colonOpensBlock(std::string_view path);
};

}  // namespace vesk
