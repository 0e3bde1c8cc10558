/*
 * Checks quoting first against a table of exact results, then by letting real shells expand joined
 * random words and comparing what they print.
 */
#include "VeskCore/core/shell_quote.h"

#include <random>

#include <gtest/gtest.h>

#include "support/program_run.h"

namespace vesk {
namespace shell_quote_test {
namespace {

TEST(ShellQuote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"src/main.c", "src/main.c"},
      {"a=b,c+d:e", "a=b,c+d:e"},
      {"-n", "-n"},
      {"100%", "100%"},
      {"a b", "'a b'"},
      {"*.txt", "'*.txt'"},
      {"$HOME", "'$HOME'"},
      {"~/notes", "'~/notes'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"a\nb\tc", "'a\nb\tc'"},
  };
  // A single quote can't stand inside single quotes, so it's becomes 'it', then an escaped quote,
  // then 's', which the shell joins into one word.
  for (const auto& c : cases) EXPECT_EQ(ShellQuote::quote(c.in), c.out) << c.in;
  EXPECT_EQ(ShellQuote::join({"ls", "-la", "My Files"}), "ls -la 'My Files'");
  EXPECT_EQ(ShellQuote::join({}), "");
  // An empty word must still be a word to the shell, so it differs from the empty list above.
  EXPECT_EQ(ShellQuote::join({""}), "''");
}

// Random words read back exactly by a real shell.
TEST(ShellQuote, RoundTripsThroughSh) {
  const std::vector<std::string> pieces = {"a", "'", "\"", " ", "\n", "$(id)", "`id`", "\\", "*", "~", "\xC3\xA9",
                                           "!", "$HOME", "\t", "-", ";", "|", "&", "{", "}", "#", "%", "\xF0\x9F\x98\x80"};
  // A fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) {
    std::string w;
    // Zero pieces is possible, which puts empty words into the list.
    int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) w += pieces[rng() % pieces.size()];
    words.push_back(w);
  }
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    // Words may hold newlines, so each is ended by a zero byte, which no word can contain.
    auto r = test::runProgram(shell, {"-c", "for a in " + ShellQuote::join(words) + "; do printf '%s\\0' \"$a\"; done"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> back;
    std::size_t start = 0;
    for (std::size_t nul; (nul = r.out.find('\0', start)) != std::string::npos; start = nul + 1) {
      back.push_back(r.out.substr(start, nul - start));
    }
    EXPECT_EQ(back, words) << shell;
  }
}

}  // namespace
}  // namespace shell_quote_test
}  // namespace vesk
