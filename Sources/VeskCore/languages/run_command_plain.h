// Plain run-command templates: simple commands joined by && || ; | and line
// breaks, made of words, quotes and redirections, whose every program is one
// known to take a name as a file, with its options understood. Only there may
// a value stand that needs quoting (a name with spaces, quotes or shell signs):
// the reading is small enough to be the shell's own, and nothing in it reads a
// word again. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/languages/run_commands.h"

namespace vesk::RunCommands::detail {

// The quoting a placeholder stands in, in a plain template.
enum class Quoting { bare, dquote, single };

// One placeholder of a plain template.
struct PlainPlace {
  std::size_t at = 0;      // in the template
  std::size_t length = 0;  // bytes of the template it takes (with the quotes of "$file")
  std::string key;
  Quoting quoting = Quoting::bare;
};

// Why a value that needs quoting may not stand in the template. key: the
// placeholder concerned, or empty when the whole template is.
struct PlainRefusal {
  RunTemplateError::Kind kind = RunTemplateError::Kind::notPlain;
  std::string construct;
  std::string key;
};

// The placeholders of a plain template; a refusal for any other. needsQuoting:
// the keys whose values need quoting. Words holding one of them, or a shell
// variable in double quotes (which may carry one), must stand where their
// program takes a file; every program must be known. Linear in the template.
tl::expected<std::vector<PlainPlace>, PlainRefusal> readPlainTemplate(std::string_view text,
                                                                      const std::vector<std::string>& needsQuoting);

}  // namespace vesk::RunCommands::detail
