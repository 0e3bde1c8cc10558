/*
 * Checks two sources of symbols that share one result type: answers of a language server given as
 * JSON, and a plain scan of source text. Both turn their input into a flat list with 1-based lines
 * and columns, where nesting survives only as the name of the container. The server tests decode
 * literal JSON and pass it to the readers; the scan tests pass a text with a path, whose name
 * selects the language rules. Expected lists are compared whole, so order, kind and container
 * count as much as the names.
 */
#include "VeskCore/language_servers/document_symbol.h"

#include <gtest/gtest.h>

#include "VeskCore/language_servers/simple_symbols.h"

namespace vesk {

// gtest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// DocumentSymbol; in the anonymous namespace below it would not be found. A missing container
// prints as a dash.
void PrintTo(const DocumentSymbol& s, std::ostream* os) {
  *os << s.id() << " " << DocumentSymbol::rawValue(s.kind) << " in " << s.container.value_or("-");
}

namespace document_symbol_test {
namespace {

using Kind = DocumentSymbol::Kind;

// Text that does not decode marks the test as failed but does not end it: the caller goes on with
// a default value, and the message shows the text.
JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

// Builds an expected value by position, so the arguments follow the field order. Line and column
// are 1-based; the path stays empty for symbols of a single document.
DocumentSymbol symbol(std::string name, Kind kind, std::optional<std::string> container, std::int64_t line,
                      std::int64_t column, std::optional<std::string> path = std::nullopt) {
  return {std::move(name), kind, std::move(container), line, column, std::move(path)};
}

TEST(DocumentSymbols, HierarchicalAnswer) {
  auto symbols = LSP::documentSymbols(json(R"([
    {"name":"Shape","kind":5,"range":{"start":{"line":2,"character":0},"end":{"line":9,"character":1}},
     "selectionRange":{"start":{"line":2,"character":7},"end":{"line":2,"character":12}},
     "children":[
       {"name":"area","kind":6,"containerName":"ignored","selectionRange":{"start":{"line":4,"character":9}}},
       {"name":"width","kind":8,"range":{"start":{"line":3,"character":2}}}]},
    {"name":"twin","kind":12,"range":{"start":{"line":0,"character":9}}},
    {"name":"first","kind":12,"range":{"start":{"line":0,"character":4}}},
    {"name":"broken","kind":12,"selectionRange":"x","range":{"start":{"line":1,"character":0}},
     "children":[{"name":"lost","range":{"start":{"line":1,"character":3}}}]},
    {"name":"negative","range":{"start":{"line":-1,"character":0}}},
    {"kind":12,"range":{"start":{"line":1,"character":0}}}
  ])"));
  // Sorted by line and then column, with one added to both: first at 0:4 becomes 1:5 and comes
  // before twin at 0:9, although twin was sent earlier.
  EXPECT_EQ(symbols, (std::vector<DocumentSymbol>{
                         symbol("first", Kind::function, std::nullopt, 1, 5),
                         symbol("twin", Kind::function, std::nullopt, 1, 10),
                         symbol("Shape", Kind::type, std::nullopt, 3, 8),
                         symbol("width", Kind::property, "Shape", 4, 3),
                         symbol("area", Kind::method, "Shape", 5, 10),
                     }));
  EXPECT_TRUE(LSP::documentSymbols(json(R"({"name":"x"})")).empty());
}

TEST(DocumentSymbols, FlatAnswerAndSamePlaceKeepsTheParentFirst) {
  // The flat form has no nesting, so here containerName does supply the container. The method is
  // sent before its class and must be sorted behind it.
  auto flat = LSP::documentSymbols(json(R"([
    {"name":"m","kind":6,"containerName":"C","location":{"uri":"file:///a.py","range":{"start":{"line":5,"character":4}}}},
    {"name":"C","kind":5,"location":{"uri":"file:///a.py","range":{"start":{"line":1,"character":0}}}}
  ])"));
  EXPECT_EQ(flat, (std::vector<DocumentSymbol>{symbol("C", Kind::type, std::nullopt, 2, 1),
                                               symbol("m", Kind::method, "C", 6, 5)}));
  // Parent and child start at the same place, so position cannot order them; the parent must still
  // come first.
  auto same = LSP::documentSymbols(json(R"([{"name":"outer","kind":2,"range":{"start":{"line":0,"character":0}},
    "children":[{"name":"inner","kind":12,"range":{"start":{"line":0,"character":0}}}]}])"));
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].name, "outer");
  EXPECT_EQ(same[1].container, "outer");
}

TEST(DocumentSymbols, WorkspaceAnswer) {
  auto symbols = LSP::workspaceSymbols(json(R"([
    {"name":"b","kind":12,"containerName":"ns","location":{"uri":"file:///src/b.c",
      "range":{"start":{"line":4,"character":2},"end":{"line":4,"character":3}}}},
    {"name":"a","kind":23,"location":{"uri":"file:///src/a%20b.c"}},
    {"name":"c","location":{"uri":"https://x/c.c","range":{"start":{"line":1,"character":1}}}},
    {"name":"d","location":{"uri":"file:///d.c","range":{"start":{"character":6}}}},
    {"location":{"uri":"file:///e.c"}}
  ])"));
  EXPECT_EQ(symbols, (std::vector<DocumentSymbol>{symbol("b", Kind::function, "ns", 5, 3, "/src/b.c"),
                                                  symbol("a", Kind::type, std::nullopt, 1, 1, "/src/a b.c"),
                                                  symbol("d", Kind::other, std::nullopt, 1, 7, "/d.c")}));
  EXPECT_EQ(symbols[0].id(), "/src/b.c:5:3:b");
  // Without a path the id keeps its leading colon.
  EXPECT_EQ(symbol("x", Kind::heading, std::nullopt, 2, 1).id(), ":2:1:x");
}

TEST(DocumentSymbols, Kinds) {
  struct Row {
    std::optional<std::int64_t> lsp;
    Kind kind;
  };
  // The protocol numbers kinds from 1 to 26, so 0 and 27 test both outer edges. A missing number
  // and valid kinds with no counterpart here, such as 1 and 20, become other.
  for (const Row& row : std::vector<Row>{{std::nullopt, Kind::other}, {0, Kind::other}, {1, Kind::other},
                                         {2, Kind::module}, {4, Kind::module}, {5, Kind::type}, {26, Kind::type},
                                         {9, Kind::method}, {22, Kind::property}, {12, Kind::function},
                                         {13, Kind::variable}, {14, Kind::constant}, {20, Kind::other},
                                         {27, Kind::other}}) {
    EXPECT_EQ(DocumentSymbol::kindFromLSP(row.lsp), row.kind) << row.lsp.value_or(-1);
  }
  EXPECT_EQ(DocumentSymbol::rawValue(Kind::heading), "heading");
  EXPECT_EQ(DocumentSymbol::kindFromRaw("constant"), Kind::constant);
  // Raw names compare with case, so a capital letter gives no kind.
  EXPECT_EQ(DocumentSymbol::kindFromRaw("Function"), std::nullopt);
}

struct ScanCase {
  const char* name;
  // Selects the rules by extension or by the whole name, as with Makefile; an unknown extension
  // falls back to the general code rules.
  std::string path;
  std::string text;
  std::vector<DocumentSymbol> symbols;
};

class SimpleScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SimpleScan, FindsTheSymbols) {
  EXPECT_EQ(SimpleSymbols::scan(GetParam().text, GetParam().path, 100), GetParam().symbols);
}

// Columns count UTF-16 units from 1: before go stand 14 single units and an emoji of two, so it
// starts at 17, while counting bytes would give 19. A C head without a semicolon is a function and
// a prototype is nothing. YAML keys deeper than the second level are left out. A carriage return
// with its line feed is one break, and a lone carriage return or U+2028 also ends a line. That
// literal is split because the d after the escape would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, SimpleScan,
    ::testing::Values(
        ScanCase{"ModifiersAndFunc", "a.swift", "public static func load(x: Int) {\n",
                 {symbol("load", Kind::function, std::nullopt, 1, 20)}},
        ScanCase{"CallStatementIsNothing", "a.c", "  return compute(x);\nfoo(1);\n", {}},
        ScanCase{"Define", "a.c", "#define LIMIT 10\n", {symbol("LIMIT", Kind::constant, std::nullopt, 1, 9)}},
        ScanCase{"CFunctionHead", "a.c", "static int *make_list(int n)\n{\n",
                 {symbol("make_list", Kind::function, std::nullopt, 1, 13)}},
        ScanCase{"Prototype", "a.c", "int make_list(int n);\n", {}},
        ScanCase{"GoMethod", "a.go", "func (s *Server) Serve(l net.Listener) error {\n",
                 {symbol("Serve", Kind::method, std::nullopt, 1, 18)}},
        ScanCase{"TypesAndArrowFunctions", "a.ts",
                 "export default class Widget {\nconst onClick = async (e) => {\n  let x = 5;\n",
                 {symbol("Widget", Kind::type, std::nullopt, 1, 22), symbol("onClick", Kind::function, std::nullopt, 2, 7)}},
        ScanCase{"RustPubForms", "a.rs", "pub(crate) fn run() {}\npub struct Stack<T> {\n",
                 {symbol("run", Kind::function, std::nullopt, 1, 15), symbol("Stack", Kind::type, std::nullopt, 2, 12)}},
        ScanCase{"ShellFunctions", "a.sh", "build() {\nfunction clean-all () {\necho done\n",
                 {symbol("build", Kind::function, std::nullopt, 1, 1), symbol("clean-all", Kind::function, std::nullopt, 2, 10)}},
        ScanCase{"MakeTargetsNotAssignments", "Makefile", "all: build\nCC := gcc\n\tcc -o x: y\nclean:\n",
                 {symbol("all", Kind::function, std::nullopt, 1, 1), symbol("clean", Kind::function, std::nullopt, 4, 1)}},
        ScanCase{"KeysAtTwoLevels", "a.yaml", "name: x\n  child: y\n    deep: z\n\"quoted\": 1\n",
                 {symbol("name", Kind::property, std::nullopt, 1, 1), symbol("child", Kind::property, std::nullopt, 2, 3),
                  symbol("quoted", Kind::property, std::nullopt, 4, 1)}},
        ScanCase{"Sections", "a.ini", "[core]\nx = 1\n[[bin]]\n",
                 {symbol("core", Kind::module, std::nullopt, 1, 2), symbol("bin", Kind::module, std::nullopt, 3, 3)}},
        ScanCase{"StyleSheetBlocks", "a.css", ".button:hover {\n  color: red;\n@media (x) {\n",
                 {symbol(".button:hover", Kind::type, std::nullopt, 1, 1), symbol("@media (x)", Kind::type, std::nullopt, 3, 1)}},
        ScanCase{"UnknownLanguageUsesCode", "notes.unknownext", "def run():\n",
                 {symbol("run", Kind::function, std::nullopt, 1, 5)}},
        // An emoji is two UTF-16 units (and four bytes) before the name.
        ScanCase{"ColumnsInUTF16", "a.swift", "@tag(\"\xF0\x9F\x98\x80\") func go() {}\ndef f\xC3\xA9():\n",
                 {symbol("go", Kind::function, std::nullopt, 1, 17), symbol("f\xC3\xA9", Kind::function, std::nullopt, 2, 5)}},
        ScanCase{"LineBreaksOfEveryKind", "a.py", "x\rdef a(): pass\r\ndef b(): pass\xE2\x80\xA8" "def c(): pass\n",
                 {symbol("a", Kind::function, std::nullopt, 2, 5), symbol("b", Kind::function, std::nullopt, 3, 5),
                  symbol("c", Kind::function, std::nullopt, 4, 5)}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SimpleSymbols, LongLinesAndLimits) {
  // Line 2 is 1001 units long and would match.
  std::string text = "def a(): pass\n" + std::string(992, 'x') + " def b():\n" + "def c(): pass\n";
  auto symbols = SimpleSymbols::scan(text, "a.py", 100);
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[1], symbol("c", Kind::function, std::nullopt, 3, 5)) << "later lines keep their numbers";
  std::string exactly = std::string(992, ' ') + "def b():";
  EXPECT_EQ(SimpleSymbols::scan(exactly, "a.py", 10).size(), 1u) << "1000 units is not too long";

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "def f" + std::to_string(i) + "(): pass\n";
  // The limit keeps the first symbols in text order, f0 to f2, and a limit of zero gives none.
  auto three = SimpleSymbols::scan(ten, "a.py", 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].name, "f2");
  EXPECT_TRUE(SimpleSymbols::scan(ten, "a.py", 0).empty());
}

TEST(SimpleSymbols, MarkdownHeadings) {
  // A heading needs one to six signs at the start of the line, then a space and some text; closing
  // signs are cut from the name. Headings inside a fence are ignored, and the indented tilde line
  // ends the fence, so Third counts again. The container is the nearest earlier heading of a
  // higher level: Third belongs to Second, while Next, at the top level, has none.
  const std::string text =
      "#NoSpace\n"
      "####### seven\n"
      "# Top\n"
      "text\n"
      "## Second ##\n"
      "```\n"
      "# in a fence\n"
      "   ~~~\n"
      "### Third\n"
      "   # indented\n"
      "#   \n"
      "# Next\n";
  EXPECT_EQ(SimpleSymbols::scan(text, "README.md", 100),
            (std::vector<DocumentSymbol>{symbol("Top", Kind::heading, std::nullopt, 3, 1),
                                         symbol("Second", Kind::heading, "Top", 5, 1),
                                         symbol("Third", Kind::heading, "Second", 9, 1),
                                         symbol("Next", Kind::heading, std::nullopt, 12, 1)}));
  EXPECT_EQ(SimpleSymbols::headings("# a\n# b\n# c\n", 2).size(), 2u);
}

}  // namespace
}  // namespace document_symbol_test
}  // namespace vesk
