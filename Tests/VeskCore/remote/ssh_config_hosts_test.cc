// The hosts of SSH configuration files with their Include files (loops,
// wildcards, pipes and depths bounded), compared with what ssh itself reads,
// and the servers of known-hosts files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "VeskCore/remote/ssh_config_file.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::SSHConfigFile {

// Found by the tests' messages next to the type.
static void PrintTo(const Host& host, std::ostream* out) {
  *out << "{" << host.alias << ", " << host.hostName.value_or("-") << ", " << host.user.value_or("-") << "}";
}

}  // namespace vesk::SSHConfigFile

namespace vesk {
namespace ssh_config_hosts_test {
namespace {

namespace fs = std::filesystem;
using SSHConfigFile::Host;

// Builds an expected entry. A value left out stays nullopt, meaning that the text gave none, and
// that must match too when entries are compared.
Host host(std::string alias, std::optional<std::string> hostName = std::nullopt,
          std::optional<std::string> user = std::nullopt) {
  return Host{std::move(alias), std::move(hostName), std::move(user)};
}

// The name ends up in the name of the running test through the generator at the end of the
// instantiation. GoogleTest takes letters, digits and underscores there, and each name once.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<Host> expected;
};

class SSHConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SSHConfigParse, ReadsHostsAndWhatAppliesToThem) {
  // Each Include argument stands for one host named after it.
  auto found = SSHConfigFile::parse(GetParam().text, [](const std::string& argument) {
    // Stands in for the reading of included files, so parse() is tested on text alone. A line
    // naming two arguments asks twice: "Include one  two" gives from-one and from-two, in that
    // order.
    return std::vector<Host>{host("from-" + argument)};
  });
  EXPECT_EQ(found, GetParam().expected);
}

// For each keyword the first value stands, so a and b both get h.lan and me, and the later lines
// change nothing. An Include ends the block before it: in IncludeAtItsPlace the "User u" after it
// reaches neither a nor an included host. In CommentsAndEveryLineBreak the carriage return with
// line feed, U+2028, the form feed and the vertical tab each end a line. TheSameAliasTwice keeps
// both entries, because dropping the later one is left to hosts(), tested further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSHConfigParse,
    ::testing::Values(
        ParseCase{"TwoHostsShareTheFirstValues",
                  "Host a b\n  HostName h.lan\n  User me\n  HostName later\n  User later\n",
                  {host("a", "h.lan", "me"), host("b", "h.lan", "me")}},
        ParseCase{"PatternsAreNoHosts",
                  "Host *\n  User all\nHost !a\n  User not\nHost db? web*\n  HostName x\nHost real\n",
                  {host("real")}},
        ParseCase{"PatternsBesideANameLeaveTheName", "Host *.lan box\n  HostName box.lan\n", {host("box", "box.lan")}},
        ParseCase{"EqualsAndQuotes", "Host=a\nHostName = \"h.example\"\nUser=\"me\"\n", {host("a", "h.example", "me")}},
        ParseCase{"TabsAndKeywordCase", "HOST\ta\n\thostNAME\th\n", {host("a", "h")}},
        ParseCase{"MatchEndsWhatApplies", "Host a\nMatch host b\n  User u\n", {host("a")}},
        ParseCase{"IncludeAtItsPlace", "Host a\nInclude one  two\nUser u\nHost b\n",
                  {host("a"), host("from-one"), host("from-two"), host("b")}},
        ParseCase{"CommentsAndEveryLineBreak", "# Host x\r\nHost a\xE2\x80\xA8HostName h\fUser u\v  # User v\n",
                  {host("a", "h", "u")}},
        ParseCase{"LinesWithoutAValue", "Host\nHost a\nUser\nUser =\n", {host("a")}},
        ParseCase{"TheSameAliasTwice", "Host a\nHost a\n  User u\n", {host("a"), host("a", std::nullopt, "u")}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

// The detail says what the alias doesn't: a host name equal to the alias is left out, a user alone
// reads "as me", and with nothing to add there is no detail at all.
TEST(SSHConfigHost, Detail) {
  EXPECT_EQ(host("box", "box.lan", "me").detail(), "me@box.lan");
  EXPECT_EQ(host("box", "box.lan").detail(), "box.lan");
  EXPECT_EQ(host("box", "box", "me").detail(), "as me");
  EXPECT_EQ(host("box", std::nullopt, "me").detail(), "as me");
  EXPECT_EQ(host("box", "box").detail(), std::nullopt);
  EXPECT_EQ(host("box").detail(), std::nullopt);
}

// A home folder of its own with an .ssh folder to fill.
class SSHConfigFiles : public ::testing::Test {
 protected:
  // The folder has to exist before a test body runs: mkfifo(), for one, makes no parent folders.
  void SetUp() override { fs::create_directories(ssh()); }
  fs::path ssh() const { return home_ / ".ssh"; }
  // Takes a path relative to .ssh and returns the full one, which can go to hosts() or into the
  // text of an Include line.
  std::string write(const std::string& relative, const std::string& text) {
    return home_.write(".ssh/" + relative, text).string();
  }
  // Reduces the entries to their aliases, in list order, for tests about which files are read and
  // in what order. Host names and users are not compared here.
  std::vector<std::string> aliases(const std::string& path, const SSHConfigFile::ReadLimits& limits = {}) {
    std::vector<std::string> out;
    for (const auto& found : SSHConfigFile::hosts(path, limits)) out.push_back(found.alias);
    return out;
  }

  // Declared before homeVariable_, whose initialiser reads its path. Members are destroyed in
  // reverse order, so the variable is let go before the folder it names.
  test::TempDir home_;
  // Points "~" and the default .ssh folder into the temporary folder, so the configuration of the
  // account running the tests stays out of the results.
  test::ScopedEnv homeVariable_{"HOME", home_.path().c_str()};
};

TEST_F(SSHConfigFiles, IncludesAreReadOnceEachInGlobOrder) {
  const std::string config = write("config",
                                   "Host first\n"
                                   "Include conf.d/*.conf\n"
                                   "Host last\n");
  // Written before a.conf, so that creation order can't pass for glob order. Its Include leads
  // back to the top file through "~", a second spelling of the same file.
  write("conf.d/b.conf", "Host b\n  User from-b\nInclude ~/.ssh/config\n");
  // The top file again, under another spelling: a loop that ends.
  write("conf.d/a.conf",
        "Host a\nInclude " + (ssh() / "conf.d/../config").string() + " conf.d/a.conf\nHost first\n  User late\n");
  // Doesn't match *.conf, so its host must stay out of the list.
  write("conf.d/c.txt", "Host skipped\n");
  // The top file gives first, the wildcard then brings a.conf and b.conf in sorted order, and last
  // follows. The Includes in a.conf and b.conf name files already read, so they add nothing.
  EXPECT_EQ(aliases(config), (std::vector<std::string>{"first", "a", "b", "last"}));
  // The first entry of an alias wins, the later one with its user is dropped.
  EXPECT_EQ(SSHConfigFile::hosts(config).front(), host("first"));
}

TEST_F(SSHConfigFiles, RelativeIncludesStandUnderTheSshFolderWhateverFileHoldsThem) {
  // The including file lies outside .ssh, so the folder of that file and the .ssh folder give
  // different answers for "extra".
  const std::string elsewhere = home_.write("elsewhere/config", "Include extra\n").string();
  write("extra", "Host extra\n");
  // The decoy: it would be found if relative paths were taken from the including file's own
  // folder.
  home_.write("elsewhere/extra", "Host wrong\n");
  EXPECT_EQ(aliases(elsewhere), std::vector<std::string>{"extra"});
  EXPECT_EQ(SSHConfigFile::expand("~"), std::vector<std::string>{home_.path().string()});
  EXPECT_EQ(SSHConfigFile::expand("~/.ssh/ext*"), std::vector<std::string>{(ssh() / "extra").string()});
  // A wildcard that matches nothing gives an empty list and not the pattern itself, which would
  // otherwise be taken for a file name.
  EXPECT_EQ(SSHConfigFile::expand("nothing-*"), std::vector<std::string>{});
}

TEST_F(SSHConfigFiles, WhatCannotBeAConfigurationIsSkipped) {
  // Opening a pipe for reading blocks until a writer comes, and none does here. Code that opened
  // it would hang this test and not merely fail it.
  ASSERT_EQ(::mkfifo((ssh() / "pipe").c_str(), 0600), 0);
  fs::create_directories(ssh() / "folder");
  // The Host line stands before 2 MiB of comment signs, so it lies in the part that is read before
  // the cut.
  write("big", "Host big\n" + std::string(2 * 1048576, '#'));
  const std::string config = write("config", "Include pipe folder big missing\nHost kept\n");
  // A pipe would never end and a device would never stop: neither is read.
  // A file too big is read only so far, and that is said.
  EXPECT_EQ(aliases(config), (std::vector<std::string>{"big", "kept"}));
  EXPECT_TRUE(SSHConfigFile::listHosts(config).limitNote);
  // Given as the top file, and not through an Include, a missing file or a pipe yields an empty
  // list too.
  EXPECT_EQ(aliases((ssh() / "missing").string()), std::vector<std::string>{});
  EXPECT_EQ(aliases((ssh() / "pipe").string()), std::vector<std::string>{});
}

// The list offers only names a connection takes, each whole as ssh reads it.
TEST_F(SSHConfigFiles, OnlyHostsAConnectionTakesAreListed) {
  // A name is taken or dropped whole: "my box" gives neither my nor box, while plain on the same
  // line stays. In "Host = eq" the sign separates keyword and value and is no name.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> aliases;
  } cases[] = {
      {"a quoted name with a space", "Host \"my box\" plain\n", {"plain"}},
      {"a quoted name", "Host \"quoted\"\n", {"quoted"}},
      {"an option", "Host -oProxyCommand=true ok\n", {"ok"}},
      {"shell signs", "Host a;b c$d e`f` g\n", {"g"}},
      {"an equals sign", "Host = eq\n", {"eq"}},
      {"dots", "Host . .. fine.lan\n", {"fine.lan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same config file anew, so the list comes from this case's text alone.
    EXPECT_EQ(aliases(write("config", c.text)), c.aliases);
  }
}

// A configuration past a limit lists what was read within it and says so;
// one within every limit says nothing.
TEST_F(SSHConfigFiles, AConfigurationPastItsLimitsSaysSo) {
  // The filler lines are 81 bytes each and run to at least 1843200 bytes, which puts "Host late"
  // behind the size limit. The case expects one host, the early one.
  std::string big = "Host early\n";
  while (big.size() < 1800 * 1024) big += "# " + std::string(78, 'x') + "\n";
  big += "Host late\n";
  std::string many;
  // Counting from 1000 gives every file a name of four digits, so sorted order is also number
  // order.
  for (int i = 0; i < 300; ++i) {
    write("many/" + std::to_string(1000 + i), "Host m" + std::to_string(i) + "\n");
  }
  SSHConfigFile::ReadLimits fewHosts;
  // The limit counts names and not Host lines: of the five on one line, three are listed.
  fewHosts.hosts = 3;
  struct Case {
    const char* name;
    std::string text;
    SSHConfigFile::ReadLimits limits;
    std::size_t listed;
    bool said;
  } cases[] = {
      {"within the limits", "Host a b\n", {}, 2, false},
      {"a file past its size", big, {}, 1, true},
      {"more included files than are read", "Include many/*\n", {}, 255, true},
      {"more hosts than are listed", "Host a b c d e\n", fewHosts, 3, true},
  };
  // The 255 hosts of the many files fit a limit of 256 files with the top file counted among them.
  // The files limit in the next test counts the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = SSHConfigFile::listHosts(write("config", c.text), c.limits);
    EXPECT_EQ(list.hosts.size(), c.listed);
    EXPECT_EQ(list.limitNote.has_value(), c.said);
  }
}

TEST_F(SSHConfigFiles, DepthsAndCountsAreBounded) {
  // A chain of files, each including the next.
  for (int i = 0; i < 30; ++i) {
    // The last file names chain30, which is never written. The depth limit stops the reading long
    // before that.
    write("chain" + std::to_string(i), "Host h" + std::to_string(i) + "\nInclude chain" + std::to_string(i + 1) + "\n");
  }
  // Sixteen files deep by default, the first included: h0 to h15.
  EXPECT_EQ(aliases((ssh() / "chain0").string()).size(), 16u);
  SSHConfigFile::ReadLimits shallow;
  // The top file counts as the first level, so a depth of 3 reads chain0, chain1 and chain2.
  shallow.depth = 3;
  EXPECT_EQ(aliases((ssh() / "chain0").string(), shallow), (std::vector<std::string>{"h0", "h1", "h2"}));

  for (int i = 0; i < 10; ++i) write("many/" + std::to_string(i), "Host m" + std::to_string(i) + "\n");
  const std::string wide = write("wide", "Include many/*\n");
  SSHConfigFile::ReadLimits few;
  // The wide file takes one of the four, which leaves three for its matches.
  few.files = 4;
  EXPECT_EQ(aliases(wide, few), (std::vector<std::string>{"m0", "m1", "m2"}));
  SSHConfigFile::ReadLimits narrow;
  // Cuts the matches of a single Include after the first two in sorted order, with the count of
  // files left at its default.
  narrow.matchesPerInclude = 2;
  EXPECT_EQ(aliases(wide, narrow), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(aliases(wide).size(), 10u);
}

TEST_F(SSHConfigFiles, HostsAgreeWithSsh) {
  // Included by its full path further down. ssh takes the home folder from the password database
  // and not from HOME, so a relative Include would send it to another folder than the one under
  // test.
  const std::string included = write("more", "Host db\n  HostName db.internal\n");
  const std::string config = write("config",
                                   "Host box alt\n"
                                   "  HostName box.lan\n"
                                   "  User me\n"
                                   "Host plain\n"
                                   "  Port 2200\n"
                                   "Host box\n"
                                   "  HostName other\n"
                                   // ssh includes inside a block only for its hosts.
                                   "Match all\n"
                                   "Include " + included + "\n"
                                   "Host db\n"
                                   "  User admin\n");
  auto found = SSHConfigFile::hosts(config);
  // The four are box, alt, plain and db. The second "Host box" adds no entry.
  ASSERT_EQ(found.size(), 4u);
  for (const auto& entry : found) {
    SCOPED_TRACE(entry.alias);
    // With -G ssh prints the settings it would use for a host and ends without connecting.
    auto result = test::runProgram("/usr/bin/ssh", {"-G", "-F", config, entry.alias});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Without a HostName ssh prints the name it was given, hence the alias as the fallback. The
    // line breaks on both sides make this a match of the whole line, so a longer host name can't
    // pass.
    EXPECT_NE(result.out.find("\nhostname " + entry.hostName.value_or(entry.alias) + "\n"), std::string::npos);
    // For an entry without a user ssh still prints one, such as the local account's name, so there
    // is nothing to compare.
    if (entry.user) {
      EXPECT_NE(result.out.find("\nuser " + *entry.user + "\n"), std::string::npos);
    }
  }
  // The included entry comes first and stands as it is. The later "Host db" is dropped and not
  // merged, so its user doesn't show up here.
  EXPECT_EQ(found[3], host("db", "db.internal"));
}

TEST_F(SSHConfigFiles, DefaultPathsFollowTheEnvironment) {
  {
    // Both variables are unset within this block, which brings out the default paths under HOME.
    test::ScopedEnv config("VESK_SSH_CONFIG", nullptr);
    test::ScopedEnv known("VESK_SSH_KNOWN_HOSTS", nullptr);
    EXPECT_EQ(SSHConfigFile::defaultPath(), (ssh() / "config").string());
    EXPECT_EQ(SSHConfigFile::defaultKnownHostsPath(), (ssh() / "known_hosts").string());
  }
  test::ScopedEnv config("VESK_SSH_CONFIG", "");
  // A variable that is set replaces the default as it stands. The file need not exist, since only
  // the path is asked for.
  test::ScopedEnv known("VESK_SSH_KNOWN_HOSTS", "/elsewhere/known");
  EXPECT_EQ(SSHConfigFile::defaultPath(), "");
  EXPECT_EQ(SSHConfigFile::defaultKnownHostsPath(), "/elsewhere/known");
}

TEST_F(SSHConfigFiles, UsesServers) {
  const std::string config = (ssh() / "config").string();
  const std::string known = (ssh() / "known_hosts").string();
  // Neither file exists yet, and that counts as no servers. The steps below rewrite the same two
  // files, so each result depends on the writes before it.
  EXPECT_FALSE(SSHConfigFile::usesServers(config, known));
  write("known_hosts", "github.com ssh-ed25519 AAAA\n");
  EXPECT_FALSE(SSHConfigFile::usesServers(config, known));
  write("config", "Host *\n  User me\n");
  EXPECT_FALSE(SSHConfigFile::usesServers(config, known));
  // One server name among the code hosts is enough, although the configuration still holds nothing
  // but a pattern.
  write("known_hosts", "github.com ssh-ed25519 AAAA\ndevbox.lan ssh-ed25519 AAAA\n");
  EXPECT_TRUE(SSHConfigFile::usesServers(config, known));
  write("known_hosts", "");
  // Now the configuration alone has to carry the answer, with a host that is a plain name.
  write("config", "Host devbox\n");
  EXPECT_TRUE(SSHConfigFile::usesServers(config, known));
}

struct KnownHostsCase {
  const char* name;
  std::string text;
  bool servers;
};

class KnownHosts : public ::testing::TestWithParam<KnownHostsCase> {};

TEST_P(KnownHosts, TellsServersFromCodeHosts) {
  EXPECT_EQ(SSHConfigFile::hasServers(GetParam().text), GetParam().servers);
}

// Code hosts match without regard to case and with the names under them, so eu.gitlab.com counts
// as one while notgithub.com doesn't. An address listed beside a code host belongs to it. A hashed
// name can't be read and counts as a server. Patterns and negations name no server, and a marker
// such as @revoked is stepped over to reach the names.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHosts,
    ::testing::Values(
        KnownHostsCase{"Empty", "", false},
        KnownHostsCase{"OnlyComments", "# devbox ssh-ed25519 AAAA\n\n", false},
        KnownHostsCase{"CodeHostsWithAddressesAndPorts",
                       "github.com,140.82.121.4 ssh-ed25519 AAAA\n[ssh.github.com]:443 ssh-rsa AAAA\n"
                       "GitLab.com ecdsa-sha2-nistp256 AAAA\nhf.co ssh-ed25519 AAAA\n",
                       false},
        KnownHostsCase{"ANameUnderACodeHost", "eu.gitlab.com ssh-ed25519 AAAA\n", false},
        KnownHostsCase{"ALookalikeIsAServer", "notgithub.com ssh-ed25519 AAAA\n", true},
        KnownHostsCase{"AHashedName", "|1|c2FsdA==|aGFzaA== ssh-ed25519 AAAA\n", true},
        KnownHostsCase{"ACertificateAuthorityPattern", "@cert-authority *.example.com ssh-ed25519 AAAA\n", false},
        KnownHostsCase{"ARevokedServerKey", "@revoked devbox ssh-ed25519 AAAA\n", true},
        KnownHostsCase{"OnlyPatternsAndNegations", "!bad,*.lan,box? ssh-ed25519 AAAA\n", false},
        KnownHostsCase{"AServerInBrackets", "[10.0.0.5]:2222 ssh-ed25519 AAAA\n", true},
        KnownHostsCase{"TabsBetweenFields", "\tdevbox\tssh-ed25519 AAAA\r\n", true},
        KnownHostsCase{"AMarkerAlone", "@cert-authority\n", false}),
    [](const ::testing::TestParamInfo<KnownHostsCase>& param) { return param.param.name; });

TEST(CodeHosts, FifteenNamesNoneAServer) {
  // Pins the length of the list, so a name added to or taken from it needs a change here too.
  EXPECT_EQ(SSHConfigFile::codeHosts().size(), 15u);
  for (const auto& name : SSHConfigFile::codeHosts()) {
    SCOPED_TRACE(name);
    // Runs each listed name through the check itself, so that list and check can't drift apart.
    EXPECT_FALSE(SSHConfigFile::hasServers(name + " ssh-ed25519 AAAA\n"));
  }
}

}  // namespace
}  // namespace ssh_config_hosts_test
}  // namespace vesk
