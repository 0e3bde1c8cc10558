#include "VeskCore/remote/ssh_config_file.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
