// A personal-copy area for the change tests: a private support folder and
// app socket, the plain app's facts in state.json, the source repository made
// from the fixture tree at your-vesk/source, and the folder where the tree's
// scripts keep their logs and read their failure markers.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "VeskCore/copies/source_repo.h"
#include "source_fixture.h"
#include "support/temp_dir.h"

namespace vesk::test {

class ChangeArea {
 public:
  // `withFacts`: state.json names the plain app with its bundle identifier.
  explicit ChangeArea(bool withFacts = true);

  SourceRepo& repo() { return repo_; }
  const TempDir& dir() const { return dir_; }
  std::string socketPath() const { return (dir_ / "app.sock").string(); }
  std::filesystem::path state() const { return dir_ / "fixture-state"; }

  // Makes one of the tree's steps fail ("build-fails", "copy-build-fails",
  // "identity-fails", "test-copy-fails", "shot-fails") until cleared.
  void failing(const std::string& marker, bool on = true) const;
  // The lines of one of the tree's logs ("builds.log", "test-copies.log").
  std::vector<std::string> log(const std::string& name) const;
  // Writes a file in the working files.
  void edit(const std::string& path, const std::string& contents) const;

  static std::string git(const SourceRepo& repo, const std::vector<std::string>& arguments) {
    return SourceFixture::git(repo, arguments);
  }

 private:
  TempDir dir_;
  ScopedEnv home_, socket_, state_;
  SourceFixture fixture_;
  SourceRepo repo_;
};

}  // namespace vesk::test
