// The text model's questions about a file's language, answered from the
// language catalog.
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/comment_syntax.h"

namespace vesk {

std::optional<CommentSyntax> CommentSyntax::forFile(std::string_view path) {
  auto language = LanguageCatalog::languageForPath(path);
  return language ? language->comment : std::nullopt;
}

bool CommentSyntax::colonOpensBlock(std::string_view path) {
  auto language = LanguageCatalog::languageForPath(path);
  return language && language->colonOpensBlock;
}

}  // namespace vesk
