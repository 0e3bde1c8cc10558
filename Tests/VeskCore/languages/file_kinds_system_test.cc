// File kinds of the files of this machine, compared with what `file` says of
// the same first 8,192 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/languages/file_classifier.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace file_kinds_system_test {
namespace {

namespace fs = std::filesystem;

// Reads the same window that the classifier judges. A shorter file gives just its own bytes, and
// one that cannot be opened gives an empty string.
std::string head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(FileClassifier::textSample, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Without the cut, a short file would keep the zero bytes of the buffer and be judged binary.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Regular files under root that only their bytes can classify, evenly sampled.
std::vector<fs::path> undecidedFiles(const fs::path& root, std::size_t wanted) {
  std::vector<fs::path> found;
  std::error_code error;
  // The error_code forms keep the walk from throwing. An error left by the status calls below is
  // overwritten by increment before the condition reads it, so what ends the loop early is a
  // failed step of the walk.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    // is_regular_file follows links, so a link to a regular file would pass without the second
    // check.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    bool askedHead = false;
    // The kind returned is of no interest here; the callback being called at all shows that the
    // path did not settle it.
    FileClassifier::classify(it->path().string(), [&]() -> std::optional<std::string> {
      askedHead = true;
      return std::nullopt;
    });
    if (askedHead && ::access(it->path().c_str(), R_OK) == 0) found.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the sample the same on each run over the same
  // files.
  std::sort(found.begin(), found.end());
  if (found.size() <= wanted) return found;
  std::vector<fs::path> sample;
  // Steps evenly over the list without repeats, as there are more files than wanted. With 3000
  // found and 1200 wanted the indexes are 0, 2, 5, 7 and so on up to 2997.
  for (std::size_t i = 0; i < wanted; ++i) sample.push_back(found[i * found.size() / wanted]);
  return sample;
}

// What `file --mime-encoding` says of each file's first 8,192 bytes, in order.
std::vector<std::string> fileEncodings(const std::vector<fs::path>& files) {
  const unsigned parts = 4;
  std::vector<std::vector<std::string>> answers(parts);
  std::vector<std::thread> runs;
  test::TempDir lists;
  for (unsigned p = 0; p < parts; ++p) {
    // Each thread writes its own list file and its own answers[p], so no lock is needed. The index
    // p is copied because the loop goes on changing it.
    runs.emplace_back([&, p] {
      fs::path list = lists / ("list" + std::to_string(p));
      std::ofstream out(list);
      for (std::size_t i = p; i < files.size(); i += parts) out << files[i].string() << "\n";
      // Closing flushes the list to disk before the program reads it.
      out.close();
      test::ProgramOptions options;
      options.timeout = std::chrono::milliseconds(300000);
      // With -b the output has no file names, so each line is just an encoding. The bytes limit
      // must match the window that head() reads, or the two sides judge different data.
      auto result = test::runProgram("/usr/bin/file",
                                     {"-b", "--mime-encoding", "-P", "bytes=8192", "-f", list.string()}, options);
      std::size_t start = 0;
      while (start < result.out.size()) {
        std::size_t end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        answers[p].push_back(result.out.substr(start, end - start));
        start = end + 1;
      }
    });
  }
  for (auto& run : runs) run.join();
  std::vector<std::string> merged(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& part = answers[i % parts];
    // Undoes the dealing out: file 6 went to thread 2 as its second entry, so its answer is at
    // part 2, index 1. A file without an answer keeps an empty string.
    if (i / parts < part.size()) merged[i] = part[i / parts];
  }
  return merged;
}

// Bytes that `file` never takes for text although they are valid UTF-8; and
// `file` calls an empty or one-byte file binary ("very short file"), where
// it is text here.
bool holdsControlBytes(const std::string& bytes) {
  if (bytes.size() <= 1) return true;
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Zero is left out on purpose of the comparison: a sample with a zero byte that passed as text
    // here would then fail the test. Also left out are 7 to 13, which include tab and line breaks,
    // and 27, escape.
    return (b >= 1 && b <= 6) || (b >= 14 && b <= 26) || (b >= 28 && b <= 31) || b == 127;
  });
}

class FileKindsOfThisMachine : public ::testing::TestWithParam<const char*> {};

TEST_P(FileKindsOfThisMachine, AgreeWithFile) {
  ASSERT_TRUE(fs::exists("/usr/bin/file")) << "scripts/bootstrap installs file";
  std::vector<fs::path> files = undecidedFiles(GetParam(), 1200);
  ASSERT_GT(files.size(), 100u);
  std::vector<std::string> encodings = fileEncodings(files);
  std::size_t texts = 0, binaries = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = head(files[i]);
    const std::string& encoding = encodings[i];
    const bool ours = FileClassifier::isLikelyText(bytes);
    const FileKind kind = FileClassifier::classify(files[i].string(), [&] { return std::optional(bytes); });
    // These files were picked because their path decides nothing, so the kind must be text exactly
    // when the byte test says so.
    EXPECT_EQ(kind == FileKind::text, ours) << files[i];
    (ours ? texts : binaries) += 1;
    if (encoding == "us-ascii" || encoding == "utf-8") {
      EXPECT_TRUE(ours) << files[i] << " is " << encoding;
    } else if (encoding == "binary") {
      // The check runs one way: a file called binary may count as text here, but then its bytes
      // must explain the difference.
      if (ours) {
        EXPECT_TRUE(holdsControlBytes(bytes)) << files[i] << " is binary to file";
      }
    } else {
      // Other encodings, such as iso-8859-1, must not pass as text. A missing answer, being an
      // empty string, lands here too.
      EXPECT_FALSE(ours) << files[i] << " is " << encoding;
    }
  }
  // Both kinds are there, or the comparison proves little.
  EXPECT_GT(texts, 10u);
  EXPECT_GT(binaries, 10u);
}

INSTANTIATE_TEST_SUITE_P(Languages, FileKindsOfThisMachine, ::testing::Values("/usr/share/doc", "/usr/lib"),
                         [](const auto& p) {
                           // A test name cannot hold slashes, so "/usr/" is cut off and the rest
                           // mapped to a word. A third folder would also get "Lib" and clash.
                           return std::string(p.param).substr(5) == "share/doc" ? "ShareDoc" : "Lib";
                         });

}  // namespace
}  // namespace file_kinds_system_test
}  // namespace vesk
