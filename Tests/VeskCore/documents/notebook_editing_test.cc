// Notebook edits that keep the file's own formatting: exact bytes for small
// files, and on Jupyter's own notebook a git diff of only the touched lines
// and a file nbformat still validates.
#include "VeskCore/documents/notebook_editing.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/notebook.h"
#include "document_tools.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace notebook_editing_test {
namespace {

using NotebookEditing::Failure;
using NotebookEditing::NewCell;

// A notebook as Jupyter writes it: one space per level.
const std::string kTwoCells = R"nb({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": 1,
   "id": "first",
   "metadata": {},
   "outputs": [
    {
     "name": "stdout",
     "output_type": "stream",
     "text": "1\n"
    }
   ],
   "source": "print(1)"
  },
  {
   "cell_type": "markdown",
   "id": "second",
   "metadata": {},
   "source": [
    "# Title\n",
    "text"
   ]
  }
 ],
 "metadata": {},
 "nbformat": 4,
 "nbformat_minor": 5
}
)nb";

// Changes the first match only. A missing match is reported and the text comes back unchanged, so
// a wrong expectation can't pass unnoticed as an edit that did nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// If the edit succeeded, the EXPECT has already failed the test, and the kind returned then is
// just a filler that avoids reading an error that isn't there.
Failure::Kind failureOf(const tl::expected<std::string, Failure>& result) {
  EXPECT_FALSE(result);
  return result ? Failure::Kind::notANotebook : test::errorOf(result).kind;
}

// Whatever form the source had, it is written back as a list with one string per line, each
// keeping its line break: "a\nb" gives two items, the first with the break. The bytes around the
// value stay as they were.
TEST(NotebookSource, WrittenAsLines) {
  auto edited = NotebookEditing::replacingSource(kTwoCells, 0, std::nullopt, "a\nb");
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, replaced(kTwoCells, R"nb("source": "print(1)")nb", "\"source\": [\n    \"a\\n\",\n    \"b\"\n   ]"));
  // An empty source becomes an empty list on one line, not a list holding an empty string.
  auto emptied = NotebookEditing::replacingSource(kTwoCells, 1, std::nullopt, "");
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, replaced(kTwoCells, "[\n    \"# Title\\n\",\n    \"text\"\n   ]", "[]"));
  // Carriage-return line feeds end lines; a lone carriage return does not.
  auto crlf = NotebookEditing::replacingSource(kTwoCells, 0, std::nullopt, "a\r\nb\rc\n");
  ASSERT_TRUE(crlf);
  // A break at the very end adds no empty item: the text gives two items, the second holding the
  // lone carriage return in its middle.
  EXPECT_NE(crlf->find("[\n    \"a\\r\\n\",\n    \"b\\rc\\n\"\n   ]"), std::string::npos) << *crlf;
}

TEST(NotebookSource, ExpectedSourceGuardsTheEdit) {
  // Cell 0 holds print(1), so an edit based on print(2) was made against an older text and is
  // refused.
  EXPECT_EQ(failureOf(NotebookEditing::replacingSource(kTwoCells, 0, "print(2)", "x")), Failure::Kind::changedMeanwhile);
  // The file stores this source as a list; its items are joined before they are compared with the
  // expected text.
  EXPECT_TRUE(NotebookEditing::replacingSource(kTwoCells, 1, "# Title\ntext", "x"));
  // Canonically equal texts are the same source.
  std::string accented = replaced(kTwoCells, "    \"text\"\n", "    \"caf\\u00e9\"\n");
  // The file holds the single code point U+00E9 while the caller passes e followed by U+0301. A
  // comparison of bytes would call them different.
  EXPECT_TRUE(NotebookEditing::replacingSource(accented, 1, "# Title\ncafe\u0301", "x"));
  // The cell is there but has no source member to replace, and that counts as noSuchCell too.
  std::string noSource = replaced(kTwoCells, ",\n   \"source\": \"print(1)\"", "");
  EXPECT_EQ(failureOf(NotebookEditing::replacingSource(noSource, 0, std::nullopt, "x")), Failure::Kind::noSuchCell);
}

TEST(NotebookCellsAdded, AfterTheLastCell) {
  // A fixed id source makes the result exact. The new cell gets the first eight characters in
  // lower case: ABCDEF12-0000... becomes abcdef12.
  NotebookEditing::InsertOptions options{[] { return std::string("ABCDEF12-0000-4000-8000-000000000000"); }};
  // The index names the cell to insert after. Here it is the last one, so its closing brace gains
  // a comma and the new cell ends without one.
  auto edited = NotebookEditing::insertingCell(kTwoCells, 1, NewCell::code, options);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, replaced(kTwoCells, "    \"text\"\n   ]\n  }\n", R"(    "text"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "abcdef12",
   "metadata": {},
   "outputs": [],
   "source": []
  }
)"));
  // Index -1 means before the first cell. The comma now follows the new cell, and a Markdown cell
  // gets neither an execution count nor outputs.
  auto first = NotebookEditing::insertingCell(kTwoCells, -1, NewCell::markdown, options);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, replaced(kTwoCells, " \"cells\": [\n", R"( "cells": [
  {
   "cell_type": "markdown",
   "id": "abcdef12",
   "metadata": {},
   "source": []
  },
)"));
  // With two cells the valid positions are -1, 0 and 1; the values on both sides of that range are
  // refused.
  EXPECT_EQ(failureOf(NotebookEditing::insertingCell(kTwoCells, 2, NewCell::code)), Failure::Kind::noSuchCell);
  EXPECT_EQ(failureOf(NotebookEditing::insertingCell(kTwoCells, -2, NewCell::code)), Failure::Kind::noSuchCell);
}

TEST(NotebookCellsAdded, IntoAnEmptyList) {
  std::string empty = "{\n  \"cells\": [],\n  \"nbformat\": 4,\n  \"nbformat_minor\": 4\n}";
  // With no cells there is nothing to insert after, so -1 is the sole valid position.
  EXPECT_EQ(failureOf(NotebookEditing::insertingCell(empty, 0, NewCell::code)), Failure::Kind::noSuchCell);
  // The list on one line is opened up using the file's own indent: with two spaces per level the
  // cell stands at four and its members at six. Format 4.4 gets no id.
  auto edited = NotebookEditing::insertingCell(empty, -1, NewCell::markdown);
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited,
            "{\n  \"cells\": [\n    {\n      \"cell_type\": \"markdown\",\n      \"metadata\": {},\n"
            "      \"source\": []\n    }\n  ],\n  \"nbformat\": 4,\n  \"nbformat_minor\": 4\n}");
}

TEST(NotebookCellsAdded, IdsByFormatVersion) {
  // Gives the id of the inserted cell, or nothing if it has none. The texts passed in have empty
  // cell lists, so the first id found belongs to the new cell.
  auto idOf = [](const std::string& text) -> std::optional<std::string> {
    auto edited = NotebookEditing::insertingCell(text, -1, NewCell::code);
    EXPECT_TRUE(edited);
    std::size_t at = edited ? edited->find("\"id\": \"") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    // Seven is the length of the searched text, from the quote before id to the quote that opens
    // the value.
    at += 7;
    return edited->substr(at, edited->find('"', at) - at);
  };
  EXPECT_EQ(idOf(R"({"cells": [], "nbformat": 4, "nbformat_minor": 4})"), std::nullopt);
  // The major version decides first: 3.9 is older than 4.5 although its minor number is higher.
  EXPECT_EQ(idOf(R"({"cells": [], "nbformat": 3, "nbformat_minor": 9})"), std::nullopt);
  // Ids are left out just for a version known to be older than 4.5. A missing minor number, or a
  // major one written as a string, gets an id.
  for (const char* text : {R"({"cells": [], "nbformat": 4, "nbformat_minor": 5})", R"({"cells": [], "nbformat": 4})",
                           R"({"cells": [], "nbformat": "4", "nbformat_minor": 1})"}) {
    auto id = idOf(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->size(), 8u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
}

TEST(NotebookCellsAdded, IdsAreNeverRepeated) {
  std::string taken = replaced(kTwoCells, "\"id\": \"first\"", "\"id\": \"abcdef12\"");
  int draws = 0;
  // The first two draws give ABCDEF12, which in lower case is the id already in the file, and the
  // third gives 00000042. Three draws in all show that the comparison is made after lowering the
  // case and that drawing stops at the first free id.
  NotebookEditing::InsertOptions options{[&draws] {
    return std::string(++draws < 3 ? "ABCDEF12" : "00000042") + "-0000-4000-8000-000000000000";
  }};
  auto edited = NotebookEditing::insertingCell(taken, 1, NewCell::markdown, options);
  ASSERT_TRUE(edited);
  EXPECT_EQ(draws, 3);
  EXPECT_NE(edited->find("\"id\": \"00000042\""), std::string::npos);
}

TEST(NotebookCellsRemoved, FirstLastAndOnly) {
  // Deleting the first cell takes its whole lines, from the start of its brace line to the start
  // of the next cell's, so its comma goes with it.
  auto first = NotebookEditing::deletingCell(kTwoCells, 0);
  ASSERT_TRUE(first);
  // Two spaces and a brace after a line break match cells alone, as the output object is indented
  // deeper. Adding 1 steps over the break to the start of the line.
  std::size_t cellStart = kTwoCells.find("\n  {") + 1;
  std::size_t secondStart = kTwoCells.find("\n  {", cellStart) + 1;
  EXPECT_EQ(*first, kTwoCells.substr(0, cellStart) + kTwoCells.substr(secondStart));

  auto last = NotebookEditing::deletingCell(kTwoCells, 1);
  ASSERT_TRUE(last);
  // Adding 4 passes the break, two spaces and the brace, and stops before the comma. Deleting the
  // last cell has to take that comma along, or the list would end in one and no longer be JSON.
  std::size_t firstEnd = kTwoCells.find("\n  },") + 4;
  std::size_t secondEnd = kTwoCells.find("\n  }\n") + 4;
  EXPECT_EQ(*last, kTwoCells.substr(0, firstEnd) + kTwoCells.substr(secondEnd));

  // Works on the result of the deletion before. The emptied list closes up to a bare pair of
  // brackets, and the file's final line break stays.
  auto only = NotebookEditing::deletingCell(*last, 0);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, "{\n \"cells\": [],\n \"metadata\": {},\n \"nbformat\": 4,\n \"nbformat_minor\": 5\n}\n");
}

TEST(NotebookOutputsCleared, OnlyOutputsAndCounts) {
  auto all = NotebookEditing::clearingOutputs(kTwoCells, std::nullopt);
  ASSERT_TRUE(all);
  // Adding 11 lands on the opening bracket itself, and 5 on the next line lands just past the
  // closing one. The pair of brackets put between them therefore replaces the whole value and
  // leaves the comma alone.
  std::size_t open = kTwoCells.find("\"outputs\": [") + 11;
  std::size_t close = kTwoCells.find("\n   ],") + 5;
  std::string expected = kTwoCells.substr(0, open) + "[]" + kTwoCells.substr(close);
  EXPECT_EQ(*all, replaced(expected, "\"execution_count\": 1", "\"execution_count\": null"));
  // The index is valid, so this is a success that returns the same bytes, not a failure.
  auto one = NotebookEditing::clearingOutputs(kTwoCells, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, kTwoCells) << "a Markdown cell has nothing to clear";
  std::string none = R"({"cells": []})";
  EXPECT_EQ(NotebookEditing::clearingOutputs(none, std::nullopt), none);
}

TEST(NotebookEditFailures, IndicesAndShapes) {
  // Index -1 has a meaning for insertion only; the other three edits refuse it like an index past
  // the end.
  for (std::int64_t index : {-1, 2}) {
    EXPECT_EQ(failureOf(NotebookEditing::deletingCell(kTwoCells, index)), Failure::Kind::noSuchCell);
    EXPECT_EQ(failureOf(NotebookEditing::replacingSource(kTwoCells, index, std::nullopt, "x")), Failure::Kind::noSuchCell);
    EXPECT_EQ(failureOf(NotebookEditing::clearingOutputs(kTwoCells, index)), Failure::Kind::noSuchCell);
  }
  // Only strict JSON is edited, even where the cells could be found.
  for (const std::string& text : {std::string("not json"), std::string("[{\"cells\": []}]"), std::string("{\"cells\": {}}"),
                                  std::string("{\"cells\": [], // note\n}"), kTwoCells.substr(0, kTwoCells.size() - 3)}) {
    // Index -1 is valid for insertion even into an empty list, so the failure comes from the text
    // and not from the index. The last text in the list lacks its closing brace.
    EXPECT_EQ(failureOf(NotebookEditing::insertingCell(text, -1, NewCell::code)), Failure::Kind::notANotebook) << text;
    EXPECT_EQ(failureOf(NotebookEditing::clearingOutputs(text, std::nullopt)), Failure::Kind::notANotebook) << text;
  }
}

TEST(NotebookEditFailures, MembersNamedTwice) {
  // The page shows the last "cells"; an edit of the first would change a cell nobody sees.
  std::string twice = replaced(kTwoCells, "\"metadata\": {},\n \"nbformat\"",
                               "\"cells\": [{\"cell_type\": \"code\", \"source\": \"shown\"}],\n \"metadata\": {},\n \"nbformat\"");
  // The parser refuses the file as well, so the edits and the page agree that there is no notebook
  // here.
  ASSERT_FALSE(Notebook::parse(twice));
  EXPECT_EQ(failureOf(NotebookEditing::replacingSource(twice, 0, std::nullopt, "x")), Failure::Kind::notANotebook);
  EXPECT_EQ(failureOf(NotebookEditing::insertingCell(twice, -1, NewCell::code)), Failure::Kind::notANotebook);
  EXPECT_EQ(failureOf(NotebookEditing::deletingCell(twice, 0)), Failure::Kind::notANotebook);
  EXPECT_EQ(failureOf(NotebookEditing::clearingOutputs(twice, std::nullopt)), Failure::Kind::notANotebook);
  EXPECT_TRUE(NotebookEditing::hasDuplicateTopLevelKeys("{\"a\": 1, \"b\": {\"c\": 1}, \"\\u0061\": 2}"));
  // Repeats inside a nested object, and equal strings in an array, don't count as repeated
  // top-level names.
  EXPECT_FALSE(NotebookEditing::hasDuplicateTopLevelKeys("{\"a\": {\"a\": 1, \"a\": 2}, \"b\": [\"a\", \"a\"]}"));

  // A cell that names its source twice is shown by its last, and that is the one edited.
  std::string cell = replaced(kTwoCells, "\"source\": \"print(1)\"", "\"source\": \"hidden\",\n   \"source\": \"print(1)\"");
  ASSERT_EQ(Notebook::parse(cell)->cells[0].source, "print(1)");
  // The guard compares with the last source, the one shown. A caller holding the first one is told
  // that the text has changed.
  EXPECT_EQ(failureOf(NotebookEditing::replacingSource(cell, 0, std::string("hidden"), "x")),
            Failure::Kind::changedMeanwhile);
  auto edited = NotebookEditing::replacingSource(cell, 0, std::string("print(1)"), "print(2)");
  ASSERT_TRUE(edited);
  // The first, hidden source member keeps its bytes; just the shown one is rewritten.
  EXPECT_EQ(*edited, replaced(cell, "\"source\": \"print(1)\"", "\"source\": [\n    \"print(2)\"\n   ]"));
  EXPECT_EQ(Notebook::parse(*edited)->cells[0].source, "print(2)");
}

TEST(NotebookEditing, CarriageReturnFilesGetLineFeeds) {
  std::string crlf;
  // Turns each line feed of the sample into a carriage return and line feed.
  for (char c : kTwoCells) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto edited = NotebookEditing::insertingCell(crlf, 0, NewCell::markdown);
  ASSERT_TRUE(edited);
  std::size_t start = crlf.find("  },") + 3;
  // An insertion leaves the other bytes alone, so the growth in size is the length of what was
  // inserted. It starts right after the first cell's brace, with the comma that separates the new
  // cell.
  std::string inserted = edited->substr(start, edited->size() - crlf.size());
  EXPECT_EQ(inserted.find('\r'), std::string::npos) << inserted;
  EXPECT_EQ(inserted.substr(0, 4), ",\n  ");
}

TEST(NotebookEditing, EncodedStrings) {
  EXPECT_EQ(NotebookEditing::encodeString("a\fb/\u00e9\t\"\\\x01"), "\"a\\u000cb/\u00e9\\t\\\"\\\\\\u0001\"");
  EXPECT_EQ(NotebookEditing::encodeString(""), "\"\"");
}

TEST(NotebookScanner, RangesOfValuesAndMembers) {
  std::string text = R"({"a" : [1, "]"], "b\"": {"x": "}"}, "c": true })";
  std::size_t at = 0;
  auto all = NotebookEditing::skipValue(text, at);
  ASSERT_TRUE(all);
  // Ranges are half open: begin is the first byte of the value and end the one after its last, so
  // their difference is the length.
  EXPECT_EQ(*all, (NotebookEditing::Range{0, text.size()}));
  auto members = NotebookEditing::members(*all, text);
  ASSERT_EQ(members.size(), 3u);
  // Member names come back decoded, with the escaped quote turned into a plain one.
  EXPECT_EQ(members[1].name, "b\"");
  // The bracket inside the string doesn't end the array; a scanner that counted brackets without
  // regard to strings would stop too early.
  EXPECT_EQ(text.substr(members[0].value.begin, members[0].value.end - members[0].value.begin), "[1, \"]\"]");
  // A bare word ends with its last letter, before the space and the brace that follow it.
  EXPECT_EQ(text.substr(members[2].value.begin, members[2].value.end - members[2].value.begin), "true");
  std::size_t open = 0;
  // The bracket belongs to a string that never closes, so there is no complete value and no range.
  EXPECT_FALSE(NotebookEditing::skipValue("[\"unterminated]", open));
}

// The lines a git diff of two texts removes and adds.
struct LineDiff {
  // Lines are kept without git's leading sign but with their own indent.
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

LineDiff gitDiff(const test::TempDir& folder, const std::string& before, const std::string& after) {
  // No context lines are asked for, so each line that starts with a sign is a change. With
  // --no-index git compares two plain files, no repository needed.
  auto run = test::debianProgram("git", {"diff", "--no-index", "--no-color", "-U0", folder.write("a.ipynb", before).string(),
                                         folder.write("b.ipynb", after).string()});
  // Git exits with 1 when the files differ; 0 would mean that the edit changed nothing, and higher
  // values that git failed.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  LineDiff diff;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // These are the two file headers. Changed notebook lines can't be mistaken for them, as the
    // sign is followed by indentation or a brace.
    if (line.starts_with("---") || line.starts_with("+++")) continue;
    if (line.starts_with("-")) diff.removed.push_back(line.substr(1));
    if (line.starts_with("+")) diff.added.push_back(line.substr(1));
  }
  return diff;
}

void expectValid(const test::TempDir& folder, const std::string& text) {
  auto check = test::documentTool({"validate", folder.write("edited.ipynb", text).string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// Builds the lines a source takes up in the file: four spaces, the encoded line with its break,
// and a comma after all but the last, unless the caller asks for that one too.
std::vector<std::string> sourceLines(std::string_view source, bool lastHasComma) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < source.size();) {
    // The last line may have no break, and find then gives npos. Taking the minimum before adding
    // 1 keeps that from wrapping to 0. For "a\nb" the ends are 2 and then 3, the full size.
    std::size_t end = std::min(source.find('\n', start), source.size() - 1) + 1;
    out.push_back("    " + NotebookEditing::encodeString(source.substr(start, end - start)) + ",");
    start = end;
  }
  if (!out.empty() && !lastHasComma) out.back().pop_back();
  return out;
}

TEST(NotebookEditsOfJupyterFiles, TouchOnlyTheirBytes) {
  const std::string& text = test::executedNotebook();
  ASSERT_FALSE(text.empty());
  auto before = Notebook::parse(text);
  ASSERT_TRUE(before);
  test::TempDir folder;
  std::int64_t cell = 2;  // the cell that prints to stdout and stderr
  const std::string& oldSource = before->cells[2].source;
  // Makes sure the sample notebook still has the expected cell at index 2, as the edits below
  // depend on that position.
  ASSERT_NE(oldSource.find("print('hello')"), std::string::npos);

  {
    SCOPED_TRACE("source");
    std::string source = "print('changed')\nx = \"2\"";
    auto edited = NotebookEditing::replacingSource(text, cell, oldSource, source);
    ASSERT_TRUE(edited);
    expectValid(folder, *edited);
    LineDiff diff = gitDiff(folder, text, *edited);
    // The removed lines are exactly the old source and nothing around it: the lines with the
    // brackets are the same before and after.
    EXPECT_EQ(diff.removed, sourceLines(oldSource, false));
    EXPECT_EQ(diff.added, sourceLines(source, false));
    EXPECT_EQ(Notebook::parse(*edited)->cells[2].source, source);
  }
  {
    SCOPED_TRACE("insert");
    auto edited = NotebookEditing::insertingCell(text, 0, NewCell::code);
    ASSERT_TRUE(edited);
    expectValid(folder, *edited);
    LineDiff diff = gitDiff(folder, text, *edited);
    // The first cell isn't the last, so it already ends in a comma, and no existing line has to
    // change for the new cell.
    EXPECT_TRUE(diff.removed.empty());
    EXPECT_EQ(diff.added.size(), 8u);  // the braces and six members
    auto after = Notebook::parse(*edited);
    ASSERT_EQ(after->cells.size(), before->cells.size() + 1);
    EXPECT_EQ(after->cells[1].kind, Notebook::CellKind::code);
    // The new cell took index 1, so the former cell 1 has to be found unchanged at index 2.
    EXPECT_EQ(after->cells[2], before->cells[1]);
  }
  {
    SCOPED_TRACE("delete");
    auto edited = NotebookEditing::deletingCell(text, cell);
    ASSERT_TRUE(edited);
    expectValid(folder, *edited);
    LineDiff diff = gitDiff(folder, text, *edited);
    // Other cells follow the deleted one, so the cell before it keeps its comma and no line is
    // rewritten.
    EXPECT_TRUE(diff.added.empty());
    std::string idLine = "   \"id\": \"" + *before->cells[2].id + "\",";
    EXPECT_NE(std::find(diff.removed.begin(), diff.removed.end(), idLine), diff.removed.end());
    auto after = Notebook::parse(*edited);
    ASSERT_EQ(after->cells.size(), before->cells.size() - 1);
    EXPECT_EQ(after->cells[2], before->cells[3]);
  }
  {
    SCOPED_TRACE("clear");
    auto edited = NotebookEditing::clearingOutputs(text, std::nullopt);
    ASSERT_TRUE(edited);
    expectValid(folder, *edited);
    LineDiff diff = gitDiff(folder, text, *edited);
    EXPECT_FALSE(diff.removed.empty());
    // These two lines are all that clearing may write. Another added line would mean that the edit
    // had reformatted something else.
    for (const std::string& line : diff.added) {
      EXPECT_TRUE(line == "   \"outputs\": []," || line == "   \"execution_count\": null,") << line;
    }
    auto after = Notebook::parse(*edited);
    // Runs over all cells, not just code cells, and also compares the sources to show that
    // clearing touched nothing the user wrote.
    for (std::size_t i = 0; i < after->cells.size(); ++i) {
      EXPECT_TRUE(after->cells[i].outputs.empty());
      EXPECT_EQ(after->cells[i].executionCount, std::nullopt);
      EXPECT_EQ(after->cells[i].source, before->cells[i].source);
    }
  }
}

}  // namespace
}  // namespace notebook_editing_test
}  // namespace vesk
