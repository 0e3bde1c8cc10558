// The pending-saves file's text: every server path comes back with its bytes
// whole, and a text that does not read keeps what of it does.
#include <gtest/gtest.h>

#include "VeskCore/remote/pending_saves_file.h"

namespace vesk {
namespace pending_saves_file_test {
namespace {

using Saves = std::map<std::string, std::int64_t>;

TEST(PendingSavesFileTest, EveryPathComesBackWhole) {
  struct Case {
    const char* name;
    Saves saves;
    std::string text;  // as written
  } cases[] = {
      {"plain UTF-8", {{"/home/ann/x.c", 1700000000123}}, R"({"/home/ann/x.c":1700000000123})"},
      {"a percent sign in plain UTF-8", {{"/h/100%", 8}}, R"({"/h/100%":8})"},
      {"a name not UTF-8", {{"/h/bad\xff\xfe.txt", 7}}, R"({"%/h/bad%FF%FE.txt":7})"},
      {"a percent sign in a name not UTF-8", {{"/h/%41\xff", 3}}, R"({"%/h/%2541%FF":3})"},
      {"control bytes in a name not UTF-8", {{"/h/\x01\n\xff", 4}}, R"({"%/h/%01%0A%FF":4})"},
      {"U+FFFD in a name", {{"/h/a\xEF\xBF\xBD", 5}}, R"({"%/h/a%EF%BF%BD":5})"},
      {"a negative time", {{"/y", -5}}, R"({"/y":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = PendingSavesFile::encode(c.saves);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto loaded = PendingSavesFile::decode(*text);
    EXPECT_TRUE(loaded.whole);
    EXPECT_EQ(loaded.saves, c.saves);
    EXPECT_TRUE(loaded.repairedNames.empty());
  }
}

TEST(PendingSavesFileTest, WhatDoesNotReadIsToldAndTheRestKept) {
  struct Case {
    const char* name;
    std::string text;
    Saves saves;
    bool whole;
  } cases[] = {
      {"empty object", "{}", {}, true},
      {"a time that is no integer", R"({"/x": 1.5})", {}, false},
      {"a time in quotes beside a good one", R"({"/x": 1, "/y": "2"})", {{"/x", 1}}, false},
      {"a time that is an object", R"({"/x": {"a": 1}, "/y": 2})", {{"/y", 2}}, false},
      {"not an object", "[1, 2]", {}, false},
      {"cut short after an entry", R"({"/x": 1, "/y": 2)", {{"/x", 1}}, false},
      {"cut short inside a key", R"({"/x": 1, "/y)", {{"/x", 1}}, false},
      {"cut short inside a number", R"({"/x": 12)", {}, false},
      {"a stray byte", "{\"/x\": 1, \x01\"/y\": 2}", {{"/x", 1}}, false},
      {"an escape cut short", R"({"%/h/a%F": 7, "/h/b": 8})", {{"/h/b", 8}}, true},
      {"an escape that is no number", R"({"%/h/a%GG": 7, "/h/b": 8})", {{"/h/b", 8}}, true},
      {"not JSON at all", "\xff\xfe", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = PendingSavesFile::decode(c.text);
    EXPECT_EQ(loaded.saves, c.saves);
    EXPECT_EQ(loaded.whole, c.whole);
  }
}

// Files of the earlier format wrote a name that is not UTF-8 repaired with
// U+FFFD, as a plain key: such a name is known again, and stays so when the
// file is written anew.
TEST(PendingSavesFileTest, RepairedNamesOfTheEarlierFormatAreKnownAgain) {
  const std::string repaired = "/h/bad\xEF\xBF\xBD.txt";
  auto loaded = PendingSavesFile::decode("{\"" + repaired + "\": 7, \"/h/ok\": 8}");
  EXPECT_TRUE(loaded.whole);
  EXPECT_EQ(loaded.saves, (Saves{{repaired, 7}, {"/h/ok", 8}}));
  EXPECT_EQ(loaded.repairedNames, std::set<std::string>{repaired});
  auto again = PendingSavesFile::encode(loaded.saves, loaded.repairedNames);
  ASSERT_TRUE(again);
  EXPECT_EQ(PendingSavesFile::decode(*again), loaded);
}

// Mirror files not yet checked against the server share the file with the
// saves, under keys of their own that never name a save.
TEST(PendingSavesFileTest, UncheckedFilesHaveKeysOfTheirOwn) {
  const Saves saves = {{"/h/a", 1}};
  const Saves unchecked = {{"/h/a", 2}, {"/h/bad\xff", 3}};
  auto text = PendingSavesFile::encode(saves, {}, unchecked);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"/h/a":1,"?%/h/bad%FF":3,"?/h/a":2})");
  auto loaded = PendingSavesFile::decode(*text);
  EXPECT_TRUE(loaded.whole);
  EXPECT_EQ(loaded.saves, saves);
  EXPECT_EQ(loaded.unchecked, unchecked);
  // A key of "?" alone, or with an escape that does not read, names nothing.
  auto odd = PendingSavesFile::decode(R"({"?": 1, "?%/h/a%G": 2, "/h/b": 3})");
  EXPECT_TRUE(odd.unchecked.empty());
  EXPECT_EQ(odd.saves, (Saves{{"/h/b", 3}}));
}

// The bases of mirror files, the generations of saves and the journal's
// mark share the file under keys of their own; a file cut short keeps the
// saves that read, also past a base.
TEST(PendingSavesFileTest, BasesGenerationsAndTheJournalMarkComeBackWhole) {
  PendingSavesFile::Contents contents;
  contents.saves = {{"/h/a", 1}, {"/h/bad\xff", 2}};
  contents.generations = {{"/h/a", 77}};
  contents.bases = {{"/h/a", {5, 1700000000123, "0f", 2049, 12, 1700000000123456789}},
                    {"/h/bad\xff", {0, -1, "", 0, 0, 0}}};
  contents.journal = PendingSavesFile::JournalMark{"ID-1", 42};
  auto text = PendingSavesFile::encode(contents);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"!journal":["ID-1",42],"#/h/a":77,"%/h/bad%FF":2,"/h/a":1,"=%/h/bad%FF":[0,-1,"",0,0,0],)"
            R"("=/h/a":[5,1700000000123,"0f",2049,12,1700000000123456789]})");
  auto loaded = PendingSavesFile::decode(*text);
  EXPECT_TRUE(loaded.whole);
  EXPECT_EQ(static_cast<const PendingSavesFile::Contents&>(loaded), contents);

  auto cut = PendingSavesFile::decode(text->substr(0, text->size() - 20));
  EXPECT_FALSE(cut.whole);
  EXPECT_EQ(cut.saves, contents.saves);
  EXPECT_EQ(cut.journal, contents.journal);
  // A base that is no array of its six values does not read.
  EXPECT_FALSE(PendingSavesFile::decode(R"({"=/h/a":[1,2,"x"]})").whole);
}

// A journal line for every kind of change reads back as written.
TEST(PendingSavesFileTest, JournalLinesComeBackWhole) {
  using Change = PendingSavesFile::Change;
  const std::vector<Change> changes = {
      {Change::Kind::save, "/h/a", 5, 9, {}},      {Change::Kind::rebase, "/h/a", 6, 0, {}},
      {Change::Kind::delivered, "/h/a", 0, 9, {}}, {Change::Kind::drop, "/h/bad\xff", 0, 0, {}},
      {Change::Kind::unsettled, "/h/b", 7, 3, {}}, {Change::Kind::checked, "/h/b", 0, 0, {}},
      {Change::Kind::base, "/h/c", 0, 0, {4, 8, "ff", 1, 2, 3}}, {Change::Kind::noBase, "/h/c", 0, 0, {}},
  };
  std::string text = PendingSavesFile::journalHeader("J");
  for (const auto& change : changes) text += *PendingSavesFile::journalLine(change);
  auto journal = PendingSavesFile::decodeJournal(text);
  EXPECT_TRUE(journal.whole);
  EXPECT_EQ(journal.id, "J");
  EXPECT_EQ(journal.size, static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(journal.changes.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(journal.changes[i].second, changes[i]) << i;
}

}  // namespace
}  // namespace pending_saves_file_test
}  // namespace vesk
