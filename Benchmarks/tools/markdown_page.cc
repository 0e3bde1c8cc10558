// markdown_page generate FILE MEGABYTES prose|math: writes a Markdown text of
//   about that size: everyday notes (headings, lists, tables, code, quotes,
//   links), or notes dense with TeX formulas.
// markdown_page page FILE: prints the whole HTML page of a Markdown file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "tool_files.h"
#include "VeskCore/documents/markdown_renderer.h"

namespace {

using benchtool::readAll;

// Each method draws from the one generator, so an added, dropped or moved call changes all the
// text after it. C++ leaves open the order of the draws inside one + expression, so the same seed
// is sure to repeat a text only within one build.
class Writer {
 public:
  explicit Writer(unsigned seed) : random_(seed) {}

  // Every word must begin with a lower-case ASCII letter, because sentence() capitalizes by
  // arithmetic on the first character.
  std::string word() {
    static const char* words[] = {"value", "series", "kernel", "branch", "result", "buffer", "agent", "review",
                                  "matrix", "window", "server", "note", "draft", "token", "render", "index"};
    return words[random_() % 16];
  }

  std::string sentence() {
    std::string out = word();
    // Shifts the letter from the lower-case to the upper-case range: 'v' is 118, and 118 - 97 + 65
    // gives 86, 'V'.
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    // Between 6 and 15 pieces follow the first word; about half of them carry inline markup or
    // quotes.
    int length = 6 + static_cast<int>(random_() % 10);
    for (int i = 0; i < length; ++i) {
      switch (random_() % 12) {
        case 0: out += " *" + word() + "*"; break;
        case 1: out += " **" + word() + "**"; break;
        case 2: out += " `" + word() + "()`"; break;
        case 3: out += " [" + word() + "](https://example.com/" + word() + ")"; break;
        case 4: out += " ~~" + word() + "~~"; break;
        case 5: out += " \"" + word() + "\""; break;
        default: out += " " + word(); break;
      }
    }
    return out + ". ";
  }

  std::string formula() {
    switch (random_() % 5) {
      case 0: return "$x_" + std::to_string(random_() % 9) + "^2$";
      case 1: return "$\\frac{a_{" + word() + "}}{b}$";
      case 2: return "\\(\\sum_{k=1}^{n} k\\)";
      case 3: return "$\\alpha + \\beta_i$";
      default: return "$f(x) = x \\cdot " + std::to_string(random_() % 100) + "$";
    }
  }

  // Returns one block, and each ends with a blank line so that the next block cannot run into it.
  // Three of the ten draws give a plain paragraph.
  std::string prose() {
    std::string out;
    switch (random_() % 10) {
      case 0: out = "## " + word() + " " + word() + "\n\n"; break;
      case 1:
        for (int i = 0; i < 4; ++i) out += "- " + sentence() + "\n";
        out += "- [x] " + word() + " done\n- [ ] " + word() + " open\n\n";
        break;
      case 2:
        // The colons in the second row align the columns left, centre and right.
        out = "| " + word() + " | " + word() + " | n |\n|:--|:-:|--:|\n";
        for (int i = 0; i < 5; ++i) out += "| " + word() + " | *" + word() + "* | " + std::to_string(i) + " |\n";
        out += "\n";
        break;
      // The code holds <, > and &&, characters that have to be escaped in HTML.
      case 3: out = "```cpp\nint " + word() + " = " + word() + "(1 < 2 && 3 > 1);\nreturn " + word() + ";\n```\n\n"; break;
      case 4: out = "> " + sentence() + "\n> " + sentence() + "\n\n"; break;
      // Three spaces put the inner item under the text of "2. ", which nests it in that item.
      case 5: out = "1. " + sentence() + "\n2. " + sentence() + "\n   1. " + sentence() + "\n\n"; break;
      case 6: out = word() + " " + word() + "\n------\n\n![" + word() + "](images/" + word() + ".png \"t\")\n\n"; break;
      default: out = sentence() + sentence() + "\n" + sentence() + sentence() + "\n\n"; break;
    }
    return out;
  }

  // Blocks end with a blank line here as well, so pieces can be written one after another.
  std::string math() {
    switch (random_() % 6) {
      case 0: return "# " + word() + " " + formula() + "\n\n";
      case 1: return "$$\n\\int_0^1 " + word() + "(x)\\,dx\n= \\frac{1}{" + std::to_string(random_() % 9 + 1) + "}\n$$\n\n";
      // The formula's delimiters and its body each need the quote mark, or the block would leave
      // the quotation halfway.
      case 2: return "> $$\n> a_" + word() + " + b\n> $$\n\n";
      // Four backslashes in the source write two, the TeX row break.
      case 3: return "\\[\n\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}\n\\]\n\n";
      default:
        // Prices share the line with formulas, so the dollar sign occurs both as a delimiter and
        // as plain text.
        return sentence() + formula() + " and " + formula() + " then " + sentence() + formula() + ", costs $5 and $6.\n" +
               sentence() + formula() + "\n\n";
    }
  }

 private:
  std::mt19937 random_;
};

// Any kind other than "math" writes prose. Whole pieces are added until the target is reached, so
// the file may exceed it by part of one piece.
int generate(const char* path, double megabytes, const std::string& kind) {
  Writer writer(kind == "math" ? 9 : 5);
  std::ofstream file(path, std::ios::binary);
  const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
  std::size_t written = 0;
  while (written < target) {
    std::string piece = kind == "math" ? writer.math() : writer.prose();
    file << piece;
    written += piece.size();
  }
  return file ? 0 : 1;
}

int page(const char* path) {
  std::string text = readAll(path);
  // Starts from the current bound and changes only the helper, so the other settings keep their
  // values. This has to come before render().
  vesk::MarkdownParseBound bound = vesk::MarkdownTree::bound();
  bound.helper = VESK_BENCH_MARKDOWN_HELPER;
  vesk::MarkdownTree::setBound(bound);
  vesk::DocumentExtras extras;
  // Stands in for a formula renderer: the page shows the escaped TeX source, whether inline or
  // display.
  extras.renderMath = [](std::string_view tex, bool) -> std::optional<std::string> {
    return vesk::MarkdownRenderer::escapeText(tex);
  };
  vesk::RenderedDocument rendered = vesk::MarkdownRenderer::render(text, std::nullopt, path, extras);
  std::fwrite(rendered.html.data(), 1, rendered.html.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "generate" && argc == 5) return generate(argv[2], std::atof(argv[3]), argv[4]);
  if (command == "page" && argc == 3) return page(argv[2]);
  std::cerr << "usage: markdown_page generate FILE MEGABYTES prose|math | markdown_page page FILE\n";
  return 2;
}
