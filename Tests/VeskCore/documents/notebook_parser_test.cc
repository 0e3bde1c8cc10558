// Notebook files into cells and outputs: the whole-file failures, the
// defaults for damaged cells and outputs, and notebooks Jupyter made and ran.
#include "VeskCore/documents/notebook.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "document_tools.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace notebook_parser_test {
namespace {

using Failure = Notebook::Failure;
using Kind = Notebook::CellKind;

// A failed parse is reported with the message and the input text, then an empty Notebook is
// returned. The check is EXPECT because gtest's ASSERT macros return without a value and can't be
// used in a function that returns one. Callers that index into cells therefore check the size
// first when the count is in question.
Notebook parsed(const std::string& text) {
  auto notebook = Notebook::parse(text);
  EXPECT_TRUE(notebook) << (notebook ? "" : test::errorOf(notebook).message()) << "\n" << text;
  return notebook ? *notebook : Notebook{};
}

// The cells argument is the inside of the list, without brackets. The extra argument lands between
// metadata and cells, so it must bring its own leading comma: `, "x": {}` gives `"metadata": {},
// "x": {}, "cells": [...]`.
std::string withCells(const std::string& cells, const std::string& extra = "") {
  return "{\"nbformat\": 4, \"nbformat_minor\": 5, \"metadata\": {}" + extra + ", \"cells\": [" + cells + "]}";
}

// The name becomes the last part of the gtest name, so it has to be unique in the table and made
// of letters and digits.
struct FailureCase {
  const char* name;
  std::string text;
  Failure failure;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FailureCase.
// Without it gtest would print the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WholeFileFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WholeFileFailures, SayWhy) {
  auto notebook = Notebook::parse(GetParam().text);
  // Stops here on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(notebook);
  // Compares the whole failure, so the line number or format version has to match as well as the
  // kind.
  EXPECT_EQ(test::errorOf(notebook), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFileFailures,
    ::testing::Values(
        FailureCase{"NotJSON", "{\n\"cells\": [\n1,,\n]}", Failure::notJSON(3)},
        FailureCase{"NotJSONWithoutAnything", "", Failure::notJSON(1)},
        FailureCase{"OldFormatWithCells", "{\"nbformat\": 3, \"cells\": []}", Failure::oldFormat(3)},
        FailureCase{"WorksheetsWithoutVersion", "{\"worksheets\": []}", Failure::oldFormat(3)},
        FailureCase{"WorksheetsOfVersion5", "{\"nbformat\": 5, \"worksheets\": []}", Failure::oldFormat(5)},
        FailureCase{"FractionalOldVersion", "{\"nbformat\": 2.9, \"cells\": []}", Failure::oldFormat(2)},
        FailureCase{"TopLevelArray", "[]", Failure::notANotebook()},
        FailureCase{"NoCells", "{\"nbformat\": 4}", Failure::notANotebook()},
        FailureCase{"CellsNotAList", "{\"cells\": {}}", Failure::notANotebook()},
        // A member named twice is one file to this reader and another to the editor.
        FailureCase{"CellsTwice", "{\"cells\": [{\"cell_type\": \"code\", \"source\": \"seen\"}], \"cells\": []}",
                    Failure::notANotebook()},
        FailureCase{"CellsTwiceOneEscaped", "{\"cells\": [], \"cel\\u006cs\": []}", Failure::notANotebook()},
        FailureCase{"MetadataTwice", "{\"metadata\": {}, \"cells\": [], \"metadata\": {}}", Failure::notANotebook()},
        FailureCase{"CellsTwiceInJSON5", "{cells: [], // note\n'cells': [],}", Failure::notANotebook()}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NotebookFailures, Messages) {
  // With no line known, the second sentence is left out altogether.
  EXPECT_EQ(Failure::notJSON(std::nullopt).message(), "This notebook isn't valid JSON, so here's its source.");
  EXPECT_EQ(Failure::notJSON(12).message(),
            "This notebook isn't valid JSON, so here's its source. Line 12 is where it goes wrong.");
  EXPECT_EQ(Failure::oldFormat(3).message(),
            "This is an nbformat 3 notebook, which Vesk can't render, so here's its source.");
  // 536870913 is 512 * 1024 * 1024 + 1, one byte over 512 MB, and the size in words rounds that
  // byte away.
  EXPECT_EQ(Failure::tooLarge(536870913).message(),
            "This notebook is too large to render (512 MB), so here's its source.");
  EXPECT_EQ(Failure::notANotebook().message(), "This file doesn't have notebook cells in it, so here's its source.");
}

// Below 1048576 bytes the size is cut down to whole KB, but not below 1, so 2047 is still 1 KB.
// From there on it is rounded to the nearest MB: 1572864 is exactly 1.5 MB and gives 2, one byte
// less gives 1.
TEST(NotebookSizes, InWords) {
  EXPECT_EQ(NotebookRenderer::size(0), "1 KB");
  EXPECT_EQ(NotebookRenderer::size(2047), "1 KB");
  EXPECT_EQ(NotebookRenderer::size(2048), "2 KB");
  EXPECT_EQ(NotebookRenderer::size(1048575), "1023 KB");
  EXPECT_EQ(NotebookRenderer::size(1048576), "1 MB");
  EXPECT_EQ(NotebookRenderer::size(1572864), "2 MB");
  EXPECT_EQ(NotebookRenderer::size(1572863), "1 MB");
}

// The size limit is checked before the bytes are read: a sparse file of the
// largest size accepted is read (and refused as JSON at its first byte),
// one byte more is refused unread.
TEST(NotebookSizes, LimitComesFirst) {
  test::TempDir folder;
  // Both rounds use the same path; O_TRUNC empties the file left by the first one.
  for (std::int64_t size : {Notebook::maximumBytes, Notebook::maximumBytes + 1}) {
    std::string path = (folder / "big.ipynb").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Only this byte is written. ftruncate then extends the file with a hole that reads as zeros,
    // so it takes almost no disk space.
    ASSERT_EQ(::pwrite(fd, "{", 1, 0), 1);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // The mapping outlives the descriptor, which can be closed before the result is checked.
    // Mapping instead of reading into a string spares a buffer as large as the limit.
    void* bytes = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    ASSERT_NE(bytes, MAP_FAILED);
    // The view points into the mapping, so parsing has to finish before munmap.
    auto notebook = Notebook::parse(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size)));
    ::munmap(bytes, static_cast<std::size_t>(size));
    ASSERT_FALSE(notebook);
    if (size == Notebook::maximumBytes) {
      EXPECT_EQ(test::errorOf(notebook).kind, Failure::Kind::notJSON);
    } else {
      // The failure carries the size that was offered, not the limit.
      EXPECT_EQ(test::errorOf(notebook), Failure::tooLarge(size));
    }
  }
}

// Five entries go in and five cells come out, whatever is wrong with them, so that later cells
// keep their index.
TEST(NotebookCells, DamagedCellsKeepTheirPlaces) {
  Notebook notebook = parsed(withCells(
      R"(42, {"source": "no type"}, {"cell_type": "code", "execution_count": null, "source": ["a\n", 7, "b"]},
         {"cell_type": "code", "execution_count": 3.7, "source": 5, "id": "abc"}, {"cell_type": "markdown"})"));
  ASSERT_EQ(notebook.cells.size(), 5u);
  // An entry that isn't an object becomes a default cell.
  EXPECT_EQ(notebook.cells[0], Notebook::Cell{});
  // A missing cell_type makes the cell raw, and its source is kept.
  EXPECT_EQ(notebook.cells[1].kind, Kind::raw);
  EXPECT_EQ(notebook.cells[1].source, "no type");
  EXPECT_EQ(notebook.cells[2].kind, Kind::code);
  EXPECT_EQ(notebook.cells[2].executionCount, std::nullopt);
  // A source list is joined without separators, and the 7 in it is skipped: "a\n" and "b" give
  // "a\nb".
  EXPECT_EQ(notebook.cells[2].source, "a\nb");
  // The count 3.7 is cut to 3, while a source that is a number becomes empty text.
  EXPECT_EQ(notebook.cells[3].executionCount, 3);
  EXPECT_EQ(notebook.cells[3].source, "");
  EXPECT_EQ(notebook.cells[3].id, "abc");
  EXPECT_EQ(notebook.cells[4].kind, Kind::markdown);
}

// The name in language_info comes before the language in kernelspec. The second is used when the
// first isn't a string, as with the 5 here, and with neither there is no language.
TEST(NotebookCells, Language) {
  EXPECT_EQ(parsed(withCells("", R"(, "x": {})")).language, std::nullopt);
  std::string both = R"({"metadata": {"language_info": {"name": "julia"}, "kernelspec": {"language": "r"}}, "cells": []})";
  EXPECT_EQ(parsed(both).language, "julia");
  std::string kernel = R"({"metadata": {"language_info": {"name": 5}, "kernelspec": {"language": "r"}}, "cells": []})";
  EXPECT_EQ(parsed(kernel).language, "r");
}

TEST(NotebookCells, AttachmentsBecomeDataAddresses) {
  // The raw string needs its json delimiter because the markdown source contains a parenthesis
  // followed by a quote, which would end a plain one.
  Notebook notebook = parsed(withCells(R"json({"cell_type": "markdown", "source": "![p](attachment:plot.png)",
      "attachments": {"plot.png": {"image/png": "iVBO\nRw0K\r\n GgoA", "text/plain": "x"}, "bad": 3,
                      "notes.txt": {"text/plain": "y"}}})json"));
  ASSERT_EQ(notebook.cells.size(), 1u);
  // Line breaks and spaces are taken out of the base64 text. An attachment that is no object, or
  // that has no image in it, is dropped, and so is the text/plain beside the image.
  EXPECT_EQ(notebook.cells[0].attachments,
            (std::map<std::string, std::string>{{"plot.png", "data:image/png;base64,iVBORw0KGgoA"}}));
}

// Reads one output directly, without a notebook around it. The input must be a JSON object, and a
// refused output is reported and replaced by a default one.
Notebook::Output only(const std::string& output) {
  auto value = JSONValue::decode(output);
  EXPECT_TRUE(value && value->mutableObject());
  auto read = Notebook::output(value->objectValue());
  EXPECT_TRUE(read) << output;
  return read ? *read : Notebook::Output{};
}

TEST(NotebookOutputs, KindsAndDefaults) {
  // A stream without a name counts as stdout.
  EXPECT_EQ(only(R"({"output_type": "stream", "text": ["a", "b"]})"), Notebook::Output(Notebook::Stream{"stdout", "ab"}));
  // Missing names fall back to "Error" and missing values to empty text; the 1 in the traceback is
  // skipped and the strings around it stay.
  EXPECT_EQ(only(R"({"output_type": "error", "traceback": ["x", 1, "y"]})"),
            Notebook::Output(Notebook::Error{"Error", "", {"x", "y"}}));
  EXPECT_EQ(only(R"({"output_type": "error", "ename": "E", "evalue": "v"})"),
            Notebook::Output(Notebook::Error{"E", "v", {}}));
  for (const char* unknown : {R"({"text": "x"})", R"({"output_type": "mystery"})", R"({"output_type": 3})"}) {
    auto value = JSONValue::decode(unknown);
    EXPECT_FALSE(Notebook::output(value->objectValue())) << unknown;
  }
  // Outputs that are no objects or of no known kind leave the cell's list.
  Notebook notebook = parsed(withCells(R"({"cell_type": "code", "source": "",
      "outputs": [1, {"output_type": "x"}, {"output_type": "stream", "name": "stderr", "text": "e"}]})"));
  // Two of the three entries are dropped, unlike damaged cells, which keep their places.
  EXPECT_EQ(notebook.cells[0].outputs, (std::vector<Notebook::Output>{Notebook::Stream{"stderr", "e"}}));
}

TEST(NotebookOutputs, DisplayData) {
  auto display = std::get<Notebook::Display>(only(R"({"output_type": "execute_result", "data": {
      "application/json": {"a": 1}, "application/vnd.custom+json": [1], "image/png": {"x": 1},
      "text/plain": ["a", "b"], "text/html": [], "text/markdown": ["x", 2]}})"));
  // JSON types keep their key with empty text, so their presence is still known. An image that is
  // an object is dropped. So is the markdown list with a 2 in it: here one wrong item loses the
  // whole entry, whereas in a cell's source only the item is lost. An empty list is valid and
  // gives empty text.
  EXPECT_EQ(display.data, (std::map<std::string, std::string>{{"application/json", ""},
                                                              {"application/vnd.custom+json", ""},
                                                              {"text/plain", "ab"},
                                                              {"text/html", ""}}));
  auto sized = std::get<Notebook::Display>(only(R"({"output_type": "display_data",
      "data": {"image/png": "AAA", "image/svg+xml": "<svg/>", "image/jpeg": "BBB"},
      "metadata": {"image/png": {"width": 400, "height": 300}, "image/svg+xml": {"width": 20.9}}})"));
  // The size comes from the SVG's metadata though the PNG has one too, and 20.9 is cut to 20. The
  // height stays unset: the PNG's 300 isn't borrowed to fill the gap.
  EXPECT_EQ(sized.width, 20);
  EXPECT_EQ(sized.height, std::nullopt);
}

TEST(NotebookOutputs, LeftOutMarker) {
  auto many = std::get<Notebook::Display>(only(R"({"output_type": "display_data", "data": {"text/html": "<b>"},
      "metadata": {"vesk": {"left_out": 3}, "image/png": {"width": 1}}})"));
  // The marker replaces the output's own content: the HTML is gone and the PNG width of 1 isn't
  // taken.
  EXPECT_EQ(many, (Notebook::Display{{{"text/plain", "Vesk left out 3 outputs here: there were too many to keep."}},
                                     std::nullopt, std::nullopt}));
  // The marker works without a data member, and a count of 1 takes the singular.
  auto one = std::get<Notebook::Display>(only(R"({"output_type": "display_data", "metadata": {"vesk": {"left_out": 1}}})"));
  EXPECT_EQ(one.data.at("text/plain"), "Vesk left out 1 output here: there were too many to keep.");
}

// Jupyter's own notebook, run by its kernel, read as nbformat reads it.
TEST(NotebooksFromJupyter, ReadAsNbformatReadsThem) {
  const std::string& text = test::executedNotebook();
  ASSERT_FALSE(text.empty());
  test::TempDir folder;
  // The tool's summary is the reference: its language, cells and output kinds are compared below
  // with what the parser made of the same text.
  auto summary = test::documentTool({"summary", folder.write("executed.ipynb", text).string()});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  auto expected = JSONValue::decode(summary.out);
  ASSERT_TRUE(expected) << summary.out;

  Notebook notebook = parsed(text);
  EXPECT_EQ(notebook.language, *(*expected)["language"]->stringValue());
  const JSONValue::Array& cells = *(*expected)["cells"]->arrayValue();
  ASSERT_EQ(notebook.cells.size(), cells.size());
  static const std::map<std::string, Kind> kKinds{{"markdown", Kind::markdown}, {"code", Kind::code}, {"raw", Kind::raw}};
  // These record that the interesting outputs really turned up. Without them the checks inside the
  // branches could be skipped and the test would still pass.
  bool sawError = false, sawImage = false, sawTable = false;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE("cell " + std::to_string(i));
    const Notebook::Cell& cell = notebook.cells[i];
    EXPECT_EQ(cell.kind, kKinds.at(*cells[i]["kind"]->stringValue()));
    EXPECT_EQ(cell.source, *cells[i]["source"]->stringValue());
    EXPECT_EQ(cell.executionCount, cells[i]["count"]->intValue());
    EXPECT_EQ(cell.id, *cells[i]["id"]->stringValue());
    const JSONValue::Array& kinds = *cells[i]["outputs"]->arrayValue();
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same k.
    ASSERT_EQ(cell.outputs.size(), kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::string& kind = *kinds[k].stringValue();
      const Notebook::Output& output = cell.outputs[k];
      if (kind == "stream") {
        EXPECT_TRUE(std::holds_alternative<Notebook::Stream>(output));
      }
      if (kind == "error") {
        ASSERT_TRUE(std::holds_alternative<Notebook::Error>(output));
        const auto& error = std::get<Notebook::Error>(output);
        EXPECT_EQ(error.name, "ValueError");
        EXPECT_NE(error.traceback.back().find("bad value"), std::string::npos);
        sawError = true;
      }
      if (kind == "display_data" || kind == "execute_result") {
        ASSERT_TRUE(std::holds_alternative<Notebook::Display>(output));
        const auto& display = std::get<Notebook::Display>(output);
        if (display.data.contains("image/png")) {
          EXPECT_EQ(display.width, 40);
          sawImage = true;
        }
        if (display.data.contains("text/html") && display.data.at("text/html").find("<table>") != std::string::npos) {
          sawTable = true;
        }
      }
    }
  }
  EXPECT_TRUE(sawError && sawImage && sawTable);
  // The prefix up to the comma is 22 characters, which leaves 10 of the base64 text.
  EXPECT_EQ(notebook.cells[0].attachments.at("plot.png").substr(0, 32), "data:image/png;base64,iVBORw0KGg");
}

TEST(NotebooksFromJupyter, FormatThreeIsOld) {
  test::TempDir folder;
  auto made = test::documentTool({"old", (folder / "old.ipynb").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto notebook = Notebook::parse(test::readFile(folder / "old.ipynb"));
  ASSERT_FALSE(notebook);
  EXPECT_EQ(test::errorOf(notebook), Failure::oldFormat(3));
}

// The same notebook with comments and trailing commas reads the same; with a
// comma taken out it fails on the line Python's JSON reader names.
TEST(NotebooksFromJupyter, LenientAndBrokenVariants) {
  const std::string& text = test::executedNotebook();
  ASSERT_FALSE(text.empty());
  Notebook strict = parsed(text);

  std::string commented = text;
  // Goes in after the first line break, so the comments sit inside the top-level object.
  commented.insert(commented.find('\n') + 1, " // written by hand\n /* and a\n block */\n");
  std::size_t last = commented.rfind('}');
  // Puts a comma at the end of the line before the closing brace, after the last member of the
  // notebook.
  commented.insert(commented.rfind('\n', last), ",");
  // The 10 is the length of the searched text, so the position is just past the opening bracket.
  // It is looked up after the earlier insertions, which shift the text.
  std::size_t firstCells = commented.find("\"cells\": [") + 10;
  // Relies on the file's one-space indentation: a line break, one space and a bracket close the
  // cells list, while lists nested in cells are indented further.
  commented.insert(commented.find("\n ]", firstCells), ",");
  // Proves that the strict check refuses this text, so the equality below really tests lenient
  // reading.
  ASSERT_FALSE(JSONValue::isValid(commented));
  EXPECT_EQ(parsed(commented), strict);

  std::string broken = text;
  // The searched text has 24 characters, so adding 23 lands on its final comma. The next check
  // confirms that before it is erased.
  std::size_t comma = broken.find("\"cell_type\": \"markdown\",") + 23;
  ASSERT_EQ(broken[comma], ',');
  broken.erase(comma, 1);
  test::TempDir folder;
  auto line = test::documentTool({"json-error", folder.write("broken.ipynb", broken).string()});
  ASSERT_EQ(line.exitCode, 0) << line.err;
  auto notebook = Notebook::parse(broken);
  ASSERT_FALSE(notebook);
  // The tool prints the line number as text. Erasing the comma removed no line break, so the lines
  // are still those of the original text.
  EXPECT_EQ(test::errorOf(notebook), Failure::notJSON(std::stoll(line.out)));
}

}  // namespace
}  // namespace notebook_parser_test
}  // namespace vesk
