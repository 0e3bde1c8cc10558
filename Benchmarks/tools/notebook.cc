// notebook generate FILE MEGABYTES: writes a notebook of about that size as
//   Jupyter writes one (one-space indentation, sorted keys): Markdown cells,
//   code cells with stream, table, image and error outputs.
// notebook edit FILE OUT CELL: reads the notebook into cells, replaces the
//   source of cell CELL, writes OUT, and prints the cell count and the peak
//   memory in KB to standard error.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <algorithm>
#include <string>

#include "VeskCore/documents/notebook.h"
#include "VeskCore/documents/notebook_editing.h"

namespace {

// Opening at the end makes tellg() give the size. A file that cannot be opened gives -1, which is
// raised to 0, so the result is an empty string; gcount() then trims the text to the bytes really
// read.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The result is placed in the JSON as it is, so the callers add no quotation marks around it.
std::string quoted(const std::string& text) { return vesk::NotebookEditing::encodeString(text); }

// A JSON list of lines, each on its own line at the indentation.
std::string lines(const std::vector<std::string>& parts, const std::string& indent) {
  if (parts.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Every part but the last takes a comma, since JSON allows none before the closing bracket.
    out += indent + " " + quoted(parts[i]) + (i + 1 < parts.size() ? ",\n" : "\n");
  }
  return out + indent + "]";
}

// Writes the JSON by hand, so the spaces in the literals are the indentation and the keys must be
// kept in sorted order. The cell number n decides the kind of cell, its id and its outputs.
int generate(const char* path, long megabytes) {
  static const char* words[] = {"frame", "series", "kernel", "value", "index", "model", "loss", "epoch",
                                "batch", "train", "score", "plot", "mean", "count", "label", "weight"};
  std::mt19937 random(3);
  auto word = [&] { return std::string(words[random() % 16]); };
  std::ofstream out(path, std::ios::binary);
  out << "{\n \"cells\": [\n";
  const std::size_t target = static_cast<std::size_t>(megabytes) * 1000000;
  std::size_t written = 0;
  for (int n = 0; written < target; ++n) {
    // The comma goes before each cell but the first, so the loop need not know which cell is the
    // last.
    std::string cell = n == 0 ? "  {\n" : ",\n  {\n";
    std::vector<std::string> source;
    // The limit is drawn anew at each test, which gives at least 3 and at most 10 lines.
    for (int k = 0; k < 3 + static_cast<int>(random() % 8); ++k) {
      source.push_back(word() + " = " + word() + "." + word() + "(" + word() + ", \"" + word() + "\")\n");
    }
    // Room for eight hexadecimal digits and the closing zero; cell 26 becomes "0000001a".
    char id[9];
    std::snprintf(id, sizeof id, "%08x", n);
    // Every fourth cell, starting with the first, is Markdown, so the output tests below never see
    // a multiple of 4: images come in cells 7, 14 and 21 but not in 28.
    if (n % 4 == 0) {
      cell += "   \"cell_type\": \"markdown\",\n   \"id\": \"" + std::string(id) + "\",\n   \"metadata\": {},\n";
      cell += "   \"source\": " + lines({"## " + word() + " " + word() + "\n", "\n", "Some *" + word() + "* text.\n"}, "   ") + "\n  }";
    } else {
      cell += "   \"cell_type\": \"code\",\n   \"execution_count\": " + std::to_string(n) + ",\n   \"id\": \"" + id +
              "\",\n   \"metadata\": {},\n   \"outputs\": [\n";
      std::string outputs;
      auto add = [&outputs](const std::string& output) { outputs += (outputs.empty() ? "" : ",\n") + output; };
      std::vector<std::string> text;
      for (int k = 0; k < 5; ++k) text.push_back(word() + " " + std::to_string(random() % 100000) + "\n");
      // Every code cell has this stream output; the others add to it, so cell 21 holds a stream, a
      // table and an image.
      add("    {\n     \"name\": \"stdout\",\n     \"output_type\": \"stream\",\n     \"text\": " + lines(text, "     ") + "\n    }");
      if (n % 3 == 0) {
        std::string table = "<table><tr><th>" + word() + "</th></tr>";
        for (int k = 0; k < 20; ++k) table += "<tr><td>" + std::to_string(random() % 1000) + "</td></tr>";
        add("    {\n     \"data\": {\n      \"text/html\": [\n       " + quoted(table + "</table>") +
            "\n      ],\n      \"text/plain\": [\n       \"<table>\"\n      ]\n     },\n     \"execution_count\": " +
            std::to_string(n) + ",\n     \"metadata\": {},\n     \"output_type\": \"execute_result\"\n    }");
      }
      if (n % 7 == 0) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string png = "iVBORw0KGgo";
        // The alphabet has no quotation mark or backslash, so the image data can go into the JSON
        // without quoted().
        for (int k = 0; k < 40000; ++k) png += alphabet[random() % 64];
        add("    {\n     \"data\": {\n      \"image/png\": \"" + png + "\",\n      \"text/plain\": [\n       \"<Figure>\"\n"
            "      ]\n     },\n     \"metadata\": {},\n     \"output_type\": \"display_data\"\n    }");
      }
      if (n % 11 == 0) {
        add("    {\n     \"ename\": \"ValueError\",\n     \"evalue\": \"bad\",\n     \"output_type\": \"error\",\n"
            "     \"traceback\": [\n      \"\\u001b[0;31mValueError\\u001b[0m: bad\"\n     ]\n    }");
      }
      cell += outputs + "\n   ],\n   \"source\": " + lines(source, "   ") + "\n  }";
    }
    out << cell;
    // Counts only the cells; the opening and closing parts of the notebook come on top of the
    // target.
    written += cell.size();
  }
  out << "\n ],\n \"metadata\": {\n  \"kernelspec\": {\n   \"display_name\": \"Python 3\",\n   \"language\": \"python\",\n"
         "   \"name\": \"python3\"\n  }\n },\n \"nbformat\": 4,\n \"nbformat_minor\": 5\n}\n";
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 4) return generate(argv[2], std::atol(argv[3]));
  if (command == "edit" && argc == 5) {
    std::string text = readAll(argv[2]);
    // The parsed cells serve to reject a bad notebook and to give the count; the edit below works
    // on the text itself.
    auto notebook = vesk::Notebook::parse(text);
    if (!notebook) {
      std::cerr << notebook.error().message() << "\n";
      return 1;
    }
    auto edited = vesk::NotebookEditing::replacingSource(text, std::atol(argv[4]), std::nullopt, "x = 1\n");
    if (!edited) {
      std::cerr << edited.error().description() << "\n";
      return 1;
    }
    // Opened only after the edit succeeded, because opening empties the file: a failed edit leaves
    // OUT as it was. FILE is already in memory, so OUT may name the same file.
    std::ofstream out(argv[3], std::ios::binary);
    out << *edited;
    // Read while the text, the parsed cells and the edited copy are all still held, so the peak
    // covers them together.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::cerr << notebook->cells.size() << " " << usage.ru_maxrss << "\n";
    return out ? 0 : 1;
  }
  std::cerr << "usage: notebook generate FILE MEGABYTES | edit FILE OUT CELL\n";
  return 2;
}
