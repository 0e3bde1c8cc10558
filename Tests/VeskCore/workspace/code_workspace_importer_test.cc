/*
 * Tests the import of workspace files that list folders to open. The fixture writes a file into a
 * temporary "projects" folder and reads it back, giving either a name with its folders, an
 * optional server and a count of skipped entries, or an error with a message. Local folders take
 * precedence over remote ones, and remote folders are taken from one server only. Parsing of
 * remote addresses is also tested directly, without a file.
 */
#include "VeskCore/workspace/code_workspace_importer.h"

#include <gtest/gtest.h>

#include "VeskCore/core/vesk_paths.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::CodeWorkspaceImporter {

// GoogleTest finds this printer by the namespace of its argument, so it has to stand in the
// importer's own namespace, not in that of the tests.
inline void PrintTo(const Imported& i, std::ostream* os) {
  *os << i.name << " [";
  for (const auto& f : i.folders) *os << f << ";";
  *os << "] remote=" << i.remote.value_or("-") << " skipped=" << i.skipped;
}

}  // namespace vesk::CodeWorkspaceImporter

namespace vesk {
namespace code_workspace_importer_test {
namespace {

using CodeWorkspaceImporter::Imported;
using CodeWorkspaceImporter::ImportError;
using CodeWorkspaceImporter::RemoteFolder;
using Strings = std::vector<std::string>;

// The loop takes unsigned bytes, since a negative char would shift to a negative index into
// digits. For example "{" is 0x7B and becomes "7b".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Nothing is escaped here: the caller passes host and path as they should stand in the address,
// the path with its leading slash.
std::string remoteURI(const std::string& host, const std::string& path) {
  return "vscode-remote://ssh-remote+" + host + path;
}

class CodeWorkspaceImport : public ::testing::Test {
 protected:
  // The file lies in "projects", so relative folders resolve against that folder. Calls with the
  // same name overwrite the same file.
  tl::expected<Imported, ImportError> imported(std::string_view contents, std::string name = "team.code-workspace") {
    return CodeWorkspaceImporter::read(temp_.write("projects/" + name, contents));
  }
  std::string projects() const { return (temp_.path() / "projects").string(); }

  test::TempDir temp_;
};

TEST_F(CodeWorkspaceImport, LocalFoldersAreMadeAbsoluteStandardAndKeptOnce) {
  const std::string home = VeskPaths::homeDirectory().string();
  // The comment and the trailing commas are part of the test, as strict JSON allows neither. "."
  // and "sub/.." both come to the projects folder, which is kept once, at its first place; "sub"
  // is never created, so the path is reduced by its text. The entry with only a name is dropped
  // without counting as skipped.
  auto result = imported(R"({
    // the project and its neighbours
    "folders": [
      {"path": "."},
      {"path": "../shared/"},
      {"path": "~/notes/./daily"},
      {"path": "/opt/tools/../lib"},
      {"path": "sub/.."},
      {"uri": "file:///srv/data%20set/"},
      {"name": "nothing to open"},
    ],
    "settings": {"editor.tabSize": 2},
  })");
  ASSERT_TRUE(result) << test::errorOf(result).description();
  EXPECT_EQ(
      *result,
      (Imported{"team",
                {projects(), (temp_.path() / "shared").string(), home + "/notes/daily", "/opt/lib", "/srv/data set"},
                std::nullopt,
                0}));
}

TEST_F(CodeWorkspaceImport, TheNameIsTheFileNameWithoutItsLastExtension) {
  const char* one = R"({"folders":[{"path":"/x"}]})";
  EXPECT_EQ(imported(one, "team.code-workspace")->name, "team");
  EXPECT_EQ(imported(one, "my.big.project.code-workspace")->name, "my.big.project");
  EXPECT_EQ(imported(one, "plain")->name, "plain");
}

TEST_F(CodeWorkspaceImport, RemoteFoldersOfOneServerWhenThereAreNoLocalOnes) {
  const std::string box = remoteURI("box", "/home/me/app");
  const std::string other = remoteURI("other", "/srv");
  // Every element is followed by a comma, the last one too, which the importer accepts.
  auto uris = [](Strings list) {
    std::string text = R"({"folders":[)";
    for (const auto& u : list) text += R"({"uri":")" + u + R"("},)";
    return text + "]}";
  };
  EXPECT_EQ(*imported(uris({box, remoteURI("box", "/etc")})), (Imported{"team", {"/home/me/app", "/etc"}, "box", 0}));
  // The first remote entry picks the server. Both "other" entries are counted as skipped, while
  // the repeated "box" folder stays twice, unlike a repeated local folder.
  EXPECT_EQ(*imported(uris({box, other, other, box})), (Imported{"team", {"/home/me/app", "/home/me/app"}, "box", 2}));
  EXPECT_EQ(*imported(R"({"folders":[{"uri":")" + other + R"("},{"path":"/local"},{"uri":")" + box + R"("}]})"),
            (Imported{"team", {"/local"}, std::nullopt, 2}));
  // Other kinds of remote are not taken, and not counted.
  EXPECT_EQ(
      *imported(uris({remoteURI("box", "/a"), "vscode-remote://wsl+Ubuntu/home", "vscode-remote://dev-container+1/w"})),
      (Imported{"team", {"/a"}, "box", 0}));
}

TEST(CodeWorkspaceRemote, ReadsTheServerFromTheAddress) {
  struct Case {
    const char* name;
    std::string uri;
    std::optional<RemoteFolder> expected;
  };
  std::vector<Case> cases{
      {"PlainHost", remoteURI("box.lan", "/home/me"), RemoteFolder{"box.lan", "/home/me"}},
      {"UserAndPort", remoteURI("me@box:2222", "/x"), RemoteFolder{"ssh://me@box:2222", "/x"}},
      {"PercentEncoded", "vscode-remote://ssh-remote%2Bme%40box/a%20b", RemoteFolder{"me@box", "/a b"}},
      {"MalformedEscapeKeptAsItStands", remoteURI("box", "/100%/x"), RemoteFolder{"box", "/100%/x"}},
      {"HexWithUser", remoteURI(hex(R"({"hostName":"build.example.com","user":"ci"})"), "/w"),
       RemoteFolder{"ci@build.example.com", "/w"}},
      {"HexWithoutUser", remoteURI(hex(R"({"hostName":"build.example.com","port":22})"), "/w"),
       RemoteFolder{"build.example.com", "/w"}},
      {"HexThatIsNoJSONIsAHostName", remoteURI("beef", "/w"), RemoteFolder{"beef", "/w"}},
      {"OddHexLength", remoteURI("abc", "/w"), RemoteFolder{"abc", "/w"}},
      {"HexOfAHostThatIsNoDestination", remoteURI(hex(R"({"hostName":"a;rm -rf ~"})"), "/w"), std::nullopt},
      {"HostWithAShellWord", remoteURI("box$(id)", "/w"), std::nullopt},
      {"HostThatIsAnOption", remoteURI("-oProxyCommand=x", "/w"), std::nullopt},
      {"EmptyHost", remoteURI("", "/w"), std::nullopt},
      {"NoPath", "vscode-remote://ssh-remote+box", std::nullopt},
      {"OtherRemoteKind", "vscode-remote://wsl+Ubuntu/home", std::nullopt},
      {"OtherScheme", "file:///home", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CodeWorkspaceImporter::remoteFolder(c.uri);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // The members are compared only when both sides hold a value; a mismatch in presence is
    // already reported by the line above.
    if (got && c.expected) {
      EXPECT_EQ(got->host, c.expected->host) << c.name;
      EXPECT_EQ(got->path, c.expected->path) << c.name;
    }
  }
}

TEST_F(CodeWorkspaceImport, FilesThatCannotServeSayWhy) {
  struct Case {
    const char* name;
    std::string contents;
    std::string message;
  };
  const std::string noFolders = "The workspace file lists no folders Vesk can open";
  // One element of the wrong type spoils the whole list: the text "b" makes the valid "/a" before
  // it count for nothing.
  std::vector<Case> cases{
      {"EmptyList", R"({"folders":[]})", noFolders},
      {"ATextElement", R"({"folders":[{"path":"/a"},"b"]})", noFolders},
      {"NoFoldersMember", R"({"settings":{}})", noFolders},
      {"TopLevelList", R"([{"path":"/a"}])", noFolders},
      {"NothingToOpen", R"({"folders":[{"name":"x"},{"uri":"vscode-remote://wsl+U/a"}]})", noFolders},
      {"NotUTF8", "{\"folders\":[{\"path\":\"/a\xff\"}]}", "Could not read the workspace file: not UTF-8"},
  };
  for (const auto& c : cases) {
    auto result = imported(c.contents);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(test::errorOf(result).description(), c.message) << c.name;
  }
  auto notJSON = imported(R"({"folders": [)");
  ASSERT_FALSE(notJSON);
  EXPECT_EQ(test::errorOf(notJSON).kind, ImportError::Kind::unreadable);
  // Only the start of the message is fixed here; the detail after it may vary.
  EXPECT_TRUE(test::errorOf(notJSON).description().starts_with("Could not read the workspace file: "))
      << test::errorOf(notJSON).description();

  auto missing = CodeWorkspaceImporter::read(temp_.path() / "nowhere.code-workspace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), "Could not read the workspace file: No such file or directory");
  // A folder gets its own reason, distinct from that of a missing file.
  auto folder = CodeWorkspaceImporter::read(temp_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(test::errorOf(folder).description(), "Could not read the workspace file: Is a directory");
}

}  // namespace
}  // namespace code_workspace_importer_test
}  // namespace vesk
