#include "VeskCore/copies/shared_change_adding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/change_context.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/durable_file.h"
#include "case_name.h"
#include "source_fixture.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace shared_change_adding_test {
namespace {

namespace fs = std::filesystem;
using test::SourceFixture;

constexpr const char* kBinary = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\xff\xfe";
const std::string kBlueApp = "struct App {\n    var tabColor = \"blue\"\n}\n";
const std::string kNotOnlyThePerson =
    "” came from someone else, so only the person can turn it on, in Vesk, after reading what it does.";

template <class T>
std::string failure(const tl::expected<T, ChangeFailure>& result) {
  return result ? std::string("(no failure)") : test::errorOf(result).description();
}

// Names in a folder that start with the prefix.
std::vector<std::string> leftOver(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Two people's machines, each with its own support folder and source
// repository made from a release archive, and the files they send each other.
struct Adding : testing::Test {
  SourceFixture fixture;
  test::TempDir out;
  test::TempDir scratch;  // the temporary folder, to see that nothing is left in it
  test::ScopedEnv tmp{"TMPDIR", scratch.path().c_str()};
  std::optional<test::ScopedEnv> home;

  // Makes `name`'s repository from the release (with `files` written over the
  // fixture tree) and works as that person from now on.
  SourceRepo person(const std::string& name, const std::map<std::string, std::string>& files = {}) {
    enter(name);
    SourceRepo repo(YourVesk::source());
    auto made = repo.prepare(fixture.archive(name + "-release", files), "1.4.0", false);
    EXPECT_TRUE(made) << test::errorOf(made).description();
    return repo;
  }
  void enter(const std::string& name) {
    home.reset();
    home.emplace("VESK_HOME", (fixture / name).c_str());
  }

  // Ada commits a change and shares it as a file (she works as herself meanwhile).
  fs::path shared(const std::map<std::string, std::optional<std::string>>& files,
                  const std::string& sentence = "Make tabs blue", const std::string& id = "c-blue",
                  const SharedChange::Release& release = {"1.4.0", std::nullopt}) {
    SourceRepo ada = person("ada-" + id + "-" + std::to_string(files.size()));
    fixture.commitChange(ada, sentence, id, files, "tabs");
    auto change = ada.change(id);
    EXPECT_TRUE(change) << failure(change);
    fs::path file = out / (id + std::to_string(files.size()) + ".veskchange");
    auto written = SharedChange::exportChange(*change, ada, file, SharedChange::Sender{"Ada", ""}, release);
    EXPECT_TRUE(written) << failure(written);
    return file;
  }

  static std::string refs(const SourceRepo& repo) {
    return SourceFixture::git(repo, {"for-each-ref", "--format=%(refname)", "refs/vesk/"});
  }
};

// Ada shares a change with a binary file and a check; on Bob's machine it
// arrives off, nothing of it reaches his working files, and only his approval
// of exactly what it does lets it go on.
TEST_F(Adding, ARoundTripArrivesOffAndWaitsForThePerson) {
  const fs::path file = shared({{"Sources/App/App.swift", kBlueApp},
                                {"logo.png", std::string(kBinary, 19)},
                                {"checks/c-blue.sh", "grep -q blue Sources/App/App.swift\n"}});
  SourceRepo bob = person("bob");
  auto imported = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(imported) << failure(imported);
  EXPECT_EQ(imported->text,
            "Added c-blue “Make tabs blue”, off. It says it's from Ada, which nothing checks. 3 files, 9 lines, "
            "with a check. Nothing runs until it's on, and only the person can turn it on, in Vesk: vesk change "
            "show c-blue for its diff.\n"
            "Read these first: they run when a copy is built or checked, before anyone tries it: "
            "logo.png (build scripts); checks/c-blue.sh (checks).\n");
  ASSERT_TRUE(imported->added);
  const PersonalChange change = *imported->added;
  EXPECT_EQ(bob.changes().value(), std::vector<PersonalChange>{change});
  EXPECT_EQ(change.id, "c-blue");
  EXPECT_FALSE(change.isOn);
  EXPECT_FALSE(change.needsRedo);
  EXPECT_TRUE(change.hasCheck);
  EXPECT_EQ(change.from, "Ada");
  EXPECT_EQ(change.surface, "tabs");
  EXPECT_EQ(SourceFixture::git(bob, {"log", "-1", "--format=%B", change.commit}),
            "Make tabs blue\n\nVesk-Change: c-blue\nVesk-Surface: tabs");
  EXPECT_EQ(SourceFixture::git(bob, {"rev-parse", change.commit + "^"}), bob.releaseCommit().value());

  // Staging and adding never touch the working files, and leave nothing behind.
  EXPECT_TRUE(bob.isClean());
  EXPECT_EQ(bob.head().value(), bob.releaseCommit().value());
  EXPECT_EQ(leftOver(YourVesk::root(), "sharing-"), std::vector<std::string>{});
  EXPECT_EQ(leftOver(scratch.path(), "veskchange-"), std::vector<std::string>{});
  EXPECT_EQ(SourceFixture::git(bob, {"worktree", "list", "--porcelain"}).find("sharing-"), std::string::npos);
  EXPECT_TRUE(ArrivedChanges::hasArrived(bob, "c-blue"));

  // An agent alone can't turn it on.
  EXPECT_EQ(failure(bob.turnOn(change)), "“Make tabs blue" + kNotOnlyThePerson);
  EXPECT_EQ(bob.head().value(), bob.releaseCommit().value());

  // The person approves it in the app and turns it on: Ada's files, byte for byte.
  ASSERT_TRUE(ArrivedChanges::approve(bob, change));
  ASSERT_TRUE(bob.turnOn(change)) << failure(bob.turnOn(change));
  EXPECT_EQ(test::readFile(bob.folder() / "logo.png"), std::string(kBinary, 19));
  EXPECT_EQ(test::readFile(bob.folder() / "Sources/App/App.swift"), kBlueApp);
  struct stat mode {};
  ASSERT_EQ(::stat(ArrivedChanges::approvalsFile().c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  // Off and on again, it stays approved.
  ASSERT_TRUE(bob.turnOff(bob.change("c-blue").value()));
  ASSERT_TRUE(bob.turnOn(bob.change("c-blue").value()));
  ASSERT_TRUE(bob.turnOff(bob.change("c-blue").value()));

  // Once the kept commit does something else, the approval no longer holds.
  const std::string other = SourceFixture::git(
      bob, {"commit-tree", "release^{tree}", "-p", "release", "-m", "Make tabs blue\n\nVesk-Change: c-blue"});
  SourceFixture::git(bob, {"update-ref", "refs/vesk/off/c-blue", other});
  EXPECT_EQ(failure(bob.turnOn(bob.change("c-blue").value())), "“Make tabs blue" + kNotOnlyThePerson);

  // The same file again is already here.
  auto again = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->text, "Already here: c-blue “Make tabs blue”, off.\n");
  EXPECT_FALSE(again->added);
}

// A shared change may not bring a link that leads out of the source: its
// files become the person's working files, as a release's do, and a release
// with such a link is refused too. A link that stays inside is kept.
TEST_F(Adding, ALinkLeadingOutOfTheSourceIsRefused) {
  struct Case {
    std::string name;
    std::string target;
    bool refused;
  };
  const Case cases[] = {
      {"Absolute", "/etc", true},
      {"Climbing", "Sources/../..", true},
      {"Inside", "Sources/App", false},
  };
  const std::map<std::string, std::string> ada{{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                                               {"GIT_COMMITTER_NAME", "Ada"},
                                               {"GIT_COMMITTER_EMAIL", "ada@example.org"}};
  for (const auto& c : cases) {
    SourceRepo from = person("ada-link-" + c.name);
    fixture.commitChange(from, "Link it", "c-link", {{"Sources/App/Tabs.swift", "struct Tabs {}\n"}}, "tabs");
    fs::create_symlink(c.target, from.folder() / "linked");
    SourceFixture::git(from, {"add", "linked"}, ada);
    SourceFixture::git(from, {"commit", "-q", "--amend", "--no-edit"}, ada);
    auto change = from.change("c-link");
    ASSERT_TRUE(change) << failure(change);
    const fs::path file = out / ("link-" + c.name + ".veskchange");
    ASSERT_TRUE(SharedChange::exportChange(*change, from, file, SharedChange::Sender{"Ada", ""},
                                              SharedChange::Release{"1.4.0", std::nullopt}));

    SourceRepo bob = person("bob-link-" + c.name);
    auto imported = ChangeTools::importInto(bob, file, {});
    if (c.refused) {
      EXPECT_EQ(failure(imported), "It adds a link that leads out of the source (linked), so it can't be added.")
          << c.name;
      EXPECT_EQ(bob.changes().value(), std::vector<PersonalChange>{}) << c.name;
      EXPECT_EQ(refs(bob), "") << c.name;
    } else {
      EXPECT_TRUE(imported) << c.name << ": " << failure(imported);
    }
    EXPECT_EQ(leftOver(YourVesk::root(), "sharing-"), std::vector<std::string>{}) << c.name;
  }
}

// A file that isn't whole, isn't one, or is too large adds nothing.
TEST_F(Adding, FilesTheReaderRefusesAddNothing) {
  const fs::path file = shared({{"Sources/App/App.swift", kBlueApp}});
  const std::string text = test::readFile(file);
  const std::size_t body = text.find("+    var tabColor");
  const std::size_t digest = text.find("X-Vesk-Digest: ");
  ASSERT_NE(body, std::string::npos);
  ASSERT_NE(digest, std::string::npos);
  std::string oneByte = text;
  oneByte[body + 1] = 'X';
  std::string noDigest = text;
  noDigest.erase(digest, text.find('\n', digest) + 1 - digest);
  std::string huge = text;
  huge.append(SharedChange::kMaxBytes, ' ');

  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"OneByteChanged", oneByte, "It changed after it was shared, so it can't be added."},
      {"ChecksumHeaderRemoved", noDigest, "That isn't a shared change."},
      {"TwoPatchesInOneFile", text + text, "That isn't a shared change."},
      {"SixteenMiBOrMore", huge, "That isn't a shared change."},
  };
  SourceRepo bob = person("bob");
  for (const auto& c : cases) {
    auto path = out.write(c.name + ".veskchange", c.text);
    EXPECT_EQ(failure(ChangeTools::importInto(bob, path, {})), c.message) << c.name;
  }
  EXPECT_EQ(failure(ChangeTools::importInto(bob, out / "missing.veskchange", {})),
            "There's nothing at " + (out / "missing.veskchange").string() + ".");
  EXPECT_EQ(bob.changes().value(), std::vector<PersonalChange>{});
  EXPECT_EQ(refs(bob), "");
  EXPECT_EQ(leftOver(scratch.path(), "veskchange-"), std::vector<std::string>{});
}

// What the receiver's repository makes of a file: it fits, it has to be
// redone, it is already here, or its id is taken.
struct ReceiverCase {
  std::string name;
  std::map<std::string, std::string> bobsRelease = {};  // files of Bob's release that differ from Ada's
  std::map<std::string, std::optional<std::string>> bobsChange = {};  // a change of Bob's, committed as c-bob
  std::string bobsID = "c-bob";
  std::set<std::string> draft = {};  // the id of a change being made
  std::string id = "c-blue";    // the file's id
  SharedChange::Release release = {"1.4.0", std::nullopt};
  // Checks the import's text and the added change in Bob's repository.
  std::function<void(const ChangeTools::Imported&, const SourceRepo&)> check;

  friend void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }
};

class Receiving : public Adding, public testing::WithParamInterface<ReceiverCase> {};

const std::map<std::string, std::optional<std::string>> kTheChange = {
    {"Sources/App/App.swift", kBlueApp}, {"checks/c-blue.sh", "grep -q blue Sources/App/App.swift\n"}};

// A new id of the form made here, and the file's check script under it.
void expectRenamed(const ChangeTools::Imported& imported, const SourceRepo& bob) {
  ASSERT_TRUE(imported.added);
  const PersonalChange& change = *imported.added;
  EXPECT_TRUE(change.id.size() == 8 && change.id[0] == 'c' &&
              change.id.find_first_not_of("0123456789abcdef", 1) == std::string::npos)
      << change.id;
  EXPECT_TRUE(change.hasCheck);
  EXPECT_EQ(SourceFixture::git(bob, {"diff", "--name-status", "release", change.commit}),
            "M\tSources/App/App.swift\nA\tchecks/" + change.id + ".sh");
  EXPECT_EQ(SourceFixture::git(bob, {"log", "-1", "--format=%(trailers:key=Vesk-Change,valueonly)", change.commit}),
            change.id);
  EXPECT_TRUE(imported.text.starts_with("Added " + change.id + " “Make tabs blue”, off.")) << imported.text;
}

TEST_P(Receiving, Adds) {
  const ReceiverCase& c = GetParam();
  std::map<std::string, std::optional<std::string>> files = kTheChange;
  if (c.id != "c-blue") {
    files.erase("checks/c-blue.sh");
    files["checks/" + c.id + ".sh"] = "true\n";
  }
  const fs::path file = shared(files, "Make tabs blue", c.id, c.release);
  SourceRepo bob = person("bob", c.bobsRelease);
  if (!c.bobsChange.empty()) fixture.commitChange(bob, "Bob's own", c.bobsID, c.bobsChange);
  auto imported = ChangeTools::importInto(bob, file, c.draft);
  ASSERT_TRUE(imported) << failure(imported);
  c.check(*imported, bob);
  EXPECT_EQ(leftOver(YourVesk::root(), "sharing-"), std::vector<std::string>{});
  EXPECT_EQ(leftOver(scratch.path(), "veskchange-"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    SharedChange, Receiving,
    testing::Values(
        ReceiverCase{.name = "Fits",
                     .check =
                         [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                           ASSERT_TRUE(imported.added);
                           EXPECT_EQ(imported.added->id, "c-blue");
                           EXPECT_FALSE(imported.added->needsRedo);
                           EXPECT_EQ(SourceFixture::git(bob, {"rev-parse", "refs/vesk/off/c-blue"}),
                                     imported.added->commit);
                           EXPECT_FALSE(bob.sharedText(*imported.added));
                         }},
        ReceiverCase{
            .name = "MustBeRedone",
            .bobsRelease = {{"Sources/App/App.swift", "struct App {\n    var tabColor = \"green\"\n}\n"}},
            .check =
                [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                  EXPECT_EQ(imported.text,
                            "Added c-blue “Make tabs blue”, off. It says it's from Ada, which nothing checks. It was "
                            "made on Vesk 1.4.0 and doesn't go on this one, so it has to be redone: vesk change revise "
                            "c-blue puts what fits into the source and shows their diff.\n"
                            "Read these first: they run when a copy is built or checked, before anyone tries it: "
                            "checks/c-blue.sh (checks).\n");
                  ASSERT_TRUE(imported.added);
                  const PersonalChange& change = *imported.added;
                  EXPECT_TRUE(change.needsRedo);
                  EXPECT_EQ(change.madeOn, "1.4.0");
                  EXPECT_EQ(change.from, "Ada");
                  EXPECT_EQ(change.files, 0);
                  // The placeholder changes nothing and sits on release.
                  EXPECT_EQ(SourceFixture::git(bob, {"rev-parse", change.commit + "^{tree}", change.commit + "^"}),
                            SourceFixture::git(bob, {"rev-parse", "release^{tree}", "release"}));
                  EXPECT_EQ(SourceFixture::git(bob, {"log", "-1", "--format=%B", change.commit}),
                            "Make tabs blue\n\nVesk-Change: c-blue\nVesk-Surface: tabs\nVesk-Redo: 1.4.0");
                  auto kept = bob.sharedText(change);
                  ASSERT_TRUE(kept);
                  EXPECT_TRUE(SharedChange::parse(*kept));
                  EXPECT_TRUE(bob.isClean());
                }},
        ReceiverCase{.name = "RedoneWithoutARelease",
                     .bobsRelease = {{"Sources/App/App.swift", "struct App {}\n"}},
                     .release = {"", std::nullopt},
                     .check =
                         [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                           ASSERT_TRUE(imported.added);
                           EXPECT_NE(imported.text.find(" It was made on Vesk ? and doesn't go on this one"),
                                     std::string::npos)
                               << imported.text;
                           EXPECT_EQ(imported.added->madeOn, std::nullopt);
                           EXPECT_TRUE(imported.added->needsRedo);
                           EXPECT_EQ(SourceFixture::git(bob, {"log", "-1", "--format=%(trailers:key=Vesk-Redo,valueonly)",
                                                              imported.added->commit}),
                                     "another version");
                         }},
        ReceiverCase{.name = "AlreadyHereUnderAnotherID",
                     .bobsChange = kTheChange,
                     .check =
                         [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                           EXPECT_EQ(imported.text, "Already here: c-bob “Bob's own”, on.\n");
                           EXPECT_FALSE(imported.added);
                           EXPECT_EQ(bob.changes().value().size(), 1u);
                         }},
        ReceiverCase{.name = "IDTakenByAChange",
                     .bobsChange = {{"Sources/App/Tabs.swift", "struct Tabs {}\n"}},
                     .bobsID = "c-blue",
                     .check =
                         [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                           expectRenamed(imported, bob);
                           EXPECT_EQ(bob.changes().value().size(), 2u);
                           EXPECT_EQ(bob.change("c-blue").value().sentence, "Bob's own");
                         }},
        ReceiverCase{.name = "IDTakenByTheChangeBeingMade",
                     .draft = {"c-blue"},
                     .check = expectRenamed},
        ReceiverCase{.name = "UnusableID",
                     .id = "c blue",
                     .check =
                         [](const ChangeTools::Imported& imported, const SourceRepo& bob) {
                           ASSERT_TRUE(imported.added);
                           EXPECT_NE(imported.added->id, "c blue");
                           EXPECT_TRUE(SharedChange::isUsableID(imported.added->id));
                           // An unusable id names no file: its check stays where it was.
                           EXPECT_EQ(SourceFixture::git(bob, {"diff", "--name-only", "release",
                                                              imported.added->commit}),
                                     "Sources/App/App.swift\nchecks/c blue.sh");
                         }}),
    test::caseName<ReceiverCase>);

// A file whose check script was renamed on arrival is still the same file.
TEST_F(Adding, ARenamedArrivalIsStillAlreadyHere) {
  const fs::path file = shared(kTheChange);
  SourceRepo bob = person("bob");
  fixture.commitChange(bob, "Bob's own", "c-blue", {{"Sources/App/Tabs.swift", "struct Tabs {}\n"}});
  auto first = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(first && first->added) << failure(first);
  auto again = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->text, "Already here: " + first->added->id + " “Make tabs blue”, off.\n");
  EXPECT_EQ(bob.changes().value().size(), 2u);
}

struct MessageCase {
  std::string name;
  std::string message;
  std::string arrived;
};

class ArrivedMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(ArrivedMessages, NameTheIdHere) {
  EXPECT_EQ(SourceRepo::arrivedMessage(GetParam().message, "c1234567"), GetParam().arrived);
}

INSTANTIATE_TEST_SUITE_P(
    SharedChange, ArrivedMessages,
    testing::Values(
        MessageCase{"OneLine", "Make tabs blue\n", "Make tabs blue\n\nVesk-Change: c1234567\n"},
        MessageCase{"IdReplacedInPlace", "Make tabs blue\n\nVesk-Change: c-blue\nVesk-Surface: tabs\n",
                    "Make tabs blue\n\nVesk-Change: c1234567\nVesk-Surface: tabs\n"},
        MessageCase{"RepairMarksStayBehind",
                    "Fix\n\nVesk-Change: c-fix\nVesk-Repaired: 1.5.0\nVesk-Repair-Touched: a.swift\n",
                    "Fix\n\nVesk-Change: c1234567\n"},
        MessageCase{"RedoMarksStayBehind", "Fix\n\nVesk-Change: c-fix\nVesk-Redo: 1.2.0\n",
                    "Fix\n\nVesk-Change: c1234567\n"},
        MessageCase{"OnlyOneId", "Fix\n\nVesk-Change: c-fix\nvesk-change: c-other\nVesk-Change:c-third\n",
                    "Fix\n\nVesk-Change: c1234567\n"},
        MessageCase{"FoldedValueGoesWithItsTrailer", "Fix\n\nVesk-Change: c-fix\n  more\nVesk-Surface: tabs\n",
                    "Fix\n\nVesk-Change: c1234567\nVesk-Surface: tabs\n"},
        MessageCase{"NoTrailerInALongerMessage", "Fix\n\nA body line.\n", "Fix\n\nA body line.\nVesk-Change: c1234567\n"},
        MessageCase{"OneLineLeftAfterDropping", "Fix\nVesk-Repaired: 1.5.0", "Fix\n\nVesk-Change: c1234567\n"}),
    test::caseName<MessageCase>);

// A change that didn't fit: its diff laid into the working files for an
// agent, in each of the three ways it can go.
TEST_F(Adding, RedoingAChangeThatDoesNotFit) {
  const fs::path file = shared(kTheChange);
  SourceRepo bob = person("bob", {{"Sources/App/App.swift", "struct App {\n    var tabColor = \"green\"\n}\n"}});
  auto imported = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(imported && imported->added) << failure(imported);
  const PersonalChange change = *imported->added;
  ASSERT_TRUE(change.needsRedo);
  const std::string kept = bob.sharedText(change).value_or("");
  EXPECT_EQ(kept, test::readFile(file));

  // Already here by its checksum; it can't go on as it came.
  auto again = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->text, "Already here: c-blue “Make tabs blue”, off.\n");
  EXPECT_EQ(failure(bob.turnOn(change)),
            "“Make tabs blue” doesn't go on this Vesk as it came, so it has to be redone first: vesk change revise "
            "c-blue.");

  const fs::path patch = bob.folder() / ".vesk-shared-c-blue.patch";
  const std::string diffIs = " Their diff is " + patch.string() + ":\n\n" + kept;
  auto reset = [&] { SourceFixture::git(bob, {"reset", "--hard", "-q"}); };

  // Bob's release lacks what the diff was made against: nothing of it goes on.
  auto none = bob.beginRedo(change);
  ASSERT_TRUE(none) << failure(none);
  EXPECT_EQ(*none, "None of it goes on here, so make it from their diff." + diffIs);
  EXPECT_EQ(test::readFile(patch), kept);
  EXPECT_TRUE(bob.isClean());

  // On a change of Bob's that makes the file as Ada had it, it goes on whole.
  const std::string original =
      test::readFile(fs::path(VESK_TEST_FIXTURES) / "copies" / "source-tree" / "Sources" / "App" / "App.swift");
  fixture.commitChange(bob, "Grey again", "c-grey", {{"Sources/App/App.swift", original}});
  auto clean = bob.beginRedo(change);
  ASSERT_TRUE(clean) << failure(clean);
  EXPECT_EQ(*clean, "It goes on now, and may only need adapting. It's in your working files." + diffIs);
  EXPECT_EQ(test::readFile(bob.folder() / "Sources/App/App.swift"), kBlueApp);
  reset();
  SourceFixture::git(bob, {"clean", "-fdq"});

  // On a change that edits the same lines, it goes on with conflicts marked.
  std::string red = original;
  red.replace(red.find("grey"), 4, "red");
  fixture.commitChange(bob, "Red tabs", "c-red", {{"Sources/App/App.swift", red}});
  auto conflicted = bob.beginRedo(change);
  ASSERT_TRUE(conflicted) << failure(conflicted);
  EXPECT_EQ(*conflicted, "Some of it is in your working files, with conflicts marked." + diffIs);
  EXPECT_NE(test::readFile(bob.folder() / "Sources/App/App.swift").find("<<<<<<<"), std::string::npos);
  EXPECT_FALSE(bob.isClean());

  // The exclusion was added once, however many redos began.
  const std::string exclude = test::readFile(bob.folder() / ".git/info/exclude");
  EXPECT_EQ(exclude.find(".vesk-*"), exclude.rfind(".vesk-*"));
  EXPECT_NE(exclude.find("\n.vesk-*\n"), std::string::npos);

  // Remade: the kept text and its file go, the mark of where it came from stays.
  bob.finishRedo("c-blue");
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_FALSE(bob.sharedText(change));
  EXPECT_TRUE(ArrivedChanges::hasArrived(bob, "c-blue"));
  EXPECT_EQ(bob.beginRedo(change).value(), "There's no diff kept for it. Make it from the sentence.\n");
  bob.finishRedo("../x");  // an id that names no file does nothing
}

// The kept text is written beside a link of its name, never through it.
TEST_F(Adding, TheDiffFileIsNeverWrittenThroughALink) {
  const fs::path file = shared(kTheChange);
  SourceRepo bob = person("bob", {{"Sources/App/App.swift", "struct App {}\n"}});
  auto imported = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(imported && imported->added) << failure(imported);
  auto target = out.write("precious.txt", "keep me\n");
  fs::create_symlink(target, bob.folder() / ".vesk-shared-c-blue.patch");
  auto written = bob.writeSharedText(*imported->added);
  ASSERT_TRUE(written && *written) << failure(written);
  EXPECT_EQ(test::readFile(target), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(**written));
  EXPECT_EQ(test::readFile(**written), test::readFile(file));
}

TEST_F(Adding, ApprovalsFileIsKeptSafely) {
  const fs::path file = shared(kTheChange);
  SourceRepo bob = person("bob");
  auto imported = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(imported && imported->added) << failure(imported);
  const PersonalChange change = *imported->added;
  const fs::path approvals = ArrivedChanges::approvalsFile();
  const std::string refused = "“Make tabs blue" + kNotOnlyThePerson;

  struct Case {
    std::string name;
    std::string contents;
  };
  const Case damaged[] = {
      {"NotJSON", "{ this is not"},
      {"NoVersion", "{\"approved\": {}}"},
      {"ForgedHash", "{\"version\": 1, \"approved\": {\"c-blue\": \"sha256:anything\"}}"},
      {"TooLarge", "{\"version\": 1, \"approved\": {}, \"pad\": \"" +
                       std::string(ArrivedChanges::kMaxApprovalsBytes, 'x') + "\"}"},
  };
  for (const auto& c : damaged) {
    fs::remove(fs::path(approvals.string() + ".damaged"));
    ASSERT_TRUE(DurableFile::write(c.contents, approvals));
    EXPECT_EQ(ArrivedChanges::approvals(), (std::map<std::string, std::string>{})) << c.name;
    EXPECT_EQ(failure(ArrivedChanges::requireApproved(bob, change)), refused) << c.name;
    // Approving sets the damaged file aside, whole, and starts anew.
    ASSERT_TRUE(ArrivedChanges::approve(bob, change)) << c.name;
    EXPECT_EQ(test::readFile(fs::path(approvals.string() + ".damaged")), c.contents) << c.name;
    EXPECT_TRUE(ArrivedChanges::requireApproved(bob, change)) << c.name;
  }

  // A newer build's file is neither read nor written over.
  const std::string newer = "{\"version\": 2, \"approved\": {}}";
  ASSERT_TRUE(DurableFile::write(newer, approvals));
  EXPECT_EQ(failure(ArrivedChanges::approve(bob, change)),
            "Couldn't record the approval: " + approvals.string() + " was written by a newer Vesk.");
  EXPECT_EQ(test::readFile(approvals), newer);
  fs::remove(approvals);

  // Approvals from many callers at once: none is lost.
  std::vector<PersonalChange> many;
  for (int i = 0; i < 8; ++i) {
    PersonalChange one = change;
    one.id = "c-many-" + std::to_string(i);
    many.push_back(one);
  }
  std::vector<std::thread> threads;
  for (const auto& one : many) threads.emplace_back([&bob, one] { EXPECT_TRUE(ArrivedChanges::approve(bob, one)); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ArrivedChanges::approvals().size(), many.size());

  // A change made here needs no approval.
  fixture.commitChange(bob, "Mine", "c-mine", {{"Sources/App/Tabs.swift", "struct Tabs {}\n"}});
  ASSERT_TRUE(bob.turnOff(bob.change("c-mine").value()));
  EXPECT_TRUE(ArrivedChanges::requireApproved(bob, bob.change("c-mine").value()));
  EXPECT_TRUE(bob.turnOn(bob.change("c-mine").value()));
}

// "vesk change share": where the file goes and what is printed.
TEST_F(Adding, SharingWritesOneFile) {
  enter("ada");
  EXPECT_EQ(failure(ChangeTools::share("c-blue", out.path().string())), "There are no changes to share yet.");
  SourceRepo ada = person("ada");
  fixture.commitChange(ada, "Make tabs blue", "c-blue", kTheChange);
  EXPECT_EQ(failure(ChangeTools::share("c-none", out.path().string())),
            "No change called c-none. Run vesk change list.");

  struct Case {
    std::string name;
    fs::path to;
    fs::path written;
  };
  fs::create_directories(out / "folder");
  const Case cases[] = {
      {"IntoAFolder", out / "folder", out / "folder" / "make-tabs-blue.veskchange"},
      {"ToANewPath", out / "new" / "deeper" / "mine.txt", out / "new" / "deeper" / "mine.txt"},
  };
  for (const auto& c : cases) {
    auto text = ChangeTools::share("c-blue", c.to.string());
    ASSERT_TRUE(text) << c.name << ": " << failure(text);
    EXPECT_EQ(*text, "Wrote " + c.written.string() +
                         ": “Make tabs blue”, 2 files, 9 lines, with its check, made on Vesk 1.4.0. It holds this "
                         "change and nothing else.\n")
        << c.name;
    EXPECT_TRUE(SharedChange::read(c.written)) << c.name;
  }
}

// Escape sequences in a sender's name or sentence never reach the terminal:
// they are gone from the change as it is read, and from the commit it becomes.
TEST_F(Adding, TextsFromAFileArePrintedPlain) {
  SourceRepo ada = person("ada");
  fixture.commitChange(ada, "Make tabs \x1b[2Jblue\x07", "c-blue", {{"Sources/App/App.swift", kBlueApp}});
  const fs::path file = out / "escapes.veskchange";
  auto written = SharedChange::exportChange(ada.change("c-blue").value(), ada, file,
                                            SharedChange::Sender{"Ada\x1b]0;owned\x07", ""});
  ASSERT_TRUE(written) << failure(written);
  SourceRepo bob = person("bob");
  auto imported = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(imported) << failure(imported);
  EXPECT_TRUE(imported->text.starts_with(
      "Added c-blue “Make tabs [2Jblue”, off. It says it's from \"Ada]0;owned\", which nothing checks."))
      << imported->text;
  ASSERT_TRUE(imported->added);
  EXPECT_EQ(imported->added->sentence, "Make tabs [2Jblue");
  ASSERT_TRUE(imported->added->from);
  for (const std::string& text : {*imported->added->from, fixture.git(bob, {"log", "-1", "--format=%B",
                                                                            imported->added->commit})}) {
    for (char control : {'\x1b', '\x07'}) EXPECT_EQ(text.find(control), std::string::npos) << text;
  }
  auto listed = bob.changes();
  ASSERT_TRUE(listed) << test::errorOf(listed).description();
  for (const auto& change : *listed) EXPECT_EQ(change.sentence.find('\x1b'), std::string::npos) << change.sentence;
  auto again = ChangeTools::importInto(bob, file, {});
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(again->text, "Already here: c-blue “Make tabs [2Jblue”, off.\n");
}

// "vesk change import" as the command runs it: the plain app's facts, the
// repository made from its source archive, the change being made, an update
// under way, and the note to the running app.
TEST_F(Adding, ImportingAsTheCommandDoes) {
  const fs::path file = shared(kTheChange);
  enter("bob");
  test::ScopedEnv socket("VESK_SOCKET", (out / "app.sock").c_str());
  EXPECT_EQ(failure(ChangeTools::importShared(file.string())), "Vesk has to be open for this.");
  EXPECT_FALSE(fs::exists(YourVesk::source()));

  const fs::path app = fixture / "Applications" / "Vesk.app";
  fs::create_directories(app / "Contents" / "Resources");
  fs::copy_file(fixture.archive("bob-release"), app / "Contents" / "Resources" / YourVesk::sourceArchive);
  CopyState state;
  state.plainPath = app.string();
  state.plainVersion = "1.4.0";
  ASSERT_TRUE(state.save(YourVesk::stateFile()));
  // A change is being made under the file's own id.
  ASSERT_TRUE(ChangeTools::save(ChangeDraft{"c-blue", "Bigger tabs", std::nullopt, std::nullopt,
                                            std::chrono::system_clock::now(), std::nullopt}));

  test::StandInApp listening((out / "app.sock").string());
  auto text = ChangeTools::importShared(file.string());
  ASSERT_TRUE(text) << failure(text);
  const SourceRepo bob = SourceRepo::personal();
  const auto changes = bob.changes().value();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].id, "c-blue");
  EXPECT_TRUE(text->starts_with("Added " + changes[0].id + " “Make tabs blue”, off. It says it's from Ada")) << *text;
  EXPECT_EQ(SourceFixture::git(bob, {"log", "-1", "--format=%s", "release"}), "Vesk 1.4.0");
  ASSERT_TRUE(listening.waitForLines(1));
  EXPECT_EQ(listening.requests().at(0).cmd, "change.refresh");

  // Already here: nothing added, nothing to tell.
  auto again = ChangeTools::importShared(file.string());
  ASSERT_TRUE(again) << failure(again);
  EXPECT_EQ(*again, "Already here: " + changes[0].id + " “Make tabs blue”, off.\n");
  EXPECT_EQ(listening.lines().size(), 1u);

  // While an update is being got ready, nothing arrives.
  SourceFixture::git(bob, {"update-ref", "refs/vesk/next-release", "HEAD"});
  SourceFixture::git(bob, {"checkout", "-q", "-b", "update"});
  const fs::path other = shared({{"Sources/App/Tabs.swift", "struct Tabs {}\n"}}, "Square tabs", "c-square");
  enter("bob");
  EXPECT_EQ(failure(ChangeTools::importShared(other.string())),
            "An update is being got ready. Change this after it's been applied.");
  EXPECT_EQ(bob.changes().value().size(), 1u);
}

}  // namespace
}  // namespace shared_change_adding_test
}  // namespace vesk
