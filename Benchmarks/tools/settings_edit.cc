// settings_edit generate DIR LINES EDITS: writes DIR/commented.json (a settings
//   file of about LINES lines with comments), DIR/plain.json (the same without
//   them) and DIR/edits.tsv (EDITS lines: key, tab, the value's JSON).
// settings_edit run FILE EDITS: sets each value in FILE in place, written
//   through the durable write, and reads the file back to check the value.
// settings_edit plain FILE: prints FILE without its comments.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/jsonc.h"
#include "VeskCore/settings/settings_file.h"

namespace {

using namespace vesk;

// One edit: the text before a line's first tab and the raw JSON after it. generate writes such
// lines, readEdits splits them and run decodes json only when its turn comes.
struct Setting {
  std::string key;
  std::string json;
};

std::string word(std::mt19937_64& rng) {
  // The modulus in the return must equal the number of words here.
  static const char* words[] = {"terminal", "editor", "font", "size", "theme", "window", "run", "files", "zoom", "wrap"};
  return words[rng() % 10];
}

// Draws one of five kinds of JSON value; multiline changes only the array and object cases, which
// then span four lines indented to sit inside the file's top-level object.
std::string value(std::mt19937_64& rng, bool multiline) {
  switch (rng() % 5) {
    case 0: return std::to_string(rng() % 5000);
    case 1: return rng() % 2 ? "true" : "false";
    case 2: {
      std::string text = "\"";
      // Holds a comment marker, escaped quotes and braces inside a string, so stripping has to
      // track strings to leave the value whole.
      text.append(word(rng)).append(" ").append(word(rng)).append(" // not a comment, {\\\"quoted\\\"}\"");
      return text;
    }
    case 3:
      if (multiline) return "[\n    \"" + word(rng) + "\",\n    \"" + word(rng) + "\"\n  ]";
      return "[\"" + word(rng) + "\", \"" + word(rng) + "\"]";
    default:
      if (multiline) return "{\n    \"" + word(rng) + "\": \"" + word(rng) + "\",\n    \"n\": 1\n  }";
      return "{\"" + word(rng) + "\": " + std::to_string(rng() % 100) + "}";
  }
}

int generate(const std::string& dir, long lines, long edits) {
  std::mt19937_64 rng(2000);
  std::string text = "{\n  // Settings, by hand, with notes.\n";
  std::vector<std::string> keys;
  // Counts the two opening lines. The loop stops at LINES - 1 or a little past, and two closing
  // lines follow: for 100 it stops between 99 and 103, giving 101 to 105 lines.
  long written = 2;
  for (int i = 0; written < lines - 1; ++i) {
    // The words hold no digits, so the index at the end keeps every key unique.
    std::string key = word(rng) + "." + word(rng) + std::to_string(i);
    if (rng() % 3 == 0) {
      // Quotes the same key as the member below, so a plain text search for the key would hit this
      // comment first.
      text += "  // " + word(rng) + " " + word(rng) + ": \"" + key + "\": 0, a commented-out member\n";
      ++written;
    }
    std::string v = value(rng, rng() % 8 == 0);
    text += "  \"" + key + "\": " + v + ",\n";
    // A four-line value holds three newlines and so adds 4.
    written += 1 + static_cast<long>(std::count(v.begin(), v.end(), '\n'));
    keys.push_back(key);
  }
  // Each member above ends in a comma; this last one has none, which closes the object as valid
  // JSON.
  text += "  \"last\": 0\n}\n";
  std::ofstream(dir + "/commented.json", std::ios::binary) << text;
  std::ofstream(dir + "/plain.json", std::ios::binary) << JSONC::strip(text);
  std::ofstream list(dir + "/edits.tsv", std::ios::binary);
  for (long i = 0; i < edits; ++i) {
    // Most edits change a key that is there; some add one.
    std::string key = rng() % 10 ? keys[rng() % keys.size()] : "added." + std::to_string(i);
    // Never multiline, because readEdits takes one edit per line.
    list << key << '\t' << value(rng, false) << '\n';
  }
  return 0;
}

std::vector<Setting> readEdits(const std::string& path) {
  std::vector<Setting> edits;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) edits.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return edits;
}

// Applies the edits in order and stops at the first failure, leaving earlier ones in the file.
// Returns 2 for an edit whose JSON doesn't decode, before saving it, and 1 for a failed save or
// check.
int run(const std::string& file, const std::string& editsPath) {
  for (const auto& edit : readEdits(editsPath)) {
    auto wanted = JSONValue::decode(edit.json);
    if (!wanted) return 2;
    if (auto saved = SettingsFile::save(file, edit.key, *wanted); !saved) {
      std::cerr << saved.error().description() << "\n";
      return 1;
    }
    auto text = SettingsFile::readText(file);
    // A failed read and an absent text both become an error here, so the test below handles them
    // like JSON that doesn't decode.
    auto read = text && *text ? JSONValue::decode(JSONC::strip(**text)) : tl::unexpected(JSONError{});
    // The order matters: the value is compared only once the document decoded and the key was
    // found.
    if (!read || !(*read)[edit.key] || !(*(*read)[edit.key] == *wanted)) {
      std::cerr << "settings_edit: " << edit.key << " did not read back\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") return generate(args[1], std::stol(args[2]), std::stol(args[3]));
  if (args.size() == 3 && args[0] == "run") return run(args[1], args[2]);
  if (args.size() == 2 && args[0] == "plain") {
    auto text = SettingsFile::readText(args[1]);
    if (!text || !*text) return 1;
    std::cout << JSONC::strip(**text);
    return 0;
  }
  std::cerr << "usage: settings_edit generate DIR LINES EDITS | run FILE EDITS | plain FILE\n";
  return 2;
}
