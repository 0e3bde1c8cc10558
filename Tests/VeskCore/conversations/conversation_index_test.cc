/*
 * Exercises a healthy conversation index on disk, through ConversationIndex and through the
 * sqlite3 program, which shows what was really written. Text goes in with store(), terms() turns a
 * typed query into search words, and search() returns ranked hits. Excerpts carry \x01 and \x02
 * around the matched words until plain() removes them. Each test starts from an empty temporary
 * folder and opens its own index there, so none depends on another.
 */
#include "VeskCore/conversations/conversation_index.h"

#include <gtest/gtest.h>

#include "index_fixtures.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace conversation_index_test {
namespace {

using test::openIndex;
using test::record;
using test::sqlite3Program;

// Keeps the order of the hits, so comparing the result checks the ranking as well as the
// membership.
std::vector<std::string> files(const std::vector<ConversationHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.file);
  return out;
}

class ConversationIndexTest : public testing::Test {
 protected:
  test::TempDir dir;
  // Two folders deep, and neither exists yet, so opening the index has to create them.
  std::filesystem::path path = dir / "support/index/conversations.sqlite";
};

TEST_F(ConversationIndexTest, FreshFileOnDisk) {
  {
    // Scoped so that the connection is closed before the modes and contents are read from outside.
    auto index = openIndex(path);
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->store(record("/a.jsonl", "hello there")));
  }
  EXPECT_EQ(test::modeOf(dir / "support"), 0700u);
  EXPECT_EQ(test::modeOf(dir / "support/index"), 0700u);
  EXPECT_EQ(test::modeOf(path), 0600u);
  EXPECT_EQ(sqlite3Program(path, "PRAGMA user_version;"), "1");
  // WAL mode is recorded in the database file, so another program's connection sees it too.
  EXPECT_EQ(sqlite3Program(path, "PRAGMA journal_mode;"), "wal");
  // The list of names leaves out the extra tables that FTS5 creates for its own storage.
  EXPECT_EQ(sqlite3Program(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                                 "('files', 'conversations', 'labels') ORDER BY name;"),
            "conversations\nfiles\nlabels");
  // SQLite keeps the text of the statement, so any change to the columns, their order or the
  // tokenizer shows up here.
  EXPECT_EQ(sqlite3Program(path, "SELECT sql FROM sqlite_master WHERE name = 'conversations';"),
            "CREATE VIRTUAL TABLE conversations USING fts5(file UNINDEXED, title, you, agent, did, place, tokenize = "
            "'porter unicode61')");
  // The 100 comes from record(), which gives its entries that many seconds; known() reports the
  // same number below.
  EXPECT_EQ(sqlite3Program(path, "SELECT file, seconds FROM files;"), "/a.jsonl|100");
  // The journal files are as private as the database while a connection holds them.
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->store(record("/b.jsonl", "second")));
  EXPECT_EQ(test::modeOf(path.string() + "-wal"), 0600u);
  EXPECT_EQ(test::modeOf(path.string() + "-shm"), 0600u);
  auto known = index->known();
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::map<std::string, std::int64_t>{{"/a.jsonl", 100}, {"/b.jsonl", 100}}));
}

TEST_F(ConversationIndexTest, StoringReplacesAndForgets) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  // A record with a title but no text is remembered with its seconds and kept out of the search:
  // even its title "kiwi" finds nothing.
  ConversationIndex::Record bare;
  bare.file = "/a.jsonl";
  bare.seconds = 7;
  bare.title = "kiwi";
  ASSERT_TRUE(index->store(bare));
  EXPECT_EQ(index->known()->at("/a.jsonl"), 7);
  EXPECT_TRUE(index->search({"kiwi"}, 10)->empty());

  ASSERT_TRUE(index->store(record("/a.jsonl", "mango", "", "kiwi")));
  ASSERT_TRUE(index->store(record("/a.jsonl", "papaya", "", "kiwi")));
  // Both records carry the title "kiwi", so a store that added instead of replacing would return
  // the file twice.
  EXPECT_EQ(files(*index->search({"kiwi"}, 10)), std::vector<std::string>{"/a.jsonl"});
  EXPECT_TRUE(index->search({"mango"}, 10)->empty());
  EXPECT_EQ(sqlite3Program(path, "SELECT count(*) FROM conversations WHERE file = '/a.jsonl';"), "1");

  // Storing without text takes the text out of the searches but keeps the file known.
  bare.seconds = 8;
  ASSERT_TRUE(index->store(bare));
  EXPECT_TRUE(index->search({"papaya"}, 10)->empty());
  EXPECT_EQ(index->known()->at("/a.jsonl"), 8);

  ASSERT_TRUE(index->storeLabel("/a.jsonl", 9, "Fruit salad"));
  ASSERT_TRUE(index->storeLabel("/b.jsonl", 3, "Other"));
  ASSERT_TRUE(index->storeLabel("/a.jsonl", 10, "Fruit bowl"));
  auto labels = index->labels();
  ASSERT_TRUE(labels);
  // The second title for the same file replaces the first along with its seconds, 10 instead of 9.
  EXPECT_EQ(labels->at("/a.jsonl"), (ConversationIndex::Label{"Fruit bowl", 10}));

  ASSERT_TRUE(index->store(record("/a.jsonl", "papaya")));
  // One call clears the file from the known files, the titles and the search. A file that was
  // never stored is not an error, and neither is the empty list below.
  ASSERT_TRUE(index->remove({"/a.jsonl", "/never-stored"}));
  EXPECT_FALSE(index->known()->contains("/a.jsonl"));
  EXPECT_FALSE(index->labels()->contains("/a.jsonl"));
  EXPECT_TRUE(index->labels()->contains("/b.jsonl"));
  EXPECT_TRUE(index->search({"papaya"}, 10)->empty());
  EXPECT_TRUE(index->remove({}));
}

TEST_F(ConversationIndexTest, AllWordsFirstThenAny) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->store(record("/grid.jsonl", "css grid layout", "", "Layout")));
  ASSERT_TRUE(index->store(record("/both.jsonl", "the grid", "and its layout", "Both")));
  ASSERT_TRUE(index->store(record("/flex.jsonl", "flex layout layout layout", "", "Flex")));
  ASSERT_TRUE(index->store(record("/none.jsonl", "nothing here")));

  // search() takes the words, then related words, then the limit. Files with all the words come
  // first, and files with any of them fill the remaining places.
  auto words = ConversationIndex::terms("grid layout");
  auto hits = index->search(words, {}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  // The two files with both words lead; each file appears once.
  std::vector<std::string> leading{(*hits)[0].file, (*hits)[1].file};
  std::sort(leading.begin(), leading.end());
  EXPECT_EQ(leading, (std::vector<std::string>{"/both.jsonl", "/grid.jsonl"}));
  EXPECT_EQ((*hits)[2].file, "/flex.jsonl");
  EXPECT_EQ(files(*index->search(words, {}, 1)).size(), 1u);
  EXPECT_TRUE(index->search(words, {}, 0)->empty());

  // Related terms count only in the any-word query.
  hits = index->search({"grid"}, {"nothing"}, 10);
  EXPECT_EQ(hits->size(), 3u);
  // Only stop words and punctuation, so no terms remain; the search then succeeds with no hits
  // instead of failing on an empty expression.
  EXPECT_TRUE(index->search(ConversationIndex::terms("the and ?"), {}, 10)->empty());
}

TEST_F(ConversationIndexTest, StemsAndExcerpts) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->store(record("/run.jsonl", "Running the tests quickly\nthen more", "", "Runner")));
  // The porter tokenizer reduces "Running" to "run" and "tests" to "test", so the query finds
  // forms it doesn't contain. The marks surround the words as they were written, and the line
  // break in the text becomes a space.
  auto hits = index->search(ConversationIndex::terms("run test"), {}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].excerpt, "\x01Running\x02 the \x01tests\x02 quickly then more");
  EXPECT_EQ(ConversationIndex::plain((*hits)[0].excerpt), "Running the tests quickly then more");
}

TEST_F(ConversationIndexTest, ScriptsWithoutSpaces) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->store(record("/ja.jsonl", "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3092\u691C\u7D22\u3059\u308B")));
  ASSERT_TRUE(index->store(record("/zh.jsonl", "\u4FEE\u590D\u767B\u5F55\u95EE\u9898 in login.ts")));
  ASSERT_TRUE(index->store(record("/ko.jsonl", "\uD55C\uAD6D\uC5B4 \uAC80\uC0C9")));

  auto search = [&](const std::string& text) { return *index->search(ConversationIndex::terms(text), {}, 10); };
  // This word sits in the middle of an unbroken run, which a tokenizer that splits at spaces would
  // index as a single word and never find by its parts.
  auto hits = search("\u30C6\u30AD\u30B9\u30C8");
  ASSERT_EQ(files(hits), std::vector<std::string>{"/ja.jsonl"});
  EXPECT_EQ(ConversationIndex::plain(hits[0].excerpt), "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3092\u691C\u7D22\u3059\u308B");
  // The phrase is marked as a whole, and the spacing around its characters is gone.
  EXPECT_NE(hits[0].excerpt.find("\u306E\x01\u30C6\u30AD\u30B9\u30C8\x02\u3092"), std::string::npos) << hits[0].excerpt;

  hits = search("\u767B\u5F55");
  ASSERT_EQ(files(hits), std::vector<std::string>{"/zh.jsonl"});
  EXPECT_EQ(ConversationIndex::plain(hits[0].excerpt), "\u4FEE\u590D\u767B\u5F55\u95EE\u9898 in login.ts");
  // One ideograph is a term; the phrase keeps the characters in order.
  EXPECT_EQ(files(search("\u5F55")), std::vector<std::string>{"/zh.jsonl"});
  // The same two characters in reverse order find nothing, since a term is matched as a phrase and
  // not as loose characters.
  EXPECT_TRUE(search("\u5F55\u767B").empty());
  EXPECT_EQ(files(search("\uAC80\uC0C9")), std::vector<std::string>{"/ko.jsonl"});
}

TEST_F(ConversationIndexTest, ExcerptsForTheFirstTwentyRows) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(index->store(record("/f" + std::to_string(i), "common word")));
  auto hits = index->search({"common"}, 100);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 25u);
  for (std::size_t i = 0; i < hits->size(); ++i) {
    // Rows 0 to 19 must have an excerpt and rows 20 to 24 must not. Comparing the two conditions
    // checks both directions at once.
    EXPECT_EQ((*hits)[i].excerpt.empty(), i >= 20) << i;
  }
}

TEST_F(ConversationIndexTest, HostileTextStaysData) {
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  // A file name that would end an SQL string and drop a table if it were pasted into a statement
  // instead of being bound.
  std::string file = "/x'); DROP TABLE files; --.jsonl";
  ASSERT_TRUE(index->store(record(file, "NEAR(\"a b\") OR * ^col:x", "", "t' OR '1'='1")));
  // These contain FTS5 operators, column filters and unbalanced quotes. Each must come back as a
  // result, even an empty one, and not as a syntax error.
  for (const auto& query : {"NEAR(\"a", "^col:x", "* OR", "\"\"\"", "col : x"}) {
    auto hits = index->search(ConversationIndex::terms(query), {}, 10);
    EXPECT_TRUE(hits) << query << ": " << test::errorOf(hits).description();
  }
  // The stored NEAR is indexed as an ordinary word, and the file name comes back exactly as given.
  EXPECT_EQ(files(*index->search({"near"}, 10)), std::vector<std::string>{file});
  EXPECT_TRUE(index->known()->contains(file));
}

}  // namespace
}  // namespace conversation_index_test
}  // namespace vesk
