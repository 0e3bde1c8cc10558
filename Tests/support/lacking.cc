/*
 * Gives each lack the words a skip message carries, and fails tests that skipped for anything
 * else. The two halves meet in the text: the skip macro writes the mark and then the name, and the
 * listener checks only that the message starts with the mark. It judges nothing until it is
 * installed, so that comes before the tests run.
 */
#include "support/lacking.h"

#include <string>

namespace vesk::test {

std::string_view lackingName(Lacking what) {
  switch (what) {
    case Lacking::root: return "root";
    case Lacking::anotherUser: return "another user";
    case Lacking::seccomp: return "seccomp";
    case Lacking::userNamespaces: return "user namespaces";
    case Lacking::mountNamespaces: return "mount namespaces";
    case Lacking::networkNamespaces: return "network namespaces";
    case Lacking::secondFileSystem: return "a second file system";
    case Lacking::folderLocks: return "folder locks";
    case Lacking::procLikeFiles: return "files that read otherwise than their status says";
    case Lacking::locale: return "a locale";
    case Lacking::tool: return "a tool";
    case Lacking::crossBuild: return "the aarch64 build";
    case Lacking::developmentBuild: return "the development overrides";
    case Lacking::releaseBuild: return "a build without the development overrides";
    case Lacking::agentFreeRun: return "a run with no one-shot agent above it";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "?";
}

namespace {

// A skip proves nothing: one whose reason isn't on the list fails its test.
// Runs before the printer's end of a test (end events go in reverse order), so
// the test is reported failed.
class SkipJudge : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (result == nullptr || !result->Skipped()) return;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.skipped()) continue;
      std::string_view message = part.message();
      if (!message.starts_with(kLackingMark)) {
        // The failure is added to the very result being walked, so the loop ends with it.
        ADD_FAILURE_AT(part.file_name() ? part.file_name() : "?", part.line_number())
            << "skipped for a reason that isn't a tool this machine lacks: " << message;
        return;
      }
    }
  }
};

}  // namespace

void failSkipsNotLacking() {
  // gtest owns an appended listener and deletes it, hence the bare new.
  testing::UnitTest::GetInstance()->listeners().Append(new SkipJudge);
}

}  // namespace vesk::test
