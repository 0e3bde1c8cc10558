/*
 * Checks how a file's path leads to its comment syntax and to whether a colon opens a block in its
 * language. The first two tests run tables of paths against the built-in languages. The last one
 * registers a plugin language, looks it up through the same two functions and removes it again.
 */
#include <gtest/gtest.h>

#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/languages/comment_syntax.h"

namespace vesk {
namespace comment_lookup_test {
namespace {

using Block = CommentSyntax::Block;

// Letter case in an extension does not matter: "App.TSX" and "query.SQL" are recognised. No
// comment syntax is the answer both for a known language without comments and for a path that fits
// no language.
TEST(CommentLookup, ForFile) {
  struct Case {
    std::string path;
    std::optional<CommentSyntax> want;
  } cases[] = {
      {"src/main.c", CommentSyntax{"//", Block{"/*", "*/"}}},
      {"App.TSX", CommentSyntax{"//", Block{"/*", "*/"}}},
      {"index.html", CommentSyntax{std::nullopt, Block{"<!--", "-->"}}},
      {"style.css", CommentSyntax{std::nullopt, Block{"/*", "*/"}}},
      {"Makefile", CommentSyntax{"#", std::nullopt}},
      {".env.local", CommentSyntax{"#", std::nullopt}},
      {"query.SQL", CommentSyntax{"--", std::nullopt}},
      {"package.json", std::nullopt},  // a language without comments
      {"README", std::nullopt},
      {"x.unknownext", std::nullopt},  // no language
      {"run", std::nullopt},           // no first line is read
  };
  for (const auto& c : cases) EXPECT_EQ(CommentSyntax::forFile(c.path), c.want) << c.path;
}

// Paths without a known language, the empty one included, answer false.
TEST(CommentLookup, ColonOpensBlock) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"a.py", true},  {"A.PYI", true}, {"SConstruct", true},    {"config.yml", true}, {"x.nim", true},
      {"x.rb", false}, {"x.c", false},  {"x.unknownext", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CommentSyntax::colonOpensBlock(c.path), c.want) << c.path;
}

TEST(CommentLookup, FollowsPluginLanguages) {
  LanguageDefinition lang;
  lang.id = "klingon";
  lang.name = "Klingon";
  lang.extensions = {"tlh"};
  lang.comment = CommentSyntax{"//!", std::nullopt};
  lang.colonOpensBlock = true;
  LanguageCatalog::setPluginLanguages({lang});
  EXPECT_EQ(CommentSyntax::forFile("x.tlh"), (CommentSyntax{"//!", std::nullopt}));
  EXPECT_TRUE(CommentSyntax::colonOpensBlock("x.tlh"));
  // The call replaces the whole list of plugin languages, so an empty list removes the one added
  // above. It also keeps that language from reaching other tests in the same process.
  LanguageCatalog::setPluginLanguages({});
  EXPECT_EQ(CommentSyntax::forFile("x.tlh"), std::nullopt);
  EXPECT_FALSE(CommentSyntax::colonOpensBlock("x.tlh"));
}

}  // namespace
}  // namespace comment_lookup_test
}  // namespace vesk
