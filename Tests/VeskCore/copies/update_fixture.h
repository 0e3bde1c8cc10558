// An update being got ready, for the carrying, repair and make-current tests:
// a private support folder, a source repository on release 1.4.0 with
// personal changes, release 1.5.0 committed at refs/vesk/next-release, and
// build steps that really build (a build fails while any source file holds
// the word BREAKS-BUILD), run check scripts with bash, and count and log
// every build.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/copies/carry_changes.h"
#include "source_fixture.h"
#include "support/temp_dir.h"

namespace vesk::test {

// The build steps of the tests, with what they were asked to do.
struct CountedSteps {
  std::vector<std::string> built;          // HEAD at each build, in order
  std::vector<std::vector<std::string>> checkRuns;  // the script names of each runChecks call
  std::vector<ReadyCopy> copies;           // notes handed to makeCopy
  std::vector<std::string> releaseAtCopy;  // "release" while each copy was built
  int told = 0;
  std::optional<std::string> copyFails;    // makeCopy fails with this text
  std::optional<std::string> checkBreaks;  // runChecks fails with this text
  // Runs before each build; may change the working files.
  std::function<void(const SourceRepo&, std::size_t build)> beforeBuild;

  UpdateTools::BuildSteps steps(const SourceRepo& repo);
};

class UpdateFixture {
 public:
  // Four personal changes on 1.4.0, oldest first.
  static constexpr const char* kFine = "c1000001";         // carries, has a passing check
  static constexpr const char* kConflicting = "c1000002";  // the release changed the same line
  static constexpr const char* kRetired = "c1000003";      // the release does it itself
  static constexpr const char* kBreaking = "c1000004";     // doesn't build

  UpdateFixture();

  SourceRepo& repo() { return repo_; }
  SourceFixture& source() { return source_; }
  CountedSteps& counted() { return counted_; }
  UpdateTools::BuildSteps steps() { return counted_.steps(repo_); }

  // The four changes committed on personal.
  void commitFourChanges();
  // One change adding its own file; answers the commit.
  std::string commitFile(const std::string& id, const std::string& sentence, const std::string& file,
                         const std::string& contents);
  // Release 1.5.0 (fontSize 14, a Theme.swift like the retired change's)
  // committed on release's tip and kept at refs/vesk/next-release only.
  std::string commitNextRelease(const std::map<std::string, std::optional<std::string>>& extra = {});

  // A status for 1.5.0 in phase replaying.
  UpdateStatus status() const;
  // replay() onto next-release; fails the test when it fails.
  UpdateStatus replayed();

  std::string git(const std::vector<std::string>& arguments) const { return SourceFixture::git(repo_, arguments); }
  std::string rev(const std::string& name) const { return git({"rev-parse", name}); }
  bool hasRef(const std::string& name) const;
  std::string branch() const;  // the checked-out branch, or "" when detached
  // Sentences of commits next-release..update, oldest first.
  std::vector<std::string> updateSentences() const;

  std::string nextRelease;
  std::string oldRelease;

 private:
  SourceFixture source_;
  std::optional<ScopedEnv> home_;
  SourceRepo repo_;
  CountedSteps counted_;
};

// The sentences of a list of status entries.
std::vector<std::string> sentencesOf(const std::vector<UpdateStatus::Named>& list);

}  // namespace vesk::test
