/*
 * Checks what an item derives from its content: titles, file path, shell detection, hook
 * acceptance, diff target and scope word, and how crash reloads are spaced. Most rules sit in
 * tables: a row struct, a parameterised fixture and one test body that runs once per row, so a new
 * rule usually needs only a new row. The lookup marked is passed wherever a translation can
 * happen, which makes a text that skipped the lookup differ visibly from one that went through it.
 */
#include <gtest/gtest.h>

#include "VeskCore/workspace/item.h"
#include "VeskCore/workspace/item_behaviours.h"
#include "workspace_fixtures.h"

namespace vesk {
namespace item_behaviours_test {
namespace {

// A lookup that marks every translated text, so tests see what was looked up.
std::string marked(std::string_view english) { return "<" + std::string(english) + ">"; }

// The two expected titles differ only where the title holds a word of the program's own; names,
// paths, hosts and commit hashes must come out unmarked.
struct TitleCase {
  const char* name;
  ItemContent content;
  std::string english;
  std::string shown;  // with every looked-up word marked
};

class DefaultTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(DefaultTitle, InEnglishAndShown) {
  Item item{"i-1", GetParam().content, false};
  EXPECT_EQ(item.defaultTitle(), GetParam().english);
  EXPECT_EQ(item.shownDefaultTitle(marked), GetParam().shown);
}

// A non-empty title wins for terminals and web pages. A terminal then falls back to its command,
// blanks kept, and a blank command to the last component of cwd, so "/work/app/" gives "app". A
// web page falls back to the host without user or port, or to the whole text when there is no
// host. A plugin panel differs: an empty title is kept, and only an absent one gives the panel
// name. Commits are cut to seven characters.
const TitleCase kTitleCases[] = {
    {"TerminalTitle", TerminalSpec{.command = "ls", .cwd = "/p", .title = "Build"}, "Build", "Build"},
    {"TerminalEmptyTitleUsesCommandAsStored", TerminalSpec{.command = " npm run dev ", .cwd = "/p", .title = ""},
     " npm run dev ", " npm run dev "},
    {"ShellTitledByFolderWithTrailingSlash", TerminalSpec{.command = " \t ", .cwd = "/work/app/"}, "app", "app"},
    {"ShellAtRoot", TerminalSpec{.cwd = "/"}, "/", "/"},
    {"FileByLastComponent", FileSpec{.path = "/a/b/list.ts"}, "list.ts", "list.ts"},
    {"WebTitle", WebSpec{.url = "https://x.org/a", .title = "X"}, "X", "X"},
    {"WebByHost", WebSpec{.url = "https://user@docs.example.com:8080/p?q"}, "docs.example.com", "docs.example.com"},
    {"WebRelativePathUnchanged", WebSpec{.url = "docs/index.html"}, "docs/index.html", "docs/index.html"},
    {"WebEmptyTitleByHost", WebSpec{.url = "http://localhost:3000", .title = ""}, "localhost", "localhost"},
    {"DiffOfLongCommit", DiffSpec{.path = "/r/src/a.c", .commit = "0123456789abcdef"}, "a.c (0123456)", "a.c (0123456)"},
    {"DiffOfShortCommit", DiffSpec{.path = "/r/a.c", .commit = "abc"}, "a.c (abc)", "a.c (abc)"},
    {"DiffOfChanges", DiffSpec{.path = "/r/a.c"}, "a.c (changes)", "a.c (<changes>)"},
    {"PluginEmptyTitle", PluginPanelSpec{.plugin = "p", .panel = "board", .title = ""}, "", ""},
    {"PluginWithoutTitle", PluginPanelSpec{.plugin = "p", .panel = "board"}, "board", "board"},
    {"Settings", ItemContent::settings(), "Settings", "<Settings>"},
    {"UnknownByKind", ItemContent::unknown(testing::json(R"({"notebook":{}})")), "notebook", "notebook"},
    {"UnknownEmpty", ItemContent::unknown(testing::json("{}")), "unknown", "unknown"},
};

// The row name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Cases, DefaultTitle, ::testing::ValuesIn(kTitleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ItemBehaviours, LastPathComponentAndFilePath) {
  EXPECT_EQ(lastPathComponent("/a/b"), "b");
  // All trailing slashes are skipped, yet the root stays "/" instead of becoming empty.
  EXPECT_EQ(lastPathComponent("/a/b//"), "b");
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(lastPathComponent("name"), "name");
  EXPECT_EQ(lastPathComponent(""), "");
  EXPECT_EQ(testing::fileTab("i", "/a/x.md").filePath(), "/a/x.md");
  // A diff has a path too but does not count as a file tab. The extra parentheses keep the macro
  // from splitting its argument at the commas inside the braces.
  EXPECT_EQ((Item{"i", DiffSpec{.path = "/a/x.md"}, false}.filePath()), std::nullopt);
  // Without a lookup the shown title is English.
  EXPECT_EQ((Item{"i", ItemContent::settings(), false}.shownDefaultTitle({})), "Settings");
}

TEST(ItemBehaviours, ShellIsBlankWithoutLineBreaks) {
  EXPECT_TRUE((TerminalSpec{.cwd = "/"}.isShell()));
  EXPECT_TRUE((TerminalSpec{.command = "", .cwd = "/"}.isShell()));
  // The escaped bytes are multi-byte UTF-8 characters, so a check for ASCII blanks alone would
  // fail here.
  EXPECT_TRUE((TerminalSpec{.command = " \t\xC2\xA0\xE3\x80\x80", .cwd = "/"}.isShell()));
  // A line break is not a blank in this rule: a command of just "\n" is still a command.
  EXPECT_FALSE((TerminalSpec{.command = "\n", .cwd = "/"}.isShell()));
  EXPECT_FALSE((TerminalSpec{.command = " x ", .cwd = "/"}.isShell()));
}

struct HookCase {
  const char* name;
  TerminalSpec terminal;
  std::vector<std::string> accepts;
  std::vector<std::string> refuses;
};

class HookAcceptance : public ::testing::TestWithParam<HookCase> {};

TEST_P(HookAcceptance, FromAgent) {
  for (const auto& agent : GetParam().accepts) EXPECT_TRUE(GetParam().terminal.acceptsHook(agent)) << agent;
  for (const auto& agent : GetParam().refuses) EXPECT_FALSE(GetParam().terminal.acceptsHook(agent)) << agent;
}

// The program decides first: the last path component of the command's first word, so
// "/usr/local/bin/claude --resume x" counts as claude and takes no other agent's hooks. The typed
// agent matters only in a shell, where it narrows acceptance to itself. With neither to go by,
// hooks from every listed agent are accepted.
const HookCase kHookCases[] = {
    {"ShellTakesEveryAgent", TerminalSpec{.cwd = "/"}, {"claude", "codex", "other"}, {}},
    {"ShellWithTypedAgent", TerminalSpec{.cwd = "/", .typedAgent = "codex"}, {"codex"}, {"claude"}},
    {"StartedAsAgentByFullPath", TerminalSpec{.command = "/usr/local/bin/claude --resume x", .cwd = "/"}, {"claude"},
     {"codex", "grok"}},
    {"TypedAgentIgnoredForAgentCommand", TerminalSpec{.command = "codex", .cwd = "/", .typedAgent = "claude"},
     {"codex"}, {"claude"}},
    {"UnknownProgramTakesEveryAgent", TerminalSpec{.command = "htop -d 5", .cwd = "/"}, {"claude", "codex"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HookAcceptance, ::testing::ValuesIn(kHookCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct ScopeCase {
  const char* name;
  DiffSpec diff;
  DiffTarget target;
  const char* word;
};

class DiffScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(DiffScope, TargetAndWord) {
  const ScopeCase& c = GetParam();
  EXPECT_EQ(c.diff.target(), c.target);
  EXPECT_EQ(c.diff.englishScopeWord(), c.word);
  std::string shown = c.diff.scopeWord(marked);
  // A commit's word is a piece of its hash and must bypass the lookup; the other words are
  // translated.
  EXPECT_EQ(shown, c.diff.commit ? std::string(c.word) : "<" + std::string(c.word) + ">");
}

// Target and word are chosen separately and may disagree. For the target, a commit beats the
// branch flag, and a range counts only with two ends: with one, the flag decides between branch
// and head. The word still says "branch" for that one-ended range, even when the target is head.
const ScopeCase kScopeCases[] = {
    {"PathOnly", DiffSpec{.path = "/a"}, DiffTarget::head(), "changes"},
    {"Commit", DiffSpec{.path = "/a", .commit = "feedface1234", .branch = true}, DiffTarget::commit("feedface1234"),
     "feedfac"},
    {"RangeOfTwo", DiffSpec{.path = "/a", .range = std::vector<std::string>{"v1", "v2"}}, DiffTarget::range("v1", "v2"),
     "branch"},
    {"RangeOfOne", DiffSpec{.path = "/a", .range = std::vector<std::string>{"v1"}}, DiffTarget::head(), "branch"},
    {"RangeOfOneOnBranch", DiffSpec{.path = "/a", .branch = true, .range = std::vector<std::string>{"v1"}},
     DiffTarget::branch(), "branch"},
    {"TurnOnBranch", DiffSpec{.path = "/a", .turn = "t-1", .branch = true}, DiffTarget::branch(), "turn"},
    {"Unsaved", DiffSpec{.path = "/a", .unsaved = true}, DiffTarget::head(), "unsaved"},
    {"BranchFalse", DiffSpec{.path = "/a", .branch = false}, DiffTarget::head(), "changes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DiffScope, ::testing::ValuesIn(kScopeCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(CrashRecovery, ReloadsOnlyAfterAQuietWindow) {
  auto answers = [](std::vector<double> stamps) {
    // Each list gets a fresh throttle, since the answer depends on the crashes seen before.
    CrashRecovery throttle;
    std::vector<bool> out;
    for (double t : stamps) out.push_back(throttle.shouldReload(t));
    return out;
  };
  EXPECT_EQ(answers({-1e9}), std::vector<bool>({true}));
  // A refused crash restarts the wait as well: 7000 is 7000 after the last reload but only 4000
  // after the crash at 3000, so it is refused. 13000 comes 6000 after the previous crash and
  // reloads.
  EXPECT_EQ(answers({0, 3000, 7000, 13000}), std::vector<bool>({true, false, false, true}));
  // The window is 5000 with its end included: a gap of exactly 5000 reloads, 4999 does not.
  EXPECT_EQ(answers({100, 5100}), std::vector<bool>({true, true}));
  EXPECT_EQ(answers({100, 5099}), std::vector<bool>({true, false}));
}

}  // namespace
}  // namespace item_behaviours_test
}  // namespace vesk
