#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "VeskCore/core/jsonc.h"
#include "VeskCore/settings/settings_file.h"
#include "VeskCore/settings/settings_schema.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace settings_file_edit_test {
namespace {

using EditKind = SettingsEditFailure::Kind;

std::string edited(std::string_view key, std::string_view json, std::string_view text) {
  auto result = SettingsFile::setting(key, json, text);
  if (!result) return "<" + test::errorOf(result).description() + ">";
  return *result;
}

TEST(SettingsFileEdit, OnlyTheValueMoves) {
  struct Case {
    const char* name;
    std::string text, key, json, expected;
  } cases[] = {
      {"last member before the closing line", "{\n  \"a\": 1,\n  \"b\": 2\n}\n", "b", "3",
       "{\n  \"a\": 1,\n  \"b\": 3\n}\n"},
      {"value right before the brace", R"({"a": 1})", "a", "22", R"({"a": 22})"},
      {"string holding a comma, a brace and a quote", R"({"a": "x, }\" y", "b": 1})", "a", R"("z")",
       R"({"a": "z", "b": 1})"},
      {"multi-line array by a one-line one, comma kept", "{\n  \"l\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}",
       "l", "[3]", "{\n  \"l\": [3],\n  \"b\": 1\n}"},
      {"object value with a brace in a comment inside", "{\"a\": {\n  // }\n  \"x\": 1\n}, \"b\": 1}", "a", "{}",
       R"({"a": {}, "b": 1})"},
      {"the member after such an object", "{\"a\": {\n  // }\n  \"x\": 1\n}, \"b\": 1}", "b", "2",
       "{\"a\": {\n  // }\n  \"x\": 1\n}, \"b\": 2}"},
      {"comment after the value stays", "{\"a\": 1 // one\n}", "a", "2", "{\"a\": 2 // one\n}"},
      {"block comment right after the value", R"({"a": 1/*c*/})", "a", "2", R"({"a": 2/*c*/})"},
      {"comments around the colon", R"({"a" /*c*/ : /*d*/ 1})", "a", "2", R"({"a" /*c*/ : /*d*/ 2})"},
      {"trailing comma stays", R"({"a": 1,})", "a", "2", R"({"a": 2,})"},
      {"CR LF after a bare value stays", "{\r\n  \"a\": true\r\n}\r\n", "a", "false", "{\r\n  \"a\": false\r\n}\r\n"},
      {"non-ASCII around", "{\"é\": \"中\", \"a\": 1}", "é", "\"x\"", "{\"é\": \"x\", \"a\": 1}"},
      {"combining mark inside a string", "{\"a\": \"e\xCC\x81\", \"b\": 1}", "b", "2", "{\"a\": \"e\xCC\x81\", \"b\": 2}"},
      // Only top-level members count, and only outside comments and strings.
      {"a commented-out member before the real one", "{\n  // \"a\": 1,\n  \"a\": 2\n}", "a", "3",
       "{\n  // \"a\": 1,\n  \"a\": 3\n}"},
      {"the quoted key inside a string", R"({"b": "\"a\": 1", "a": 2})", "a", "3", R"({"b": "\"a\": 1", "a": 3})"},
      {"a nested member of that name first", R"({"x": {"a": 1}, "a": 2})", "a", "3", R"({"x": {"a": 1}, "a": 3})"},
      {"a nested member only", "{\n  \"x\": {\"a\": 1}\n}", "a", "3", "{\n  \"a\": 3,\n  \"x\": {\"a\": 1}\n}"},
      {"duplicates: the last one, which is read", R"({"a": 1, "a": 2})", "a", "3", R"({"a": 1, "a": 3})"},
      {"a name written with escapes", R"({"a\u0062": 1})", "ab", "2", R"({"a\u0062": 2})"},
      // A missing key goes first, indented like the members, with the text's line ending.
      {"missing key", "{\n  \"a\": 1\n}\n", "k", "true", "{\n  \"k\": true,\n  \"a\": 1\n}\n"},
      {"missing key under a comment", "{\n  // mine\n  \"a\": 1\n}", "k", "1", "{\n  \"k\": 1,\n  // mine\n  \"a\": 1\n}"},
      {"into an empty object", "{}", "k", "1", "{\n  \"k\": 1}"},
      {"tab indentation", "{\n\t\"a\": 1\n}", "k", "1", "{\n\t\"k\": 1,\n\t\"a\": 1\n}"},
      {"CR LF", "{\r\n    \"a\": 1\r\n}\r\n", "k", "1", "{\r\n    \"k\": 1,\r\n    \"a\": 1\r\n}\r\n"},
      // A first member on the brace's line moves to a line of its own below the new one.
      {"first member on the brace's line", R"({"a": 1})", "k", "1", "{\n  \"k\": 1,\n  \"a\": 1}"},
      {"first member on the brace's line, the next on its own", "{ \"a\": 1,\n\t\"b\": 2\n}", "k", "1",
       "{\n\t\"k\": 1,\n\t\"a\": 1,\n\t\"b\": 2\n}"},
      {"a comment before it on the brace's line", "{ /* c */ \"a\": 1\r\n}", "k", "1",
       "{\r\n  \"k\": 1,\r\n  /* c */ \"a\": 1\r\n}"},
      {"lone CR", "{\r  \"a\": 1\r}\r", "k", "1", "{\r  \"k\": 1,\r  \"a\": 1\r}\r"},
      {"the first line break counts", "{\n  \"a\": \"x\"\r\n}", "k", "1", "{\n  \"k\": 1,\n  \"a\": \"x\"\r\n}"},
      // A byte order mark stays in front.
      {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "a", "2", "\xEF\xBB\xBF{\"a\": 2}"},
      {"byte order mark, missing key", "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}\r\n", "k", "1",
       "\xEF\xBB\xBF{\r\n  \"k\": 1,\r\n  \"a\": 1\r\n}\r\n"},
      {"byte order mark only", "\xEF\xBB\xBF", "k", "1", "\xEF\xBB\xBF{\n  \"k\": 1\n}\n"},
      {"byte order mark and a comment", "\xEF\xBB\xBF// mine\r", "k", "1", "\xEF\xBB\xBF// mine\r{\r  \"k\": 1\r}\r"},
      // Characters that join their neighbours leave a quote a quote.
      {"joiner opening a string", "{\"a\": \"\xE2\x80\x8D/*\", \"b\": 20, \"c\": \"*/\"}", "b", "14",
       "{\"a\": \"\xE2\x80\x8D/*\", \"b\": 14, \"c\": \"*/\"}"},
      {"prepend mark closing a string", "{\"a\": \"x\xD8\x80\", \"b\": 1}", "b", "2",
       "{\"a\": \"x\xD8\x80\", \"b\": 2}"},
      {"variation selector opening a string", "{\"a\": \"\xEF\xB8\x8F\"}", "a", "\"b\"", "{\"a\": \"b\"}"},
      // Only comments may follow the object.
      {"comments after the object", "{\"a\": 1}\n// end\n/* more */\n", "a", "2",
       "{\"a\": 2}\n// end\n/* more */\n"},
      {"a block comment never closed after the object", "{\"a\": 1} /* x", "a", "2", "{\"a\": 2} /* x"},
      // No object yet: one is made, and comments are kept before it.
      {"empty text", "", "k", "1", "{\n  \"k\": 1\n}\n"},
      {"white space only", " \n\t", "k", "1", "{\n  \"k\": 1\n}\n"},
      {"comments only", "// mine\n", "k", "1", "// mine\n{\n  \"k\": 1\n}\n"},
      {"a line comment without a line end", "// mine", "k", "1", "// mine\n{\n  \"k\": 1\n}\n"},
      {"a block comment that never closes", "/* mine", "k", "1", "{\n  \"k\": 1\n}\n/* mine"},
      // The key is written as a JSON string: a quote in it adds no members.
      {"a quote in the key", "{}", "a\", \"b\": 1, \"c", "5", "{\n  \"a\\\", \\\"b\\\": 1, \\\"c\": 5}"},
      {"that key found again", "{\n  \"a\\\", \\\"b\\\": 1, \\\"c\": 5\n}", "a\", \"b\": 1, \"c", "6",
       "{\n  \"a\\\", \\\"b\\\": 1, \\\"c\": 6\n}"},
  };
  for (const auto& c : cases) {
    std::string result = edited(c.key, c.json, c.text);
    EXPECT_EQ(result, c.expected) << c.name;
    // What the reader sees under the key is the new value.
    auto read = JSONValue::decode(JSONC::strip(JSONC::withoutByteOrderMark(result)));
    if (!read || !(*read)[c.key]) {
      ADD_FAILURE() << c.name << " does not read back: " << result;
      continue;
    }
    EXPECT_EQ(*(*read)[c.key], *JSONValue::decode(c.json)) << c.name;
  }
}

TEST(SettingsFileEdit, TextsThatCannotTakeTheValueAreReported) {
  struct Case {
    const char* name;
    std::string text, json;
    EditKind kind;
  } cases[] = {
      {"an array at the top", "[1]", "1", EditKind::notAnObject},
      {"a string at the top", "// c\n\"x\"", "1", EditKind::notAnObject},
      {"a number at the top", "12", "1", EditKind::notAnObject},
      {"an object never closed", "{\"a\": 1", "1", EditKind::malformed},
      {"the text ends after a colon", "{\"k\": ", "1", EditKind::malformed},
      {"a missing colon", R"({"a" 1})", "1", EditKind::malformed},
      {"a missing value", R"({"a": })", "1", EditKind::malformed},
      {"a string never closed", R"({"a": "x})", "1", EditKind::malformed},
      {"a block comment never closed inside", R"({"a": 1 /* })", "1", EditKind::malformed},
      {"two commas", R"({"a": 1,, "b": 2})", "1", EditKind::malformed},
      {"a name with a bad escape", R"({"a\q": 1})", "1", EditKind::malformed},
      {"a combining mark after a closing quote", "{\"a\": \"x\"\xCC\x81}", "1", EditKind::malformed},
      // Text after the object would make the edited file unreadable.
      {"a second object", "{\"a\": 1}\n{\"k\": 2}\n", "1", EditKind::notAnObject},
      {"stray text after the object", "{\"k\": 1} // c\nx", "1", EditKind::notAnObject},
      {"a comma after the object", "{},", "1", EditKind::notAnObject},
      {"a NUL after the object", std::string("{\"k\": 1}\0{}", 11), "1", EditKind::notAnObject},
      {"a second byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "1", EditKind::notAnObject},
      {"a value that is not JSON", "{}", "1, \"b\": 2", EditKind::notJSON},
      {"an empty value", "{}", "", EditKind::notJSON},
  };
  for (const auto& c : cases) {
    auto result = SettingsFile::setting("k", c.json, c.text);
    if (result) {
      ADD_FAILURE() << c.name << ": " << *result;
      continue;
    }
    EXPECT_EQ(test::errorOf(result).kind, c.kind) << c.name;
    EXPECT_NE(test::errorOf(result).description().find("\"k\""), std::string::npos) << test::errorOf(result).description();
  }
}

// The reader and the editor agree: a text the reader reads takes any value,
// and what the editor makes reads back with that value; a text the reader
// refuses is not edited.
TEST(SettingsFileEdit, TheReaderAndTheEditorAgree) {
  using namespace std::string_literals;
  const std::string texts[] = {
      ""s,
      "\xEF\xBB\xBF"s,
      " \r\n\t"s,
      "\f"s,
      "// c\n\v"s,
      "\xEF\xBB\xBF// c\r/* d */"s,
      "/* open"s,
      "{}"s,
      "\xEF\xBB\xBF{\"terminal.fontSize\": 20}"s,
      "{\r  \"terminal.fontSize\": 20,\r}\r"s,
      "{\"terminal.shell\": \"\xE2\x80\x8D/*\", \"terminal.fontSize\": 20, \"theme.dark\": \"*/\"}"s,
      "{\"terminal.shell\": \"\xEF\xB8\x8F\", \"terminal.fontSize\": 20}"s,
      "{\"terminal.shell\": \"x\xD8\x80\", \"theme.dark\": \"/*\", \"terminal.fontSize\": 20, \"theme.light\": \"*/\"}"s,
      "{\"terminal.fontSize\": 20} // end"s,
      "{\"terminal.fontSize\": 20} /* open"s,
      "{\"terminal.fontSize\": 20}\n{\"terminal.fontSize\": 30}"s,
      "{\"terminal.fontSize\": 20} x"s,
      "{\"terminal.fontSize\": 20}\0{\"terminal.fontSize\": 30}"s,
      "\xEF\xBB\xBF\xEF\xBB\xBF{}"s,
      " \xEF\xBB\xBF{}"s,
      "[]"s,
      "{\"terminal.fontSize\": }"s,
      // What the reader makes of commas and comments, the editor makes too.
      "{,}"s,
      "{ /* c */ , // d\n}"s,
      "{\"terminal.fontSize\": 2/**/0}"s,
      "{\"terminal.translucent\": tr/* c *//**/ue, \"terminal.fontSize\": 1 /* d */}"s,
      "/**/\xEF\xBB\xBF{}"s,
      // A text the reader refuses anywhere inside is not edited.
      "{\"theme\": [1 2]}"s,
      "{\"terminal.fontSize\": 20, \"terminal.presets\": {\"a\" 1}}"s,
      "{\"terminal.fontSize\": 20, \"theme\": \"\xff\"}"s,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto read = VeskSettings::parseReporting(text);
    auto edited = SettingsFile::setting("terminal.fontSize", "14", text);
    EXPECT_EQ(edited.has_value(), read.has_value());
    if (!edited) continue;
    auto back = VeskSettings::parseReporting(*edited);
    if (!back) {
      ADD_FAILURE() << "unreadable after the edit: " << *edited;
      continue;
    }
    EXPECT_EQ(back->first.terminalFontSize, 14) << *edited;
    // Every other setting reads as it did.
    if (read) {
      back->first.terminalFontSize = read->first.terminalFontSize;
      EXPECT_EQ(back->first, read->first) << *edited;
    }
  }
}

TEST(SettingsFileEdit, TextValuesAreWrittenAsJSONStrings) {
  EXPECT_EQ(*SettingsFile::settingString("terminal.shell", "/bin/zsh \"-l\"", "{\"terminal.shell\": \"\"}"),
            R"({"terminal.shell": "/bin/zsh \"-l\""})");
}

TEST(SettingsFileEdit, TheDefaultTextKeepsEverythingButTheLine) {
  const std::string& before = VeskSettings::defaultFileContents();
  std::string after = edited("terminal.fontSize", "14", before);
  std::string line = "  \"terminal.fontSize\": 13,\n";
  auto at = before.find(line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(after, before.substr(0, at) + "  \"terminal.fontSize\": 14,\n" + before.substr(at + line.size()));

  // The presets' four lines become one, and the comma after them stays.
  after = edited("terminal.presets", R"([{"command":"","name":"Shell"}])", before);
  EXPECT_NE(after.find("  \"terminal.presets\": [{\"command\":\"\",\"name\":\"Shell\"}],\n  // How agent"),
            std::string::npos)
      << after;
}

// A value for each setting, typed as a person would type it, different from
// the default and read back as typed.
std::string typedValue(const SettingDefinition& definition, const JSONValue& current) {
  using Kind = SettingDefinition::Kind;
  const auto& held = definition.kind.held;
  if (auto options = definition.kind.choices()) {
    return options->back().value == *current.stringValue() ? options->front().value : options->back().value;
  }
  if (const auto* number = std::get_if<Kind::Number>(&held)) return SettingsSchema::format(number->min);
  if (std::holds_alternative<Kind::Text>(held)) return "  Menlo \"x\" /é ";
  if (std::holds_alternative<Kind::Font>(held)) return "Menlo";
  if (std::holds_alternative<Kind::Toggle>(held)) return *current.boolValue() ? "off" : "on";
  if (std::holds_alternative<Kind::Presets>(held)) {
    return R"([{"name":"Shell","command":""},{"name":"Dev","command":"npm run dev","enabled":false}])";
  }
  if (std::holds_alternative<Kind::CommandMap>(held)) return R"({"python":"python3 \"$file\"","x":"y z"})";
  if (definition.key == "toolbar.buttons") return "start, splitDown";
  if (definition.key == "web.openInBrowser") return "example.com, github.com/login";
  if (definition.key == "files.openInDefaultApp") return ".psd,.key";
  return "a, b c";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; from = at + 1, at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
  }
  lines.push_back(text.substr(from));
  return lines;
}

TEST(SettingsFileEdit, EveryCatalogKeyChangesAloneInTheDefaultText) {
  const std::string& before = VeskSettings::defaultFileContents();
  const VeskSettings defaults;
  auto oldLines = linesOf(before);
  for (const auto& definition : SettingsSchema::all()) {
    SCOPED_TRACE(definition.key);
    auto value = SettingsSchema::value(typedValue(definition, definition.value(defaults)), definition.key);
    ASSERT_TRUE(value) << test::errorOf(value).description();
    ASSERT_NE(SettingsSchema::json(*value), SettingsSchema::json(definition.value(defaults)));
    auto after = SettingsFile::setting(definition.key, SettingsSchema::json(*value), before);
    ASSERT_TRUE(after) << test::errorOf(after).description();

    // Read back: this setting has the new value, every other one its default, with no problems.
    auto read = VeskSettings::parseReporting(*after);
    ASSERT_TRUE(read) << test::errorOf(read).description();
    EXPECT_TRUE(read->second.empty());
    EXPECT_EQ(SettingsSchema::json(definition.value(read->first)), SettingsSchema::json(*value));
    for (const auto& other : SettingsSchema::all()) {
      if (other.key == definition.key) continue;
      EXPECT_EQ(SettingsSchema::json(other.value(read->first)), SettingsSchema::json(other.value(defaults)))
          << other.key;
    }

    // One changed region, and only the lines of this member are in it.
    auto newLines = linesOf(*after);
    std::size_t head = 0;
    while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head]) ++head;
    std::size_t tail = 0;
    while (tail < oldLines.size() - head && tail < newLines.size() - head &&
           oldLines[oldLines.size() - 1 - tail] == newLines[newLines.size() - 1 - tail]) {
      ++tail;
    }
    EXPECT_EQ(newLines.size() - head - tail, 1u);
    if (before.find("\"" + definition.key + "\":") == std::string::npos) {
      // A key the default text leaves out comes in as the first member.
      EXPECT_EQ(head, 1u);
      EXPECT_EQ(oldLines.size() - tail, 1u);
      EXPECT_EQ(newLines[1], "  \"" + definition.key + "\": " + SettingsSchema::json(*value) + ",");
      continue;
    }
    ASSERT_LT(head, oldLines.size() - tail);
    EXPECT_NE(oldLines[head].find("\"" + definition.key + "\":"), std::string::npos) << oldLines[head];
    for (std::size_t k = head; k < oldLines.size() - tail; ++k) {
      EXPECT_EQ(oldLines[k].find("//"), std::string::npos) << oldLines[k];
      for (const auto& other : SettingsSchema::all()) {
        if (other.key == definition.key) continue;
        EXPECT_EQ(oldLines[k].find("\"" + other.key + "\":"), std::string::npos) << oldLines[k];
      }
    }
  }
}

class SettingsFileSave : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path path = dir / "settings.json";
};

TEST_F(SettingsFileSave, WritesTheValueIntoThePersonsFile) {
  const std::string mine = "{\r\n\t// big text\r\n\t\"terminal.fontSize\": 18,\r\n\t\"theme\": \"dark\"\r\n}\r\n";
  dir.write("settings.json", mine);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto saved = SettingsFile::save(path, "theme", JSONValue("light"));
  ASSERT_TRUE(saved) << test::errorOf(saved).description();
  EXPECT_EQ(test::readFile(path), "{\r\n\t// big text\r\n\t\"terminal.fontSize\": 18,\r\n\t\"theme\": \"light\"\r\n}\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same value again leaves the very file in place.
  ino_t inode = st.st_ino;
  ASSERT_TRUE(SettingsFile::save(path, "theme", JSONValue("light")));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

TEST_F(SettingsFileSave, AMissingFileStartsFromTheDefaultText) {
  auto nested = dir / "config" / "vesk" / "settings.json";
  ASSERT_TRUE(SettingsFile::save(nested, "window.zoomLevel", JSONValue(2)));
  auto read = VeskSettings::parse(test::readFile(nested));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->zoomLevel, 2);
  EXPECT_NE(test::readFile(nested).find("// Vesk settings."), std::string::npos);
}

TEST_F(SettingsFileSave, AValueEqualToItsDefaultStillMakesTheFirstFile) {
  // The default text holds the value already, yet the person asked to save it.
  ASSERT_TRUE(SettingsFile::save(path, "terminal.fontSize", JSONValue(13)));
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(test::readFile(path), VeskSettings::defaultFileContents());
}

TEST_F(SettingsFileSave, NothingButAFileIsReadOrWritten) {
  std::filesystem::create_directory(path);
  auto folder = SettingsFile::save(path, "theme", JSONValue("dark"));
  EXPECT_EQ(test::errorOf(folder).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(std::filesystem::is_empty(path));

  auto pipe = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = SettingsFile::save(pipe, "theme", JSONValue("dark"));
  EXPECT_EQ(test::errorOf(piped).kind, SettingsFileFailure::Kind::unreadable);
  EXPECT_EQ(std::filesystem::status(pipe).type(), std::filesystem::file_type::fifo);
}

// A file the reader would refuse as too large is never written: every
// setting would fall back to its default and no later change could be saved.
TEST_F(SettingsFileSave, AnEditNeverMakesTheFileTooLargeToRead) {
  const std::string head = "{\"terminal.shell\": \"";
  const std::string tail = "\"}";
  const std::string full = head + std::string(SettingsFile::kMaxBytes - head.size() - tail.size(), 'a') + tail;
  dir.write("settings.json", full);
  auto grown = SettingsFile::save(path, "theme", JSONValue("dark"));
  EXPECT_EQ(test::errorOf(grown).kind, SettingsFileFailure::Kind::notEdited);
  EXPECT_NE(test::errorOf(grown).description().find("larger than 4 MB"), std::string::npos);
  EXPECT_EQ(test::readFile(path), full);

  // Up to the limit exactly, the edit is saved: the new member, and the line
  // break that moves the first member off the brace's line, take 29 bytes.
  const std::string member = "\n  \"terminal.fontSize\": 1,\n  ";
  const std::string shorter(SettingsFile::kMaxBytes - head.size() - tail.size() - member.size(), 'b');
  ASSERT_TRUE(SettingsFile::save(path, "terminal.shell", JSONValue(shorter)));
  auto fits = SettingsFile::save(path, "terminal.fontSize", JSONValue(1));
  ASSERT_TRUE(fits) << test::errorOf(fits).description();
  EXPECT_EQ(std::filesystem::file_size(path), SettingsFile::kMaxBytes);
  auto loaded = SettingsFile::load(path);
  ASSERT_TRUE(loaded) << test::errorOf(loaded).description();
}

TEST_F(SettingsFileSave, RefusedAndFailedWritesLeaveTheOldFileWhole) {
  dir.write("settings.json", "[\"not settings\"]\n");
  auto refused = SettingsFile::save(path, "theme", JSONValue("dark"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).kind, SettingsFileFailure::Kind::notEdited);
  EXPECT_EQ(test::readFile(path), "[\"not settings\"]\n");

  auto notANumber = SettingsFile::save(path, "terminal.fontSize", JSONValue::fromDouble(std::nan("")));
  ASSERT_FALSE(notANumber);
  EXPECT_EQ(test::errorOf(notANumber).kind, SettingsFileFailure::Kind::notEdited);

  // A file the person made read-only is not replaced behind its mode.
  const std::string kept = "{\n  \"theme\": \"dark\"\n}\n";
  dir.write("settings.json", kept);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  auto readOnly = SettingsFile::save(path, "theme", JSONValue("light"));
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(test::errorOf(readOnly).description(),
            "Vesk didn't change the settings file " + path.string() + ": the file is read-only.");
  EXPECT_EQ(test::readFile(path), kept);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  // A disk that takes no more bytes: the write fails, the old text stays and no temporary file is left.
  const std::string old = "{\n  \"theme\": \"dark\"\n}\n";
  dir.write("settings.json", old);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = SettingsFile::save(path, "theme", JSONValue("light"));
    ::_exit(!saved && test::errorOf(saved).kind == SettingsFileFailure::Kind::notWritten ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::readFile(path), old);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.path().filename() != ".settings.json.lock";
  EXPECT_EQ(files, 1u);
}

// Stands in for another program saving the settings file in place: the
// save's first read finds the start of its text, the next the whole.
class SavedInPlaceMeanwhile : public FileCalls {
 public:
  SavedInPlaceMeanwhile(std::filesystem::path file, std::string whole)
      : file_(std::move(file)), whole_(std::move(whole)) {}
  int open(const char* path, int flags, mode_t mode) const override {
    if (path == file_.string() && (flags & O_ACCMODE) == O_RDONLY && ++reads_ <= 2) {
      std::ofstream(file_, std::ios::binary | std::ios::trunc) << (reads_ == 1 ? whole_.substr(0, 12) : whole_);
    }
    return FileCalls::open(path, flags, mode);
  }

 private:
  std::filesystem::path file_;
  std::string whole_;
  mutable int reads_ = 0;
};

// A save that reads the file while another program is saving it waits for
// the whole text and sets its value there; it never tells the person to fix
// a file that was only half written. One that stays broken is refused.
TEST_F(SettingsFileSave, ASaveMadeWhileAnotherProgramSavesWaitsForItsWholeText) {
  const std::string theirs = "{\n  \"terminal.fontSize\": 18,\n  \"theme\": \"dark\"\n}\n";
  dir.write("settings.json", "{}\n");
  const SavedInPlaceMeanwhile editor(path, theirs);
  auto saved = SettingsFile::save(path, "theme", JSONValue("light"), &editor);
  ASSERT_TRUE(saved) << test::errorOf(saved).description();
  EXPECT_EQ(test::readFile(path), "{\n  \"terminal.fontSize\": 18,\n  \"theme\": \"light\"\n}\n");

  dir.write("settings.json", theirs.substr(0, 12));
  auto broken = SettingsFile::save(path, "theme", JSONValue("light"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(test::errorOf(broken).kind, SettingsFileFailure::Kind::notEdited);
  EXPECT_EQ(test::readFile(path), theirs.substr(0, 12));
}

// A settings file with a second name (a hard link) is not parted from it:
// the save is refused with a sentence and both names keep the text.
TEST_F(SettingsFileSave, AFileWithASecondNameIsNotPartedFromIt) {
  const std::string theirs = "{\n  \"theme\": \"dark\"\n}\n";
  dir.write("settings.json", theirs);
  const std::filesystem::path other = dir / "dotfiles-settings.json";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  auto saved = SettingsFile::save(path, "theme", JSONValue("light"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::errorOf(saved).description(),
            "Vesk couldn't save the settings file " + path.string() + " (" + path.string() +
                " has a second name (a hard link), which saving would part from it, so Vesk left the file as it "
                "is.). The file is as it was.");
  EXPECT_EQ(test::readFile(path), theirs);
  EXPECT_EQ(test::readFile(other), theirs);
}

// Two processes saving different keys into one file at once: every value of
// both stands at the end, each save having read the text under the lock.
TEST_F(SettingsFileSave, TwoProcessesSavingAtOnceKeepEveryValue) {
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (const char* writer : {"a", "b"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool all = true;
      for (int n = 0; n < kEach; ++n) {
        all = SettingsFile::save(path, std::string("x.") + writer + std::to_string(n), JSONValue(n)).has_value() && all;
      }
      ::_exit(all ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto read = JSONValue::decode(JSONC::strip(test::readFile(path)));
  ASSERT_TRUE(read);
  int kept = 0;
  for (const char* writer : {"a", "b"}) {
    for (int n = 0; n < kEach; ++n) {
      const JSONValue* value = (*read)[std::string("x.") + writer + std::to_string(n)];
      kept += value && *value == JSONValue(n);
    }
  }
  EXPECT_EQ(kept, 2 * kEach);
}

// One rule for a link to nothing at the settings path: neither a load nor a
// save makes a file where it points, and both say why.
TEST_F(SettingsFileSave, ALinkToNothingIsNeitherLoadedNorSavedThrough) {
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), path.c_str()), 0);
  auto loaded = SettingsFile::load(path);
  auto saved = SettingsFile::save(path, "theme", JSONValue("dark"));
  for (const auto& failure : {test::errorOf(loaded), test::errorOf(saved)}) {
    EXPECT_EQ(failure.kind, SettingsFileFailure::Kind::unreadable);
    EXPECT_NE(failure.description().find("it is a link to a file that isn't there"), std::string::npos)
        << failure.description();
  }
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

}  // namespace
}  // namespace settings_file_edit_test
}  // namespace vesk
