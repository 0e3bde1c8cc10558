// Source repositories for the tests: the checked-in source tree packed by tar
// into a source archive (with files added or changed per release), and
// changes committed the way a ready change is, with fixed dates.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "VeskCore/copies/source_repo.h"
#include "support/temp_dir.h"

namespace vesk::test {

class SourceFixture {
 public:
  // The first change's author and committer date; each later one a minute on.
  static constexpr long long kFirstDate = 1'714'550'400;  // 2024-05-01T08:00:00Z

  const std::filesystem::path& base() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  // A source archive at base/<name>.tar.gz: the fixture tree with `files`
  // written over it (path to contents).
  std::filesystem::path archive(const std::string& name, const std::map<std::string, std::string>& files = {});

  // A prepared repository at base/<name> made from `archive` for `version`.
  SourceRepo prepared(const std::string& name, const std::filesystem::path& archive,
                      const std::string& version = "1.4.0");

  // Writes the files (a null value removes one) in the repository's working
  // files and commits them on personal with the message of a ready change;
  // `author` replaces "Your Vesk". Answers the commit.
  std::string commitChange(const SourceRepo& repo, const std::string& sentence, const std::string& id,
                           const std::map<std::string, std::optional<std::string>>& files,
                           const std::optional<std::string>& surface = std::nullopt,
                           const std::optional<std::string>& author = std::nullopt);

  // Commits whatever message is given, as commitChange does.
  std::string commitMessage(const SourceRepo& repo, const std::string& message,
                            const std::map<std::string, std::optional<std::string>>& files,
                            const std::optional<std::string>& author = std::nullopt);

  // git in the repository through the source runner; fails the test when it does.
  static std::string git(const SourceRepo& repo, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {});

 private:
  TempDir dir_;
  long long next_ = kFirstDate;
};

}  // namespace vesk::test
