/*
 * Checks the tab-separated table of languages built into the catalog, and the parser that turns
 * its lines into definitions. The parser is first fed small tables written here: lines with a
 * wrong number of fields, lists with untidy spacing, and several pairings of comment tokens. The
 * built-in table is then mostly read as raw text, split by local helpers instead of parseTable, so
 * a row the parser would skip or tidy still shows as written. The last test sends the whole table
 * through parseTable and requires a definition for every row. A change to the table may need
 * matching changes in the ids, counts and lists expected here.
 */
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/languages/language_catalog.h"

namespace vesk {
namespace language_table_test {
namespace {

using LanguageCatalog::parseTable;

// An empty text gives no parts at all, not one empty part: getline fails at once and the check
// after the loop is skipped.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports nothing after a final separator, so the empty last field is added by hand. For
  // "a\t" the loop yields only "a", and this line makes it two parts. Table rows often end in
  // empty columns, and without this they would come out one field short.
  if (!text.empty() && text.back() == separator) parts.push_back("");
  return parts;
}

// Fields are reached by position: 0 id, 1 name, 2 grammar, 3 extensions, 4 file names, 5
// interpreters, 6 aliases, 7 line comment token, 8 and 9 the tokens that open and close a block
// comment. Nothing is checked or dropped here, so callers confirm the field count themselves where
// it matters.
std::vector<std::vector<std::string>> tableFields() {
  std::vector<std::vector<std::string>> lines;
  for (const auto& line : splitKeepingEmpty(std::string(LanguageCatalog::builtInTable()), '\n'))
    lines.push_back(splitKeepingEmpty(line, '\t'));
  return lines;
}

// A row needs exactly ten fields. The lines with nine, eleven and none are dropped without ending
// the parse, and the empty piece after beta's final newline must not become a third definition.
TEST(LanguageTableParsing, SkipsMalformedLinesAndKeepsTheRest) {
  const std::string text =
      "alpha\tAlpha\tsource.alpha\ta\t\t\t\t#\t\t\n"
      "nine\tNine\tsource.nine\tn\t\t\t\t#\t\n"            // 9 fields
      "eleven\tEleven\tsource.e\te\t\t\t\t#\t\t\textra\n"  // 11 fields
      "\n"
      "beta\tBeta\tsource.beta\tb\t\t\t\t\t\t\n";  // trailing empty line follows
  auto parsed = parseTable(text);
  // Stops the test on a wrong count, since the lines below index both definitions.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].id, "alpha");
  EXPECT_EQ(parsed[1].id, "beta");
  EXPECT_EQ(parsed[1].grammar, "source.beta");
  // The last three fields of beta are present but empty, which must give no comment syntax at all,
  // not one holding empty tokens.
  EXPECT_EQ(parsed[1].comment, std::nullopt);
}

// Runs of spaces and spaces at either end separate words without making empty ones, while letter
// case and leading dots stay: "  a  b.in   C " gives a, b.in and C. The row has no newline after
// it, so this also covers a last line that ends with the text.
TEST(LanguageTableParsing, ListFieldsAreWordsAsWritten) {
  auto parsed = parseTable("x\tX\ts.x\t  a  b.in   C \t.Rc  \tRscript\tx++\t\t\t");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].extensions, (std::set<std::string>{"a", "b.in", "C"}));
  EXPECT_EQ(parsed[0].fileNames, (std::set<std::string>{".Rc"}));
  EXPECT_EQ(parsed[0].interpreters, (std::set<std::string>{"Rscript"}));
  EXPECT_EQ(parsed[0].aliases, (std::set<std::string>{"x++"}));
}

TEST(LanguageTableParsing, CommentColumns) {
  using Block = CommentSyntax::Block;
  // The first three strings fill columns 7, 8 and 9 of a row. The line token and the block are
  // independent halves, so either may be missing from the result; only when both are missing is
  // there no value.
  struct Case {
    std::string line, open, close;
    std::optional<CommentSyntax> want;
  } cases[] = {
      {"", "", "", std::nullopt},
      {"#", "", "", CommentSyntax{"#", std::nullopt}},
      {"", "/*", "*/", CommentSyntax{std::nullopt, Block{"/*", "*/"}}},
      {"//", "/*", "*/", CommentSyntax{"//", Block{"/*", "*/"}}},
      {"\"\"", "\"\"\"", "\"\"\"", CommentSyntax{"\"\"", Block{"\"\"\"", "\"\"\""}}},
      // A closing token without an opening one is no block.
      {"", "", "*/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Five tabs after the grammar leave columns 3 to 6 empty and put the line token in column 7,
    // which brings the row to the ten fields it needs to be parsed.
    auto parsed = parseTable("x\tX\ts\t\t\t\t\t" + c.line + "\t" + c.open + "\t" + c.close);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].comment, c.want) << c.line << " " << c.open;
  }
}

// Must stand in the table's own order, which is by byte value: a hyphen sorts before letters, so
// ts-tags comes before tsv. Each piece of the literal except the last ends in a space; without it,
// the words on either side of the join would run into one id.
const char* const kIDs =
    "abap actionscript-3 ahk angular-html angular-ts apache apex applescript ara asciidoc asm astro awk ballerina bat "
    "beancount berry bibtex bicep bird2 blade bsl c c3 cadence cairo chapel clarity clojure cmake cobol codeowners "
    "codeql coffee common-lisp coq cpp crystal csharp css csv cue cypher d dart desktop diff docker dotenv edge elixir "
    "elm emacs-lisp erb erlang fennel fish fluent fortran-fixed-form fortran-free-form fsharp gdresource gdscript "
    "gdshader genie gherkin git-commit git-rebase gleam glimmer-js glimmer-ts gn go graphql groovy hack haml "
    "handlebars "
    "haskell haxe hcl hjson hlsl html html-derivative http hurl hxml hy imba ini java javascript jinja jison json "
    "json5 "
    "jsonc jsonl jsonnet jssm jsx julia just kdl kotlin kusto latex lean less liquid llvm log logo lua luau make "
    "markdown marko matlab mdc mdx mermaid mipsasm mojo moonbit move narrat nextflow nextflow-groovy nim nix nsis "
    "nushell objective-c objective-cpp ocaml odin openscad pascal perl php pkl plsql po polar postcss powerquery "
    "powershell prisma prolog proto pug puppet purescript python qml qmldir qss r raku razor rbs reg regexp rel riscv "
    "ron rosmsg rst ruby rust sas sass scala scheme scss sdbl shaderlab shellscript shellsession smalltalk smithy "
    "solidity soy sparql splunk sql ssh-config stata stylus surrealql svelte swift system-verilog systemd talonscript "
    "tasl templ terraform tex toml ts-tags tsv tsx turtle twig typescript typespec typst v vala vb verilog vhdl viml "
    "vue "
    "vue-html vue-vine vyper wasm wenyan wgsl wikitext wit wolfram xml xsl yaml zenscript zig";

// Gives the words as a vector, so they can be compared with ids gathered row by row. That
// comparison includes order, so expected lists are written in table order.
std::vector<std::string> spaced(const std::string& text) {
  auto words = LanguageCatalog::words(text);
  return {words.begin(), words.end()};
}

TEST(BuiltInTable, FormatAndIDs) {
  auto text = LanguageCatalog::builtInTable();
  // Rows are separated by newlines, not ended by them. A final newline would add an empty line to
  // the split and make the count below 232.
  EXPECT_NE(text.back(), '\n');
  auto lines = tableFields();
  ASSERT_EQ(lines.size(), 231u);
  std::vector<std::string> ids;
  for (const auto& f : lines) {
    // Has to stop the test on failure, because the checks below index columns up to 6.
    ASSERT_EQ(f.size(), 10u) << f[0];
    EXPECT_FALSE(f[1].empty()) << f[0];
    EXPECT_FALSE(f[2].empty()) << f[0];
    // The parser accepts extra spaces, so only the raw text can show that the list columns are
    // tidy: one space between words and none at the ends.
    for (int column : {3, 4, 5, 6}) {
      const std::string& list = f[static_cast<std::size_t>(column)];
      EXPECT_EQ(list.find("  "), std::string::npos) << f[0];
      EXPECT_TRUE(list.empty() || (list.front() != ' ' && list.back() != ' ')) << f[0];
    }
    // Column 5 is left out because interpreter names keep their capitals, as in Rscript and
    // MathKernel. Only ASCII capitals are refused, so aliases in other scripts pass.
    for (int column : {3, 4, 6})
      for (char ch : f[static_cast<std::size_t>(column)]) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << f[0];
    ids.push_back(f[0]);
  }
  // Equal neighbours would still count as sorted; the comparison with kIDs below is what rules out
  // a repeated, missing or extra id.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<std::string> want;
  std::istringstream in(kIDs);
  for (std::string id; in >> id;) want.push_back(id);
  EXPECT_EQ(ids, want);
}

TEST(BuiltInTable, ColumnFigures) {
  auto lines = tableFields();
  std::vector<std::string> noExtensions, withFileNames;
  int aliases = 0, lineTokens = 0, slashes = 0, hashes = 0, blocks = 0, cBlocks = 0, markupBlocks = 0;
  for (const auto& f : lines) {
    if (f[3].empty()) noExtensions.push_back(f[0]);
    if (!f[4].empty()) withFileNames.push_back(f[0]);
    // Each comparison adds one or zero. The narrower counts are parts of the wider ones: 59
    // slashes and 33 hashes out of 127 line tokens leave 35 rows with some other token, such as
    // graphql. A row can count in several figures: html has "//" as well as the markup block.
    aliases += !f[6].empty();
    lineTokens += !f[7].empty();
    slashes += f[7] == "//";
    hashes += f[7] == "#";
    blocks += !f[8].empty();
    cBlocks += f[8] == "/*" && f[9] == "*/";
    markupBlocks += f[8] == "<!--" && f[9] == "-->";
  }
  EXPECT_EQ(noExtensions, spaced("angular-html angular-ts codeowners genie git-commit git-rebase html-derivative jsonl "
                                 "jsx logo mdc mojo narrat nextflow-groovy objective-cpp puppet qmldir qss rel systemd "
                                 "tex ts-tags tsx typst vb vue-html vue-vine wenyan"));
  EXPECT_EQ(withFileNames, spaced("apache bat bird2 clojure cmake codeowners coffee docker dotenv elixir emacs-lisp "
                                  "erlang gdresource git-commit gn groovy ini javascript json jsonc just lua make "
                                  "markdown nextflow nim nushell perl php puppet python r ruby shellscript ssh-config "
                                  "toml viml xml yaml"));
  EXPECT_EQ(aliases, 78);
  EXPECT_EQ(lineTokens, 127);
  EXPECT_EQ(slashes, 59);
  EXPECT_EQ(hashes, 33);
  EXPECT_EQ(blocks, 94);
  EXPECT_EQ(cBlocks, 75);
  EXPECT_EQ(markupBlocks, 11);
}

// Compares whole rows byte for byte, so a change to any column of these languages has to be copied
// here, including the tabs that stand for empty columns.
TEST(BuiltInTable, TellingLines) {
  const char* const lines[] = {
      "c\tC\tsource.c\tb c cats h h.in idc opencl pc upc x xbm xpm xs\t\ttcc\t\t//\t/*\t*/",
      "python\tPython\tsource.python\tbzl cgi eb fcgi gyp gypi lmi py py3 pyde pyi pyp pyt pyw rpy sage sagews smk "
      "snakefile spec star tac wsgi xpy xsh\t.gclient buck build build.bazel deps module.bazel sconscript sconstruct "
      "snakefile tiltfile workspace workspace.bazel workspace.bzlmod wscript\tpy pypy pypy3 python python2 python3 "
      "uv\tpy\t#\t\t",
      "make\tMakefile\tsource.makefile\tmak make makefile mk mkfile\tbsdmakefile gnumakefile kbuild makefile "
      "makefile.am makefile.boot makefile.frag makefile.in makefile.inc makefile.pc makefile.sco makefile.wat "
      "mkfile\tmake\tmakefile\t#\t\t",
      "apache\tApache Conf\tsource.apacheconf\tapacheconf conf envvars htaccess htgroups htpasswd vhost\t.htaccess "
      "apache2.conf httpd.conf\t\t\t\t\t",
      "dotenv\tdotEnv\tsource.dotenv\tenv\t.env .env.ci .env.dev .env.development .env.development.local .env.example "
      ".env.local .env.prod .env.production .env.sample .env.staging .env.template .env.test .env.testing\t\t\t#\t\t",
      "typescript\tTypeScript\tsource.ts\tcts mts ts\t\tbun deno node ts-node tsx\tcts mts ts\t\t\t",
      "jsx\tJSX\tsource.js.jsx\t\t\t\t\t\t\t",
      "graphql\tGraphQL\tsource.graphql\tgql graphcool graphql graphqls\t\t\tgql\t\"\"\t\"\"\"\t\"\"\"",
      "html\tHTML\ttext.html.basic\thta htm html html.hl kit mtml xht xhtml\t\t\t\t//\t<!--\t-->",
      "json\tJSON\tsource.json\t4dform 4dproject avsc epj geojson gltf har ice ipynb json json-tmlanguage "
      "json.example jsonl maxhelp maxpat maxproj mcmeta mxt pat sarif slnlaunch tact tfstate tfstate.backup topojson "
      "webapp webmanifest yy yyp\t.all-contributorsrc .arcconfig .auto-changelog .c8rc .htmlhintrc .imgbotconfig "
      ".nycrc .releaserc .secrets.baseline .tern-config .tern-project .watchmanconfig bun.lock composer.lock deno.lock "
      "flake.lock mcmod.info module.bazel.lock notebook package.resolved pipfile.lock\t\t\t\t/*\t*/",
  };
  std::string text(LanguageCatalog::builtInTable());
  for (const char* line : lines) {
    std::string id = std::string(line).substr(0, std::string(line).find('\t'));
    // The newlines on both sides make the match cover a full row, not the tail of a longer one.
    // The first row has no newline before it, hence starts_with. The last row has none after it,
    // so it can't be listed above.
    bool found =
        text.starts_with(std::string(line) + "\n") || text.find("\n" + std::string(line) + "\n") != std::string::npos;
    EXPECT_TRUE(found) << id;
  }
}

TEST(BuiltInTable, InterpreterColumn) {
  // Values are the column's raw text, so word order and case count. An interpreter may belong to
  // more than one language: bun, deno and node stand under both javascript and typescript.
  const std::map<std::string, std::string> want = {
      {"applescript", "osascript"},
      {"awk", "awk gawk mawk nawk"},
      {"c", "tcc"},
      {"clojure", "bb"},
      {"coffee", "coffee"},
      {"common-lisp", "ccl clisp ecl lisp sbcl"},
      {"crystal", "crystal"},
      {"dart", "dart"},
      {"elixir", "elixir"},
      {"erlang", "escript"},
      {"fennel", "fennel"},
      {"fish", "fish"},
      {"gn", "gn"},
      {"groovy", "groovy"},
      {"haskell", "runghc runhaskell runhugs"},
      {"hy", "hy"},
      {"javascript", "bun chakra d8 deno gjs js node nodejs qjs rhino v8 v8-shell"},
      {"julia", "julia"},
      {"lua", "lua luajit"},
      {"luau", "luau"},
      {"make", "make"},
      {"nextflow", "nextflow"},
      {"nushell", "nu nush"},
      {"ocaml", "ocaml ocamlrun ocamlscript"},
      {"pascal", "instantfpc"},
      {"perl", "cperl perl"},
      {"php", "php"},
      {"pkl", "pkl"},
      {"powershell", "pwsh"},
      {"prolog", "swipl yap"},
      {"python", "py pypy pypy3 python python2 python3 uv"},
      {"r", "Rscript"},
      {"raku", "perl6 raku rakudo"},
      {"ruby", "jruby macruby rake rbx ruby"},
      {"rust", "rust-script"},
      {"scala", "scala"},
      {"scheme", "bigloo chicken csi gosh guile r6rs scheme"},
      {"shellscript", "ash bash dash ksh mksh pdksh rc sh zsh"},
      {"typescript", "bun deno node ts-node tsx"},
      {"wolfram", "MathKernel Mathematica MathematicaScript WolframKernel WolframNB math wolfram wolframscript"},
  };
  // Holds only rows with a filled column, so the comparison fails both when a listed language
  // loses its interpreters and when an unlisted one gains some.
  std::map<std::string, std::string> got;
  for (const auto& f : tableFields())
    if (!f[5].empty()) got[f[0]] = f[5];
  EXPECT_EQ(got, want);
}

TEST(BuiltInTable, ParsesToPlainDefinitions) {
  auto parsed = parseTable(LanguageCatalog::builtInTable());
  // The same number as the raw row count in FormatAndIDs, which shows that the parser skipped no
  // row as malformed. Both numbers change when a language is added or removed.
  ASSERT_EQ(parsed.size(), 231u);
  for (const auto& d : parsed) {
    // The ten columns carry nothing for symbols, icon, server or certainty of text, so every
    // parsed definition must hold these plain values, and its family and server names must come
    // out as its own id.
    EXPECT_EQ(d.symbols, LanguageDefinition::SymbolStyle::code) << d.id;
    EXPECT_EQ(d.icon, LanguageDefinition::IconStyle::code) << d.id;
    EXPECT_EQ(d.server, std::nullopt) << d.id;
    EXPECT_FALSE(d.isCertainlyText) << d.id;
    EXPECT_EQ(d.familyName(), d.id);
    EXPECT_EQ(d.languageServerID(), d.id);
  }
  auto wenyan = std::find_if(parsed.begin(), parsed.end(), [](const auto& d) { return d.id == "wenyan"; });
  ASSERT_NE(wenyan, parsed.end());
  // The alias is spelled as UTF-8 bytes, and finding it shows that bytes beyond ASCII come through
  // the parser unchanged.
  EXPECT_TRUE(wenyan->aliases.contains("\xE6\x96\x87\xE8\xA8\x80"));
  auto cpp = std::find_if(parsed.begin(), parsed.end(), [](const auto& d) { return d.id == "cpp"; });
  EXPECT_TRUE(cpp->aliases.contains("c++"));
}

}  // namespace
}  // namespace language_table_test
}  // namespace vesk
