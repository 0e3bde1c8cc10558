// conversation_index generate DIR COUNT MEGABYTES: COUNT conversations of
//   generated English-like text (words drawn from a Zipf law), about MEGABYTES
//   in all, as DIR/c/N.you, N.agent and N.did.
// conversation_index build DIR DATABASE: stores every conversation in a new
//   index at DATABASE, one transaction each, as the app does.
// conversation_index peer-sql DIR: prints the script with which the sqlite3
//   program runs the same statements on the same files.
// conversation_index search DIR OURS PEER QUERIES: runs QUERIES two-word
//   searches with excerpts on our index, and the same statements through one
//   sqlite3 program over PEER; checks that both find the same files and
//   prints the 50th and 99th percentile times of each, in seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "VeskCore/conversations/conversation_index.h"

// Builds the same full-text index twice from one set of generated files, once through
// ConversationIndex and once through the sqlite3 program, and then times equal searches on both.
// Fixed random seeds hold the steps together: the search step regenerates the word list instead of
// reading it from disk. Both indexes must be filled from the same files in the same order, because
// row numbers read from ours are used in statements for the other. A failed step ends the program
// through fail(), and so does a difference in the files found.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::ConversationIndex;

// Shared by vocabulary() and Zipf: a drawn rank is used directly as an index into the words, so
// both must have this length.
constexpr int kVocabulary = 40000;
constexpr int kLimit = 50;
// The first {} takes the match expression and the second the limit. bm25 gives better matches
// lower values, so ascending order puts the best first. searches() recognises result rows by the
// rowid and file columns, in that order.
constexpr const char* kRanked =
    "SELECT rowid, file FROM conversations WHERE conversations MATCH '{}' "
    "ORDER BY bm25(conversations, 0, 6.0, 3.0, 1.0, 0.5, 1.0) LIMIT {}";

// Exits without unwinding, so destructors of the callers' locals, such as ~Peer, do not run.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "conversation_index: %s\n", message.c_str());
  std::exit(1);
}

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// replaced again.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Pronounceable words, the same for every run.
std::vector<std::string> vocabulary() {
  // Words have one to three syllables, and about a third end in an extra "n". Duplicates are kept,
  // so two different ranks can hold the same word. Changing these tables, the seed or the order of
  // draws changes the words, and files generated earlier would no longer match what searches()
  // looks for.
  static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z",
                                 "br", "cl", "dr", "gr", "pl", "st", "tr"};
  static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
  std::mt19937_64 rng(11);
  std::vector<std::string> words;
  while (words.size() < kVocabulary) {
    std::string word;
    int syllables = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < syllables; ++s) word += std::string(onsets[rng() % 24]) + vowels[rng() % 8];
    if (rng() % 3 == 0) word += "n";
    words.push_back(word);
  }
  return words;
}

// Draws word ranks by a Zipf law over the vocabulary.
class Zipf {
 public:
  // Rank r gets weight 1/r. The running sums are divided by their total, so the last entry is
  // exactly 1. With 40,000 ranks the total is about 11.17, which gives the first word about 9% of
  // all draws and the second half of that.
  explicit Zipf(std::uint64_t seed) : rng_(seed) {
    double total = 0;
    for (int rank = 1; rank <= kVocabulary; ++rank) {
      total += 1.0 / rank;
      cumulative_.push_back(total);
    }
    for (auto& c : cumulative_) c /= total;
  }
  // Finds the first running sum not below u. As u stays below 1 and the last sum is 1, the result
  // lies between 0 and kVocabulary - 1.
  int next() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }
  // generate() draws sizes from this same generator, so an added or removed draw shifts all text
  // that follows.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<double> cumulative_;
};

// Stops at the first word that reaches `bytes`, so the result runs slightly over, which the extra
// 100 reserved bytes cover. A line holds 14 words, and even a request for 0 bytes yields a
// newline.
std::string text(Zipf& zipf, const std::vector<std::string>& words, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 100);
  int inLine = 0;
  while (out.size() < bytes) {
    out += words[static_cast<std::size_t>(zipf.next())];
    out += ++inLine % 14 == 0 ? '\n' : ' ';
  }
  out += '\n';
  return out;
}

void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) fail("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) fail("cannot read " + path.string());
  std::string bytes(fs::file_size(path), '\0');
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  bytes.resize(got);
  return bytes;
}

std::string fileName(int i) { return "/transcripts/" + std::to_string(i) + ".jsonl"; }
// The first line, cut to 60 bytes. Without a newline find() returns npos, and the minimum is still
// 60. build() and peerSQL() both take titles from here, so the two indexes hold equal ones.
std::string titleOf(const std::string& you) { return you.substr(0, std::min<std::size_t>(you.find('\n'), 60)); }
std::string placeOf(int i) { return "/home/dev/project" + std::to_string(i % 40); }

// Counts upwards from 0.you and stops at the first number without a file, so the numbering must
// have no gaps.
int count(const fs::path& dir) {
  int n = 0;
  while (fs::exists(dir / "c" / (std::to_string(n) + ".you"))) ++n;
  return n;
}

int generate(const fs::path& dir, int conversations, double megabytes) {
  fs::create_directories(dir / "c");
  auto words = vocabulary();
  Zipf zipf(5);
  // Bytes per conversation: 100 megabytes over 1,000 conversations average 100,000, and the sizes
  // then run from 20,000 to 179,840. A tenth goes to .you, eight tenths to .agent and a tenth to
  // .did.
  double average = megabytes * 1e6 / conversations;
  for (int i = 0; i < conversations; ++i) {
    // Sizes spread from a fifth to nearly twice the average.
    auto size = static_cast<std::size_t>(average * (0.2 + 1.6 * static_cast<double>(zipf.rng()() % 1000) / 1000.0));
    writeFile(dir / "c" / (std::to_string(i) + ".you"), text(zipf, words, size / 10));
    writeFile(dir / "c" / (std::to_string(i) + ".agent"), text(zipf, words, size * 8 / 10));
    std::string did;
    while (did.size() < size / 10) {
      did += "Ran make " + words[static_cast<std::size_t>(zipf.next())] + "\nEdited src/" +
             words[static_cast<std::size_t>(zipf.next())] + ".cc\n";
    }
    writeFile(dir / "c" / (std::to_string(i) + ".did"), did);
  }
  return 0;
}

int build(const fs::path& dir, const fs::path& database) {
  auto index = ConversationIndex::open(database);
  if (!index) fail(index.error().description());
  int n = count(dir);
  for (int i = 0; i < n; ++i) {
    auto base = dir / "c" / std::to_string(i);
    ConversationIndex::Record record;
    record.file = fileName(i);
    // File name, time, title and place must stay equal to those peerSQL() writes, or the two
    // indexes would no longer hold the same data.
    record.seconds = 1700000000 + i;
    record.text = vesk::ConversationText{readFile(base.string() + ".you"), readFile(base.string() + ".agent"),
                                         readFile(base.string() + ".did")};
    record.title = titleOf(record.text->you);
    record.place = placeOf(i);
    if (auto stored = (*index)->store(record); !stored) fail(stored.error().description());
  }
  return 0;
}

// The statements the index runs, with the values written in.
int peerSQL(const fs::path& dir) {
  // `.bail on` stops the script at the first error, so a failed statement does not leave a partly
  // filled index that looks complete.
  std::printf(
      ".bail on\n.timeout 3000\nPRAGMA user_version;\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
      "BEGIN IMMEDIATE;\nPRAGMA user_version;\n"
      "CREATE TABLE files(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL);\n"
      "CREATE VIRTUAL TABLE conversations USING fts5(file UNINDEXED, title, you, agent, did, place, tokenize = "
      "'porter unicode61');\nPRAGMA user_version = 1;\nCOMMIT;\n"
      "CREATE TABLE IF NOT EXISTS labels(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL, label TEXT NOT NULL);\n");
  int n = count(dir);
  for (int i = 0; i < n; ++i) {
    auto base = (dir / "c" / std::to_string(i)).string();
    std::string file = fileName(i);
    std::string title = titleOf(readFile(base + ".you"));
    // Titles go between single quotes unescaped, which works because generated words contain only
    // lower-case letters. readfile() yields a blob, hence the cast to text. The sqlite3 program
    // opens these paths itself, so a relative DIR has to be valid from its working directory.
    std::printf(
        "BEGIN IMMEDIATE;\nSELECT 1 FROM files WHERE file = '%s';\n"
        "INSERT OR REPLACE INTO files(file, seconds) VALUES('%s', %d);\n"
        "INSERT INTO conversations(file, title, you, agent, did, place) VALUES('%s', '%s', "
        "CAST(readfile('%s.you') AS TEXT), CAST(readfile('%s.agent') AS TEXT), CAST(readfile('%s.did') AS TEXT), '%s');\n"
        "COMMIT;\n",
        file.c_str(), file.c_str(), 1700000000 + i, file.c_str(), title.c_str(), base.c_str(), base.c_str(),
        base.c_str(), placeOf(i).c_str());
  }
  return 0;
}

// The sqlite3 program over one database, fed statements and read back line by line.
class Peer {
 public:
  explicit Peer(const fs::path& database) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by
    // adddup2 stay open as its stdin and stdout. A child still holding the write end of its own
    // input would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Line-buffered output, so that each answer arrives as it is printed.
    std::vector<std::string> args{"stdbuf", "-oL", "sqlite3", "-batch", database.string()};
    // These pointers refer to the strings in `args`, which must stay alive and unchanged until the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Success only means that stdbuf was started. If it cannot run sqlite3, that shows up later as
    // a failure in run().
    if (posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv.data(), environ) != 0) fail("cannot start sqlite3");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Only our two ends remain open here. With the child's output end closed on this side, read()
    // reports the end when sqlite3 exits, rather than blocking for good.
    input_ = in[1];
    output_ = out[0];
  }
  // The input is closed before waiting because sqlite3 exits when its input ends; waiting first
  // would hang.
  ~Peer() {
    ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends the statements and answers every line printed before `end`.
  std::vector<std::string> run(const std::string& statements, const std::string& end) {
    // The extra SELECT prints `end` as the last line, which is how the reader knows the answers
    // are complete. No result line may equal it.
    std::string all = statements + "SELECT '" + end + "';\n";
    // A pipe may accept only part of the text, so the rest is sent again from where it stopped.
    // Nothing is read until all is sent, so the output of one call has to fit in the pipe
    // meanwhile.
    for (std::size_t sent = 0; sent < all.size();) {
      ssize_t n = ::write(input_, all.data() + sent, all.size() - sent);
      if (n <= 0) fail("sqlite3 went away");
      sent += static_cast<std::size_t>(n);
    }
    std::vector<std::string> lines;
    while (true) {
      // A read can end in the middle of a line or bring several. Whole lines are taken first, and
      // the remainder waits in buffer_ for the next read.
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (line == end) return lines;
        lines.push_back(std::move(line));
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) fail("sqlite3 ended early");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

std::string format(const char* pattern, const std::string& expression, int limit) {
  // Both slots become a control byte before anything is inserted, so braces inside the expression
  // are not mistaken for the limit's slot. The pattern needs two slots and the expression must not
  // contain that byte.
  std::string sql = replaced(pattern, "{}", "\x01");
  sql.replace(sql.find('\x01'), 1, expression);
  sql.replace(sql.find('\x01'), 1, std::to_string(limit));
  return sql;
}

// The first rows of one ranked query on a database, for the excerpt statements.
std::vector<std::int64_t> rankedRows(sqlite3* db, const std::string& expression) {
  std::vector<std::int64_t> rows;
  sqlite3_stmt* statement = nullptr;
  std::string sql = format(kRanked, expression, kLimit);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  return rows;
}

// Takes a copy, so sorting leaves the caller's order alone, and needs at least one value. For 100
// values and p = 0.99 the position is 0.99 * 99 + 0.5 = 98.51, cut to 98: the second largest.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

int searches(const fs::path& ours, const fs::path& peerDatabase, int queries) {
  auto words = vocabulary();
  auto index = ConversationIndex::open(ours);
  if (!index) fail(index.error().description());
  sqlite3* planner = nullptr;
  // A second, read-only connection to our index, used by rankedRows() to prepare the excerpt
  // statements outside the timed spans.
  if (sqlite3_open_v2(ours.c_str(), &planner, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("cannot read our index");
  Peer peer(peerDatabase);

  // Two words of middling frequency: thousands of matches to rank.
  std::mt19937_64 rng(3);
  std::vector<double> ourTimes, peerTimes;
  // The ten rounds below zero warm up both sides: their results are compared, but their times are
  // dropped. A pair of equal words uses up its round without giving a sample.
  for (int q = -10; q < queries; ++q) {
    std::vector<std::string> pair{words[200 + rng() % 2800], words[200 + rng() % 2800]};
    if (pair[0] == pair[1]) continue;

    auto started = std::chrono::steady_clock::now();
    auto hits = (*index)->search(pair, {}, kLimit);
    double ourSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!hits) fail(hits.error().description());

    // The same statements: each ranked query, then the excerpts of its first 20 rows.
    std::string statements;
    for (const char* separator : {" AND ", " OR "}) {
      auto expression = *ConversationIndex::matchExpression(pair, separator);
      statements += format(kRanked, expression, kLimit) + ";\n";
      // These row numbers come from our index but are put into statements for the peer. They name
      // the same conversations there only because both were filled in the same order.
      auto rows = rankedRows(planner, expression);
      for (std::size_t i = 0; i < rows.size() && i < 20; ++i) {
        statements += "SELECT snippet(conversations, -1, char(1), char(2), '\xE2\x80\xA6', 22) FROM conversations "
                      "WHERE conversations MATCH '" + expression + "' AND rowid = " + std::to_string(rows[i]) + ";\n";
      }
    }
    started = std::chrono::steady_clock::now();
    auto lines = peer.run(statements, "end-" + std::to_string(q + 10));
    double peerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Both must find the same files in the same order before the times mean anything.
    std::vector<std::string> peerFiles;
    for (const auto& line : lines) {
      // Keeps only ranked rows: in "12|/transcripts/11.jsonl" the bar is at 2 and only digits
      // precede it. Excerpts can span several lines and fail this test.
      auto bar = line.find("|/transcripts/");
      if (bar == std::string::npos || line.find_first_not_of("0123456789") != bar) continue;
      std::string file = line.substr(bar + 1);
      // Files matching both words come first, and the OR query adds those not seen yet. With 30
      // from AND and 50 from OR, 25 of them repeated, 55 remain and the cut to kLimit drops the
      // last five.
      if (std::find(peerFiles.begin(), peerFiles.end(), file) == peerFiles.end()) peerFiles.push_back(file);
    }
    if (peerFiles.size() > kLimit) peerFiles.resize(kLimit);
    std::vector<std::string> ourFiles;
    for (const auto& hit : *hits) ourFiles.push_back(hit.file);
    if (ourFiles != peerFiles) fail("our hits differ from sqlite3's for " + pair[0] + " " + pair[1]);
    if (q < 0) continue;  // warming up
    ourTimes.push_back(ourSeconds);
    peerTimes.push_back(peerSeconds);
  }
  sqlite3_close(planner);
  std::printf("ours %.6f %.6f\npeer %.6f %.6f\n", percentile(ourTimes, 0.5), percentile(ourTimes, 0.99),
              percentile(peerTimes, 0.5), percentile(peerTimes, 0.99));
  return 0;
}

}  // namespace

// The argument count includes the command word, so a wrong count falls through to the usage text
// and exit code 2, whereas fail() exits with 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "generate") return generate(args[1], std::stoi(args[2]), std::stod(args[3]));
  if (args.size() == 3 && args[0] == "build") return build(args[1], args[2]);
  if (args.size() == 2 && args[0] == "peer-sql") return peerSQL(args[1]);
  if (args.size() == 5 && args[0] == "search") return searches(args[2], args[3], std::stoi(args[4]));
  std::fprintf(stderr, "usage: conversation_index generate DIR COUNT MEGABYTES | build DIR DATABASE | peer-sql DIR | "
                       "search DIR OURS PEER QUERIES\n");
  return 2;
}
