/*
 * Checks the built-in language list after the hand-kept rows are merged into the larger table.
 * Rows either refine a language the table already has or append a new one at the end, and the
 * tests look at both through the merged list. They pin counts and order, comment tokens, servers,
 * families, icons and flags, so a change to the rows usually needs a matching change here.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/languages/language_catalog.h"

namespace vesk {
namespace curated_rows_test {
namespace {

using Block = CommentSyntax::Block;
using Symbols = LanguageDefinition::SymbolStyle;
using Icon = LanguageDefinition::IconStyle;

// The result refers into the list, so builtIn() has to return a reference to one that outlives the
// call.
const LanguageDefinition& builtInLanguage(const std::string& id) {
  const auto& list = LanguageCatalog::builtIn();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  // There is no entry to refer to, so an unknown id throws, which gtest reports as a failure of
  // the calling test.
  if (it == list.end()) throw std::runtime_error("no built-in language " + id);
  return *it;
}

TEST(CuratedRows, OrderAndSize) {
  const auto& rows = LanguageCatalog::curated();
  // Fatal, because front() and back() below need a list that is not empty.
  ASSERT_EQ(rows.size(), 81u);
  EXPECT_EQ(rows.front().id, "swift");
  EXPECT_EQ(rows.back().id, "apple-project");
  const auto& list = LanguageCatalog::builtIn();
  ASSERT_EQ(list.size(), 240u);
  std::vector<std::string> added;
  // From index 231 on come the 240 - 231 = 9 languages that the table does not have, in the order
  // in which they were appended.
  for (std::size_t i = 231; i < list.size(); ++i) added.push_back(list[i].id);
  EXPECT_EQ(added, (std::vector<std::string>{"glsl", "metal", "tool-settings", "conf", "ignore", "sed", "ada",
                                             "plaintext", "apple-project"}));
  auto table = LanguageCatalog::parseTable(LanguageCatalog::builtInTable());
  // The merge must not reorder: each table language keeps its index, whether or not a row changes
  // it.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(list[i].id, table[i].id);
}

TEST(CuratedRows, CommentSyntaxAfterMerge) {
  // nullopt says that the merged language has no comment syntax at all, which differs from one
  // with only a block form, such as html.
  const std::map<std::string, std::optional<CommentSyntax>> cases = {
      {"html", CommentSyntax{std::nullopt, Block{"<!--", "-->"}}},
      {"json", std::nullopt},
      {"graphql", std::nullopt},
      {"diff", std::nullopt},
      {"css", CommentSyntax{std::nullopt, Block{"/*", "*/"}}},
      {"typescript", CommentSyntax{"//", Block{"/*", "*/"}}},
      {"python", CommentSyntax{"#", std::nullopt}},
      {"sql", CommentSyntax{"--", std::nullopt}},
      {"clojure", CommentSyntax{";", std::nullopt}},
      {"latex", CommentSyntax{"%", std::nullopt}},
      {"ada", CommentSyntax{"--", std::nullopt}},
      // Untouched by any row: the table's own tokens stay.
      {"haxe", CommentSyntax{"//", Block{"/*", "*/"}}},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(builtInLanguage(id).comment, want) << id;
}

TEST(CuratedRows, ReactVariantsAndNewLanguages) {
  // jsx and tsx are languages of their own, each with its id as its one extension, yet they share
  // the typescript server and the "js" family. What sets them apart for the server is the lspID,
  // which languageServerID() passes on.
  for (const auto& [id, lsp] :
       std::map<std::string, std::string>{{"jsx", "javascriptreact"}, {"tsx", "typescriptreact"}}) {
    const auto& d = builtInLanguage(id);
    EXPECT_EQ(d.extensions, (std::set<std::string>{id}));
    EXPECT_EQ(d.server, "typescript");
    EXPECT_EQ(d.lspID, lsp);
    EXPECT_EQ(d.languageServerID(), lsp);
    EXPECT_EQ(d.familyName(), "js");
  }
  const auto& ada = builtInLanguage("ada");
  EXPECT_EQ(ada.name, "Ada");
  EXPECT_EQ(ada.grammar, std::nullopt);
  EXPECT_EQ(ada.extensions, (std::set<std::string>{"ada"}));
  const auto& settings = builtInLanguage("tool-settings");
  // This language is recognised by whole file names alone, so its extension set must stay empty.
  EXPECT_TRUE(settings.extensions.empty());
  EXPECT_EQ(settings.fileNames, (std::set<std::string>{".eslintrc", ".prettierrc"}));
  EXPECT_EQ(settings.grammar, "source.json.comments");
  EXPECT_EQ(settings.icon, Icon::data);
  EXPECT_EQ(builtInLanguage("conf").grammar, "source.vesk-config");
  EXPECT_EQ(builtInLanguage("plaintext").name, "Plain text");
  EXPECT_EQ(builtInLanguage("glsl").grammar, "source.cpp");
}

TEST(CuratedRows, CKeepsItsTableClaimsAndGainsServerAndFamily) {
  const auto& c = builtInLanguage("c");
  // words() turns a list separated by blanks into a set, so order does not matter here. The full
  // set shows that the row adds to the table's entry without replacing its extensions.
  EXPECT_EQ(c.extensions, LanguageCatalog::words("b c cats h h.in idc opencl pc upc x xbm xpm xs"));
  EXPECT_EQ(c.interpreters, (std::set<std::string>{"tcc"}));
  EXPECT_EQ(c.server, "c");
  EXPECT_EQ(c.family, "c");
  EXPECT_EQ(c.grammar, "source.c");
  const auto& python = builtInLanguage("python");
  EXPECT_TRUE(python.colonOpensBlock);
  EXPECT_TRUE(python.interpreters.contains("uv"));  // table's, kept
  EXPECT_EQ(python.name, "Python");
}

TEST(CuratedRows, StylesAndFlags) {
  // The columns vary independently: bibtex and diff have the prose icon without counting as prose,
  // and yaml opens blocks with a colon though its symbols are keys, not code.
  struct Case {
    std::string id;
    Symbols symbols;
    Icon icon;
    bool prose, colon;
  } cases[] = {
      {"scss", Symbols::stylesheet, Icon::code, false, false}, {"yaml", Symbols::keys, Icon::data, false, true},
      {"nim", Symbols::code, Icon::code, false, true},         {"fish", Symbols::shell, Icon::code, false, false},
      {"ini", Symbols::sections, Icon::data, false, false},    {"make", Symbols::make, Icon::code, false, false},
      {"mdx", Symbols::headings, Icon::prose, true, false},    {"bibtex", Symbols::code, Icon::prose, false, false},
      {"diff", Symbols::code, Icon::prose, false, false},      {"log", Symbols::code, Icon::prose, true, false},
      {"abap", Symbols::code, Icon::code, false, false},
  };
  for (const auto& c : cases) {
    const auto& d = builtInLanguage(c.id);
    EXPECT_EQ(d.symbols, c.symbols) << c.id;
    EXPECT_EQ(d.icon, c.icon) << c.id;
    EXPECT_EQ(d.isProse, c.prose) << c.id;
    EXPECT_EQ(d.colonOpensBlock, c.colon) << c.id;
  }
  // A family does not imply a server.
  EXPECT_EQ(builtInLanguage("groovy").server, std::nullopt);
  EXPECT_EQ(builtInLanguage("groovy").family, "jvm");
}

TEST(CuratedRows, CertainlyTextExactlyWhereARowTouches) {
  int certain = 0, uncertain = 0;
  std::set<std::string> rowIDs;
  for (const auto& row : LanguageCatalog::curated()) rowIDs.insert(row.id);
  for (const auto& d : LanguageCatalog::builtIn()) {
    // Checked in both directions: a language with a row must carry the flag, and one without a row
    // must not.
    EXPECT_EQ(d.isCertainlyText, rowIDs.contains(d.id)) << d.id;
    (d.isCertainlyText ? certain : uncertain)++;
  }
  // As many as there are rows, so no two rows share an id and each one reaches the merged list.
  // With the 159 others that makes the 240 languages.
  EXPECT_EQ(certain, 81);
  EXPECT_EQ(uncertain, 159);
}

TEST(CuratedRows, ServersAreTheBuiltInServerIDs) {
  // A set, because several languages can name the same server, as jsx and tsx do.
  std::set<std::string> servers;
  for (const auto& d : LanguageCatalog::builtIn())
    if (d.server) servers.insert(*d.server);
  // Equality catches a misspelt server id in a row as well as a server that no language names any
  // more. A new server has to be added to this list.
  EXPECT_EQ(servers, LanguageCatalog::words("swift c csharp java kotlin scala go rust typescript vue svelte css php "
                                            "dart zig json python ruby bash yaml toml elixir terraform docker lua "
                                            "haskell html ocaml"));
}

}  // namespace
}  // namespace curated_rows_test
}  // namespace vesk
