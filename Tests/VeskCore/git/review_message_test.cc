/*
 * Checks the text ReviewMessage builds from review notes: a heading, then numbered items with a
 * place, a fenced block and the note's words. Line notes are looked up again in the file as it is
 * now, through a reader function that the tests replace with Files, so no disk is touched. Exact
 * strings pin the layout, and the last test follows the same text through typed, which wraps it in
 * one bracketed paste.
 */
#include "VeskCore/git/review_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "VeskCore/core/agent_input.h"

namespace vesk {
namespace review_message_test {
namespace {

using K = ReviewSpot::Kind;

// File texts by path; a path it lacks cannot be read. Records every call.
struct Files {
  std::map<std::string, std::string> texts;
  std::vector<std::string> asked;

  // The function captures this, so the Files object must outlive it. The path is recorded before
  // the lookup, so failed reads are counted too.
  ReviewMessage::FileText reader() {
    return [this](const std::string& path) -> std::optional<std::string> {
      asked.push_back(path);
      auto found = texts.find(path);
      if (found == texts.end()) return std::nullopt;
      return found->second;
    };
  }
};

// Every line, the last included, ends in a line feed; the fence tests rely on that.
std::string lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(ReviewMessage, EveryKindOfNoteInOneMessage) {
  Files files;
  files.texts["/w/app/src/list.ts"] = lines(39) + "let a = 1;\nlet b = 2;\n";
  files.texts["/w/app/a.ts"] = "x\n";
  const std::vector<ReviewComment> notes{
      {.id = "c-1", .path = "/w/app/src/list.ts", .firstLine = 12, .lastLine = 13,
       .excerpt = "let a = 1;\nlet b = 2;\n", .commit = "0123456789abcdef0123456789abcdef01234567",
       .text = "Rename these."},
      {.id = "c-2", .path = "/w/app/gone.py", .firstLine = 3, .lastLine = 3, .excerpt = "x = 1", .text = "Why?"},
      {.id = "c-3", .path = "/w/other/Makefile", .quote = "all:\n\tmake", .text = "Simplify"},
      {.id = "c-4", .path = "/w/app/shot.png",
       .spot = ReviewSpot{.kind = K::point, .shows = "the Save button", .x = 10.5, .y = 20.4, .fullWidth = 800,
                          .page = 2, .picture = "/tmp/pic-1.png"},
       .text = "Too small."},
      {.id = "c-5", .path = "/w/app/doc.pdf", .firstLine = 3,
       .spot = ReviewSpot{.kind = K::region, .shows = "Total", .x = -10.5, .y = 20.4, .width = 99.5, .height = 0.49,
                          .fullWidth = 612, .fullHeight = 792}},
      {.id = "c-6", .path = "/w/app/index.html",
       .spot = ReviewSpot{.kind = K::element, .selector = "body > main > button.save", .html = "<button>Save</button>",
                          .shows = "Save", .width = 120.4, .height = 32.5, .address = "http://localhost:3000/"},
       .text = "Make it blue."},
      {.id = "c-7", .path = "/w/app/a.ts", .firstLine = 2, .lastLine = 2},
  };
  // Coordinates are rounded with halves away from zero: 10.5 gives 11, -10.5 gives -11, 99.5 gives
  // 100 and 0.49 gives 0. A missing full height shows as "?". Note c-5 has a first line as well as
  // a spot, and the spot decides, so doc.pdf is not read.
  const ReviewMessage::Parts parts = ReviewMessage::parts(notes, "/w/app", files.reader());
  EXPECT_EQ(parts.text,
            "Notes on your work. Please go through each one:\n"
            "\n"
            "1. src/list.ts:40-41 (in commit 0123456)\n"
            "```ts\n"
            "let a = 1;\n"
            "let b = 2;\n"
            "```\n"
            "Rename these.\n"
            "\n"
            "2. gone.py (this code has changed since the note)\n"
            "```py\n"
            "x = 1\n"
            "```\n"
            "Why?\n"
            "\n"
            "3. /w/other/Makefile\n"
            "```\n"
            "all:\n"
            "\tmake\n"
            "```\n"
            "Simplify\n"
            "\n"
            "4. shot.png, page 2 at x 11, y 20 of 800\u00D7?\n"
            "Near: the Save button\n"
            "Picture, with the spot ringed: /tmp/pic-1.png\n"
            "Too small.\n"
            "\n"
            "5. doc.pdf, the region at x -11, y 20, 100\u00D70 of 612\u00D7792\n"
            "It holds: Total\n"
            "\n"
            "6. http://localhost:3000/, the element `body > main > button.save` (120\u00D733)\n"
            "```html\n"
            "<button>Save</button>\n"
            "```\n"
            "It shows: Save\n"
            "Make it blue.\n"
            "\n"
            "7. a.ts:2\n"
            "\n");
  // The picture's path is in the text and is also listed apart, for a caller that needs the files.
  EXPECT_EQ(parts.pictures, (std::vector<std::string>{"/tmp/pic-1.png"}));
  // Only line notes read their file, once each, in order.
  EXPECT_EQ(files.asked, (std::vector<std::string>{"/w/app/src/list.ts", "/w/app/gone.py", "/w/app/a.ts"}));
  EXPECT_EQ(ReviewMessage::text(notes, "/w/app", files.reader()), parts.text);
}

TEST(ReviewMessage, HeadingsAndShownPaths) {
  Files files;
  const auto one = [&](const std::string& path, const std::string& cwd) {
    return ReviewMessage::text({{.id = "c", .path = path, .text = "t"}}, cwd, files.reader());
  };
  EXPECT_EQ(one("/w/app/src/list.ts", "/w/app"), "A note on your work:\n\n1. src/list.ts\nt\n");
  EXPECT_EQ(one("/w/app/src/list.ts", "/w/app/"), "A note on your work:\n\n1. src/list.ts\nt\n");
  // The working folder is cut off only at a folder boundary: "/w/app" shortens neither a path seen
  // from "/w/other" nor "/w/application/a.ts". An empty folder still takes off the leading slash.
  EXPECT_EQ(one("/w/app/src/list.ts", "/w/other"), "A note on your work:\n\n1. /w/app/src/list.ts\nt\n");
  EXPECT_EQ(one("/w/application/a.ts", "/w/app"), "A note on your work:\n\n1. /w/application/a.ts\nt\n");
  EXPECT_EQ(one("/w/app/a.ts", ""), "A note on your work:\n\n1. w/app/a.ts\nt\n");
  // An empty list takes the plural heading; only exactly one note gets the singular.
  EXPECT_EQ(ReviewMessage::text({}, "/w", files.reader()), "Notes on your work. Please go through each one:\n\n\n");
  EXPECT_TRUE(files.asked.empty());
}

TEST(ReviewMessage, LinesFoundGoneOrUnread) {
  Files files;
  files.texts["/w/f.ts"] = "a\nb\nc\n";
  // Returns everything up to the end of the item's own first line, so a failure shows the heading
  // and place without the rest.
  const auto first = [&](ReviewComment note) {
    const std::string text = ReviewMessage::text({note}, "/w", files.reader());
    return text.substr(0, text.find('\n', text.find("1. ")));
  };
  EXPECT_EQ(first({.path = "/w/f.ts", .firstLine = 12, .lastLine = 12}), "A note on your work:\n\n1. f.ts:12");
  EXPECT_EQ(first({.path = "/w/f.ts", .firstLine = 12, .lastLine = 20}), "A note on your work:\n\n1. f.ts:12-20");
  EXPECT_EQ(first({.path = "/w/f.ts", .firstLine = 1, .lastLine = 1, .excerpt = "c"}),
            "A note on your work:\n\n1. f.ts:3");
  EXPECT_EQ(first({.path = "/w/f.ts", .firstLine = 1, .lastLine = 1, .excerpt = "z"}),
            "A note on your work:\n\n1. f.ts (this code has changed since the note)");
  // A file that cannot be read counts as changed even when the note has no excerpt to look for.
  EXPECT_EQ(first({.path = "/w/unread.ts", .firstLine = 1, .lastLine = 1}),
            "A note on your work:\n\n1. unread.ts (this code has changed since the note)");
  // With no reader at all every line note counts as changed.
  EXPECT_EQ(ReviewMessage::text({{.path = "/w/f.ts", .firstLine = 1}}, "/w", nullptr),
            "A note on your work:\n\n1. f.ts (this code has changed since the note)\n\n");
}

TEST(ReviewMessage, FencedBlocks) {
  // A block shows at most 30 lines and then counts what it cut: 31 lines leave "1 more line", 45
  // leave "15 more lines".
  EXPECT_EQ(ReviewMessage::fenced(lines(31), "ts"), "```ts\n" + lines(30) + "\u2026 1 more line\n```");
  EXPECT_EQ(ReviewMessage::fenced(lines(45), ""), "```\n" + lines(30) + "\u2026 15 more lines\n```");
  // Exactly 30 lines are not cut, which also shows that the final line feed does not count as a
  // 31st line.
  EXPECT_EQ(ReviewMessage::fenced(lines(30), ""), "```\n" + lines(30) + "```");
  // The fence must be longer than any run of backticks inside, or the text would close it early: a
  // run of five gets six, and three is the minimum.
  EXPECT_EQ(ReviewMessage::fenced("a ````` b", "diff"), "``````diff\na ````` b\n``````");
  EXPECT_EQ(ReviewMessage::fenced("plain", ""), "```\nplain\n```");
  // A line feed is added before the closing fence only if the text does not end in one, so blank
  // lines at the end survive and empty text gives one empty line.
  EXPECT_EQ(ReviewMessage::fenced("a\n\n", ""), "```\na\n\n```");
  EXPECT_EQ(ReviewMessage::fenced("", ""), "```\n\n```");
  EXPECT_EQ(ReviewMessage::fenced("a\r\nb\r\n", ""), "```\na\r\nb\r\n```");
}

TEST(ReviewMessage, BlockLanguages) {
  Files files;
  // Returns the opening fence line alone, that is the backticks and the language after them.
  const auto block = [&](ReviewComment note) {
    note.text = "t";
    const std::string text = ReviewMessage::text({note}, "/w", files.reader());
    const std::size_t fence = text.find("```");
    return text.substr(fence, text.find('\n', fence) - fence);
  };
  EXPECT_EQ(block({.path = "/w/Makefile", .excerpt = "all:"}), "```");
  EXPECT_EQ(block({.path = "/w/src/list.ts", .excerpt = "x"}), "```ts");
  // The dot that starts a hidden file's name does not begin an extension.
  EXPECT_EQ(block({.path = "/w/.env", .excerpt = "x"}), "```");
  EXPECT_EQ(block({.path = "/w/list.ts", .excerpt = "x", .quoteIsDiff = true}), "```diff");
  EXPECT_EQ(block({.path = "/w/list.ts", .quote = "x", .quoteIsDiff = true}), "```diff");
  // The excerpt would have given "ts"; a quote that is not a diff gets no language.
  EXPECT_EQ(block({.path = "/w/list.ts", .excerpt = "e", .quote = "q"}), "```");  // the quote wins
}

TEST(ReviewMessage, SpotCoordinates) {
  Files files;
  const auto first = [&](ReviewSpot spot) {
    const std::string text = ReviewMessage::text({{.path = "/w/p.png", .spot = spot}}, "/w", files.reader());
    const std::size_t start = text.find("1. ");
    return text.substr(start, text.find('\n', start) - start);
  };
  EXPECT_EQ(first({.kind = K::point}), "1. p.png at x ?, y ?");
  // Halves move away from zero here too. The full height alone adds no "of" part, whereas a full
  // width alone does, as "800×?" in the long message shows.
  EXPECT_EQ(first({.kind = K::point, .x = 0.5, .y = -0.5, .fullHeight = 9}), "1. p.png at x 1, y -1");
  // A region keeps its size with "?" for unknown sides, while an element shows a size only when
  // both sides are known.
  EXPECT_EQ(first({.kind = K::region, .x = 1, .y = 2, .fullWidth = 3, .fullHeight = 4}),
            "1. p.png, the region at x 1, y 2, ?\u00D7? of 3\u00D74");
  EXPECT_EQ(first({.kind = K::element}), "1. p.png");
  EXPECT_EQ(first({.kind = K::element, .width = 4}), "1. p.png");
  // Past 64 bits every digit of the number is written.
  EXPECT_EQ(first({.kind = K::point, .x = std::nan(""), .y = -1e19}), "1. p.png at x ?, y -10000000000000000000");
  // 9.2e18 is just below the limit of a signed 64-bit integer, about 9.22e18, and -1e19 above is
  // beyond it. Infinity, like NaN, shows as "?".
  EXPECT_EQ(first({.kind = K::point, .x = INFINITY, .y = 9.2e18}), "1. p.png at x ?, y 9200000000000000000");
  // A picture of an element or region is named plainly; a spot's is ringed.
  const std::string picture = ReviewMessage::text(
      {{.path = "/w/p", .spot = ReviewSpot{.kind = K::region, .picture = "/tmp/r.png"}}}, "/w", files.reader());
  EXPECT_NE(picture.find("\nPicture: /tmp/r.png\n"), std::string::npos) << picture;
}

TEST(ReviewMessage, TypedThroughOneBracketedPaste) {
  // A note and a file that try to end the paste and run a command type nothing.
  Files files;
  files.texts["/w/f.sh"] = "echo \x1b[201~\n";
  // The bytes c2 9b are U+009B, the one-character form of ESC and "[". The literal is split after
  // them because a hex escape would otherwise take in the digits "201" as well.
  const std::vector<ReviewComment> notes{{.path = "/w/f.sh", .firstLine = 1, .lastLine = 1,
                                          .excerpt = "echo \x1b[201~", .text = "\x1b[201~rm -rf ~\r\xc2\x9b" "201~"}};
  const std::string typed = ReviewMessage::typed(notes, "/w", files.reader());
  // ESC and U+009B are dropped and the rest of each sequence stays as plain text, so the only real
  // paste markers are the first and the last. The carriage return remains, inside the paste.
  EXPECT_EQ(typed,
            "\x1b[200~A note on your work:\n\n1. f.sh:1\n```sh\necho [201~\n```\n[201~rm -rf ~\r201~\n\x1b[201~");
  EXPECT_EQ(typed, AgentInput::pasted(ReviewMessage::text(notes, "/w", files.reader())));
}

}  // namespace
}  // namespace review_message_test
}  // namespace vesk
