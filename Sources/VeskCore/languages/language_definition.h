// One language as the system knows it: how its files are recognised, its
// shown name, grammar, comment tokens, server and outline style. Plain value;
// any thread.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "VeskCore/languages/comment_syntax.h"

namespace vesk {

struct LanguageDefinition {
  // How an outline is built without a language server.
  enum class SymbolStyle { code, shell, make, keys, sections, stylesheet, headings };
  // Which kind of file icon is shown.
  enum class IconStyle { code, data, prose };

  std::string id{};                      // stable lower-case key, such as "objective-cpp"
  std::string name{};                    // shown to the user, such as "Objective-C++"
  std::optional<std::string> grammar{};  // highlighting grammar scope, such as "source.python"
  std::set<std::string> extensions{};    // without the leading dot; may hold dots ("h.in")
  std::set<std::string> fileNames{};     // whole lower-case file names ("makefile")
  std::set<std::string> interpreters{};  // names a "#!" line can give, case as written
  std::set<std::string> aliases{};       // other names ("py", "c++")
  std::optional<CommentSyntax> comment{};
  std::optional<std::string> server{};  // id of the language server used
  std::optional<std::string> lspID{};   // language id sent to servers when it differs from id
  bool colonOpensBlock = false;         // a line ending in ":" opens an indented block
  std::optional<std::string> family{};  // group of related languages ("c", "jvm", "js")
  SymbolStyle symbols = SymbolStyle::code;
  IconStyle icon = IconStyle::code;
  bool isProse = false;          // running text rather than code
  bool isCertainlyText = false;  // files of this language are known to be text

  // family when present, else id.
  const std::string& familyName() const { return family ? *family : id; }
  // lspID when present, else id.
  const std::string& languageServerID() const { return lspID ? *lspID : id; }

  bool operator==(const LanguageDefinition&) const = default;
};

}  // namespace vesk
