/*
 * Checks how text typed by a person, or the arguments of an ssh command line, become one
 * destination string that can be handed to ssh. Both forms of destination() answer nothing when
 * the input asks for more than a user, a host and a port, or plain flags in the argument form.
 * isUsableDestination() judges a finished destination as a whole. For command lines, the real ssh
 * client is asked whether the result means the same as the arguments it came from.
 */
#include "VeskCore/remote/ssh_config_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/program_run.h"

namespace vesk {
namespace ssh_config_file_test {
namespace {

struct DestinationCase {
  const char* name;
  std::string text;
  // No value means the text is refused as a whole, not repaired in part.
  std::optional<std::string> expected;
};

class SSHDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(SSHDestination, ReadsWhatAPersonTypes) {
  EXPECT_EQ(SSHConfigFile::destination(GetParam().text), GetParam().expected);
}

// The names become part of the test names, so they must be unique and made of letters and digits.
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
                      DestinationCase{"LeadingDashAfterTheScheme", "ssh://-oProxyCommand=x", std::nullopt},
                      DestinationCase{"LeadingDashAfterAUser", "ssh://me@-x", std::nullopt},
                      DestinationCase{"LeadingDashInBrackets", "ssh://[-x]:22", std::nullopt},
                      DestinationCase{"APercentOutsideAnAddress", "dev%hbox", std::nullopt},
                      DestinationCase{"APortOutOfRange", "devbox -p 70000", std::nullopt}),
    [](const ::testing::TestParamInfo<DestinationCase>& param) { return param.param.name; });


// What ssh itself makes of a command line: its user, host name and port.
std::map<std::string, std::string> sshView(std::vector<std::string> arguments) {
  // -G makes ssh print the settings it would use and exit without connecting. An empty
  // configuration file keeps the settings of whoever runs the tests out of the answer.
  arguments.insert(arguments.begin(), {"-G", "-F", "/dev/null"});
  auto result = test::runProgram("/usr/bin/ssh", arguments);
  std::map<std::string, std::string> out;
  // An empty map means that ssh refused the arguments; callers must check for it, since two
  // refusals would compare as equal.
  if (result.exitCode != 0) return out;
  std::size_t at = 0;
  while (at < result.out.size()) {
    std::size_t end = result.out.find('\n', at);
    // The last line may lack its newline; it is then read up to the end of the output.
    if (end == std::string::npos) end = result.out.size();
    std::string line = result.out.substr(at, end - at);
    at = end + 1;
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    // Split at the first space, so "port 2222" gives the key "port" and the value "2222". Other
    // settings are left out of the comparison.
    if (key == "user" || key == "hostname" || key == "port") out[key] = line.substr(space + 1);
  }
  return out;
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  // No value when the arguments hold something a destination cannot carry, such as a remote
  // command or an option with its own value.
  std::optional<std::string> expected;
};

class SSHArgumentsDestination : public ::testing::TestWithParam<ArgumentsCase> {};

// One rule for every destination given to ssh, checked whole.
TEST(SSHDestinationRule, TakesOnlyWhatSshReadsAsOneNameAndNoShellReadsAtAll) {
  // A dash is refused where a user or host would begin, even behind the scheme, a user or a
  // bracket, because ssh could take it for an option; inside a name, as in "vesk-test", it is
  // allowed. Ports run from 1 to 65535, so both 0 and 65536 fail. A percent sign passes inside
  // brackets, where it starts an IPv6 zone, and fails elsewhere. In the invalid UTF-8 case the
  // literal is split because the b of "box" would otherwise be read as part of the \xff escape.
  struct Case {
    const char* name;
    std::string destination;
    bool usable;
  } cases[] = {
      {"an alias", "devbox", true},
      {"a user and host", "me@devbox.lan", true},
      {"an address with a port", "ssh://me@devbox:2222", true},
      {"an IPv6 address", "ssh://me@[fe80::1%en0]:22", true},
      {"an IPv6 address without a port", "ssh://[::1]", true},
      {"letters of another script", "caf\xc3\xa9.local", true},
      {"a dash inside", "ssh://root@vesk-test", true},
      {"empty", "", false},
      {"only the scheme", "ssh://", false},
      {"an option", "-oProxyCommand=x", false},
      {"an option after the scheme", "ssh://-x", false},
      {"an option after a user", "ssh://u@-x", false},
      {"an option in brackets", "ssh://[-x]:22", false},
      {"an option in brackets without the scheme", "[-x]:22", false},
      {"an option as the user", "-u@devbox", false},
      {"an empty user", "@devbox", false},
      {"no host", "me@", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"dot dot after the scheme", "ssh://me@..", false},
      {"an empty port", "ssh://devbox:", false},
      {"a port that is no number", "ssh://devbox:2x", false},
      {"port 0", "ssh://devbox:0", false},
      {"a port out of range", "ssh://devbox:65536", false},
      {"a path after the address", "ssh://devbox/x", false},
      {"a semicolon", "devbox;id", false},
      {"a command substitution", "devbox$(id)", false},
      {"a backquote", "devbox`id`", false},
      {"a quote", "dev'box", false},
      {"a space", "dev box", false},
      {"a control character", "dev\x1b[2Kbox", false},
      {"a percent token", "dev%hbox", false},
      {"invalid UTF-8", "dev\xff" "box", false},
      {"a colon in the user", "a:b@devbox", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSHConfigFile::isUsableDestination(c.destination), c.usable) << c.name;
  }
}

TEST_P(SSHArgumentsDestination, ReadsAnSshCommandLineAsSshDoes) {
  const auto& param = GetParam();
  auto found = SSHConfigFile::destination(param.arguments);
  EXPECT_EQ(found, param.expected);
  // A refused command line has no destination to compare with ssh's view.
  if (!found) return;
  // ssh reads our destination as it reads the command line it came from.
  auto fromLine = sshView(param.arguments);
  // When no user is given, ssh fills in the same default on both sides, so the maps can still be
  // compared whole.
  auto fromDestination = sshView({*found});
  // Without this, two failed runs of ssh would give two empty maps and the comparison would pass.
  ASSERT_FALSE(fromLine.empty());
  EXPECT_EQ(fromDestination, fromLine);
}

// Values may be joined to their option or follow it: "-p2222" and "-p", "2222" read alike. In
// "-Ai" the i takes the next argument, so "devbox" becomes its value and no host is left.
// Arguments are already split, so "ssh devbox" as a single one is a host with a space, although
// the same text typed by a person would be accepted.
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
  // The scheme is removed only at the very start of the text.
  EXPECT_EQ(SSHConfigFile::displayName("xssh://devbox"), "xssh://devbox");
  // An input method for Chinese or Japanese typed the punctuation full-width.
  EXPECT_EQ(SSHConfigFile::halfWidth("me\uFF20dev\uFF0Dbox\u3002lan\uFF1A2222"), "me@dev-box.lan:2222");
  // The ideographic comma U+3001 turns into a slash, and the ideographic full stop U+3002 above
  // into a dot.
  EXPECT_EQ(SSHConfigFile::halfWidth("\uFF5E\uFF0Fsrc\u3001a\uFF3Fb\uFF0Ec"), "~/src/a_b.c");
  EXPECT_EQ(SSHConfigFile::halfWidth("plain"), "plain");
  // halfWidth() has to run first: destination() can then see the "@" and the ":2222" and split off
  // the port.
  EXPECT_EQ(SSHConfigFile::destination(SSHConfigFile::halfWidth("me\uFF20devbox\uFF1A2222")), "ssh://me@devbox:2222");
}

}  // namespace
}  // namespace ssh_config_file_test
}  // namespace vesk
