#include "VeskCore/remote/ssh_config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/program_run.h"

namespace vesk {
namespace {

struct DestinationCase {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

class SSHDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(SSHDestination, ReadsWhatAPersonTypes) {
  EXPECT_EQ(SSHConfigFile::destination(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSHDestination,
    ::testing::Values(DestinationCase{"BareAlias", "devbox", "devbox"},
                      DestinationCase{"UserAndHost", "  me@devbox.lan\n", "me@devbox.lan"},
                      DestinationCase{"PortAfterAColon", "me@devbox:2222", "ssh://me@devbox:2222"},
                      DestinationCase{"PortAsAnOption", "ssh me@devbox -p 2222", "ssh://me@devbox:2222"},
                      DestinationCase{"OptionBeforeTheHost", "ssh -p 22 devbox", "ssh://devbox:22"},
                      DestinationCase{"AddressWithPortAndSlash", "ssh://me@devbox:2222/", "ssh://me@devbox:2222"},
                      DestinationCase{"AddressWithoutPort", "ssh://devbox/", "devbox"},
                      DestinationCase{"ColonAndLettersStay", "devbox:abc", "devbox:abc"},
                      DestinationCase{"BracketedIPv6StaysWhole", "[fe80::1%en0]:22", "[fe80::1%en0]:22"},
                      DestinationCase{"UnicodeLetters", "café.local", "café.local"},
                      DestinationCase{"ARemoteCommand", "ssh devbox uptime", std::nullopt},
                      DestinationCase{"AnotherOption", "ssh -i key devbox", std::nullopt},
                      DestinationCase{"AFinalPortOption", "devbox -p", std::nullopt},
                      DestinationCase{"APortThatIsNoNumber", "devbox -p 22x", std::nullopt},
                      DestinationCase{"ASlash", "devbox/x", std::nullopt},
                      DestinationCase{"AShellWord", "devbox;id", std::nullopt},
                      DestinationCase{"ABang", "devbox!", std::nullopt}, DestinationCase{"Dot", ".", std::nullopt},
                      DestinationCase{"DotDot", "ssh://../", std::nullopt},
                      DestinationCase{"Empty", " \t ", std::nullopt}, DestinationCase{"OnlyAPort", ":22", std::nullopt},
                      DestinationCase{"LeadingDashAfterTheScheme", "ssh://-oProxyCommand=x", std::nullopt}),
    [](const ::testing::TestParamInfo<DestinationCase>& param) { return param.param.name; });


// What ssh itself makes of a command line: its user, host name and port.
std::map<std::string, std::string> sshView(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-G", "-F", "/dev/null"});
  auto result = test::runProgram("/usr/bin/ssh", arguments);
  std::map<std::string, std::string> out;
  if (result.exitCode != 0) return out;
  std::size_t at = 0;
  while (at < result.out.size()) {
    std::size_t end = result.out.find('\n', at);
    if (end == std::string::npos) end = result.out.size();
    std::string line = result.out.substr(at, end - at);
    at = end + 1;
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    if (key == "user" || key == "hostname" || key == "port") out[key] = line.substr(space + 1);
  }
  return out;
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> expected;
};

class SSHArgumentsDestination : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(SSHArgumentsDestination, ReadsAnSshCommandLineAsSshDoes) {
  const auto& param = GetParam();
  auto found = SSHConfigFile::destination(param.arguments);
  EXPECT_EQ(found, param.expected);
  if (!found) return;
  // ssh reads our destination as it reads the command line it came from.
  auto fromLine = sshView(param.arguments);
  auto fromDestination = sshView({*found});
  ASSERT_FALSE(fromLine.empty());
  EXPECT_EQ(fromDestination, fromLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSHArgumentsDestination,
    ::testing::Values(
        ArgumentsCase{"JoinedPortAndSeparateUser", {"-p2222", "-l", "me", "devbox"}, "ssh://me@devbox:2222"},
        ArgumentsCase{"SeparatePortAndJoinedUser", {"-lme", "-p", "2222", "devbox"}, "ssh://me@devbox:2222"},
        ArgumentsCase{"AFlag", {"-A", "devbox"}, "devbox"},
        ArgumentsCase{"GroupedFlags", {"-4CtX", "me@devbox"}, "me@devbox"},
        ArgumentsCase{"UserAtHostWithPort", {"me@devbox", "-p", "22"}, "ssh://me@devbox:22"},
        ArgumentsCase{"AnOptionWithAValue", {"-o", "User=x", "devbox"}, std::nullopt},
        ArgumentsCase{"AFlagTakingAValue", {"-Ai", "devbox"}, std::nullopt},
        ArgumentsCase{"ARemoteCommand", {"devbox", "uptime"}, std::nullopt},
        ArgumentsCase{"AFinalUserOption", {"devbox", "-l"}, std::nullopt},
        ArgumentsCase{"AFinalPortOption", {"devbox", "-p"}, std::nullopt},
        ArgumentsCase{"TwoUsers", {"-l", "me", "you@devbox"}, std::nullopt},
        ArgumentsCase{"AnEmptyUser", {"-l", "", "devbox"}, std::nullopt},
        ArgumentsCase{"AUserWithASpace", {"-l", "m e", "devbox"}, std::nullopt},
        ArgumentsCase{"APortThatIsNoNumber", {"-p", "ssh", "devbox"}, std::nullopt},
        ArgumentsCase{"AHostWithASpace", {"ssh devbox"}, std::nullopt},
        ArgumentsCase{"NoHost", {"-A"}, std::nullopt},
        ArgumentsCase{"AnEmptyHost", {""}, std::nullopt}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& param) { return param.param.name; });

TEST(SSHConfigFileText, DisplayNamesAndHalfWidthPunctuation) {
  EXPECT_EQ(SSHConfigFile::displayName("ssh://me@devbox:2222"), "me@devbox:2222");
  EXPECT_EQ(SSHConfigFile::displayName("devbox"), "devbox");
  EXPECT_EQ(SSHConfigFile::displayName("xssh://devbox"), "xssh://devbox");
  // An input method for Chinese or Japanese typed the punctuation full-width.
  EXPECT_EQ(SSHConfigFile::halfWidth("me\uFF20dev\uFF0Dbox\u3002lan\uFF1A2222"), "me@dev-box.lan:2222");
  EXPECT_EQ(SSHConfigFile::halfWidth("\uFF5E\uFF0Fsrc\u3001a\uFF3Fb\uFF0Ec"), "~/src/a_b.c");
  EXPECT_EQ(SSHConfigFile::halfWidth("plain"), "plain");
  EXPECT_EQ(SSHConfigFile::destination(SSHConfigFile::halfWidth("me\uFF20devbox\uFF1A2222")), "ssh://me@devbox:2222");
}

}  // namespace
}  // namespace vesk
