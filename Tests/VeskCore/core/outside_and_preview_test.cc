/*
 * Checks rules that match files by name ending and web addresses by host and path, and the helpers
 * around showing a page: address parsing, sign-in detection, byte ranges and whether changed files
 * touch a local page. The functions are called with plain values and share no state, so the tests
 * can run in any order. Most are tables of inputs and expected results, with an empty optional
 * standing for no rule or a refused input. Rules go in as typed, and a match is reported in that
 * same typed form.
 */
#include <gtest/gtest.h>

#include "VeskCore/core/outside_rules.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/core/web_preview.h"

namespace vesk {
namespace outside_and_preview_test {
namespace {

using Opt = std::optional<std::string>;

// Outer white space and leading stars and dots go, letters become lower case and one dot is put in
// front: "  *.MD \n" becomes ".md". If nothing is left, or a slash, star or space remains inside,
// there is no rule.
TEST(AppRules, Tidy) {
  struct Case {
    const char* typed;
    Opt tidy;
  } cases[] = {
      {"  *.MD \n", ".md"}, {"md", ".md"},   {"**..tar.gz", ".tar.gz"}, {".Tar.GZ", ".tar.gz"},
      {"*", std::nullopt},  {"", std::nullopt}, {" \t", std::nullopt},  {"a/b", std::nullopt},
      {"*.m*d", std::nullopt}, {".my file", std::nullopt}, {"...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppRules::tidy(c.typed), c.tidy) << c.typed;
}

TEST(AppRules, MatchingAndKind) {
  std::vector<std::string> rules = {"*.GZ", ".tar.gz", " md ", "*"};
  struct Case {
    const char* path;
    Opt rule;
  } cases[] = {
      {"/docs/README.MD", " md "},     {"/docs/md", std::nullopt}, {"/a/b.tar.gz", "*.GZ"},
      {"/a/notes.md/", " md "},       {"/", std::nullopt},         {"", std::nullopt},
      {"/a/b.txt", std::nullopt},
  };
  // The first rule that fits wins, not the longest: b.tar.gz gets "*.GZ" because it stands before
  // ".tar.gz". "/docs/md" does not fit " md ", since the name needs something before the ending,
  // and "*" tidies to nothing and so fits no path.
  for (const auto& c : cases) EXPECT_EQ(AppRules::matching(c.path, rules), c.rule) << c.path;
  // The order is turned round here, and the longer ending wins by being first.
  EXPECT_EQ(AppRules::matching("/a/b.tar.gz", {".tar.gz", ".gz"}), ".tar.gz");

  struct KindCase {
    const char* path;
    Opt kind;
  } kinds[] = {{"/a/Photo.JPG", ".jpg"}, {"/a/Makefile", std::nullopt}, {"/a/b.tar.gz", ".gz"},
               {"/a/.profile", std::nullopt}, {"/a/dir.d/", ".d"}, {"/a/trailing.", std::nullopt}};
  // Only the last ending counts, so b.tar.gz is ".gz". A leading dot alone, as in .profile, or a
  // dot at the end gives no kind, and a closing slash is ignored.
  for (const auto& c : kinds) EXPECT_EQ(AppRules::kind(c.path), c.kind) << c.path;
}

TEST(BrowserRules, Tidy) {
  struct Case {
    const char* typed;
    Opt tidy;
  } cases[] = {
      {"HTTPS://www.Example.com/Docs/", "example.com/docs"},
      {"http://user:pw@Example.com:8080", "example.com"},
      {" *.example.com/* ", "*.example.com"},
      {"example.com/a/b///", "example.com/a/b"},
      {"https://", std::nullopt},
      {"*.", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserRules::tidy(c.typed), c.tidy) << c.typed;
}

TEST(BrowserRules, Matching) {
  std::vector<std::string> rules = {"  example.com/Docs ", "*.wild.org", "github.com", "junk/", "https://"};
  struct Case {
    const char* url;
    Opt rule;
  } cases[] = {
      {"https://example.com/docs", "  example.com/Docs "},
      {"https://api.example.com/docs/intro?x=1", "  example.com/Docs "},
      {"https://example.com/docsify", std::nullopt},
      {"https://example.com/", std::nullopt},
      {"https://example.com", std::nullopt},
      {"https://wild.org", "*.wild.org"},
      {"http://a.b.wild.org/x", "*.wild.org"},
      {"https://notgithub.com/", std::nullopt},
      {"https://gist.github.com/", "github.com"},
      {"HTTPS://GitHub.COM/Path", "github.com"},
      {"ftp://github.com/", std::nullopt},
      {"file:///github.com", std::nullopt},
      {"not a url", std::nullopt},
  };
  // Hosts match by whole labels and paths by whole segments. "github.com" takes gist.github.com
  // but not notgithub.com, and "/Docs" takes /docs/intro but not /docsify. "*.wild.org" also takes
  // wild.org itself, and addresses with other schemes than http and https match nothing.
  for (const auto& c : cases) EXPECT_EQ(BrowserRules::matching(c.url, rules), c.rule) << c.url;
  EXPECT_EQ(BrowserRules::matching("https://x.github.com/", {"x.github.com", "github.com"}), "x.github.com");
  // The address's path is percent-decoded before it is compared, so "%20" meets the space in the
  // rule.
  EXPECT_EQ(BrowserRules::matching("https://example.com/a%20b/c", {"example.com/a b"}), "example.com/a b");
}

TEST(BrowserRules, Site) {
  EXPECT_EQ(BrowserRules::site("https://www.Example.com/page"), "example.com");
  EXPECT_EQ(BrowserRules::site("http://user@host.dev:3000/"), "host.dev");
  EXPECT_EQ(BrowserRules::site("file:///tmp/a.html"), std::nullopt);
  EXPECT_EQ(BrowserRules::site("mailto:a@b.c"), std::nullopt);
}

TEST(WebAddress, Parts) {
  auto a = WebAddress::parse("https://me:pw@[::1]:8080/a%2Fb/c?q#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  // The brackets around an IPv6 address belong to the URL syntax and are not part of the host.
  EXPECT_EQ(a->host, "::1");
  // The path is decoded, so an escaped "%2F" can no longer be told from a separator.
  EXPECT_EQ(a->path, "/a/b/c");
  EXPECT_FALSE(WebAddress::parse("/just/a/path"));
  // A scheme has to begin with a letter.
  EXPECT_FALSE(WebAddress::parse("1http://x"));
}

// Every escape needs two hexadecimal digits; the decoded bytes are kept as they are.
TEST(WebAddress, DecodesPercentEscapesStrictly) {
  struct Case {
    std::string in;
    // Empty means refused, which differs from an empty string: "" decodes to "".
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"/a%20b/%C3%A9", "/a b/\xC3\xA9"},
      {"%2f%2F", "//"},
      {"%00%FF", std::string("\0\xFF", 2)},
      {"%2541", "%41"},  // decoded once
      {"a%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"% 41", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentDecodedStrictly(c.in), c.out);
  }
}

// Judged from the address asked for, the address that answered and the status. A 401 counts unless
// the host is local, and being sent to a sign-in page counts even with 200 or 404. Asking for the
// sign-in page itself does not. A 404 without a redirect counts for api.github.com but not for
// example.com.
TEST(SignInWall, Stands) {
  struct Case {
    const char* asked;
    const char* answered;
    int status;
    bool stands;
  } cases[] = {
      {"https://app.example.com/x", "https://app.example.com/x", 401, true},
      {"http://localhost:3000/x", "http://localhost:3000/x", 401, false},
      {"http://10.1.2.3/x", "http://10.1.2.3/x", 401, false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", 401, false},
      {"http://192.168.1.20/x", "http://192.168.1.20/x", 401, false},
      {"http://192.168.0.1:8080/login", "http://192.168.0.1:8080/login", 404, false},
      // Only the first two octets 192.168 make a host local, as text.
      {"http://192.169.1.20/x", "http://192.169.1.20/x", 401, true},
      {"http://192.1680.1.1/x", "http://192.1680.1.1/x", 401, true},
      {"http://192.16.8.1/x", "http://192.16.8.1/x", 401, true},
      {"http://printer.local/", "http://printer.local/", 401, false},
      {"http://[::1]:8000/", "http://[::1]:8000/", 401, false},
      {"https://api.github.com/repos/x", "https://api.github.com/repos/x", 404, true},
      {"https://example.com/x", "https://example.com/x", 404, false},
      {"https://example.com/x", "https://example.com/login", 404, true},
      {"https://example.com/dashboard", "https://example.com/users/sign_in", 200, true},
      {"https://example.com/login", "https://example.com/login/", 200, false},
      {"https://example.com/a", "https://accounts.example.com/o/auth", 200, true},
      {"https://example.com/a", "https://example.com/b", 200, false},
      {"file:///tmp/x.html", "https://example.com/login", 401, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignInWall::stands(c.asked, c.answered, c.status), c.stands) << c.asked << " " << c.answered;
  }
}

// Path words match whole segments, so /login/next is a sign-in page and /loginx is not. Host words
// match a whole label: id.me counts, identity.com does not. Case is ignored.
TEST(SignInWall, SignInPages) {
  struct Case {
    const char* url;
    bool signIn;
  } cases[] = {
      {"https://example.com/login/next", true}, {"https://example.com/loginx", false},
      {"https://ACCOUNTS.x.com/", true},         {"https://example.com/Session/New", true},
      {"https://identity.com/", false},          {"https://id.me/", true},
      {"https://example.com/sso", true},         {"https://example.com/ssoa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SignInWall::isSignIn(c.url), c.signIn) << c.url;
}

// The header's last byte is inclusive, the result's upper end is not: "bytes=0-499" gives 0 to
// 500, and "bytes=-200" of 1000 gives 800 to 1000. Malformed or multiple ranges fall back to the
// whole, while a well-formed range with no byte in the content is unsatisfiable. The largest
// 64-bit end must be cut to the length without overflowing when one is added; one more does not
// fit and gives the whole.
TEST(ByteRangeRequest, Parse) {
  using R = ByteRangeRequest;
  struct Case {
    std::optional<std::string_view> header;
    std::int64_t length;
    R expected;
  } cases[] = {
      {std::nullopt, 1000, R::whole()},
      {"items=0-5", 1000, R::whole()},
      {"bytes=0-1,5-6", 1000, R::whole()},
      {"bytes=5", 1000, R::whole()},
      {"bytes=0-499", 1000, R::partial(0, 500)},
      {"bytes=500-", 1000, R::partial(500, 1000)},
      {"bytes=900-2000", 1000, R::partial(900, 1000)},
      {"bytes=1000-", 1000, R::unsatisfiable()},
      {"bytes=-200", 1000, R::partial(800, 1000)},
      {"bytes=-2000", 1000, R::partial(0, 1000)},
      {"bytes=-0", 1000, R::unsatisfiable()},
      {"bytes=-", 1000, R::whole()},
      {"bytes=5-3", 1000, R::whole()},
      {"bytes=x-5", 1000, R::whole()},
      {"BYTES= 0-9 ", 1000, R::partial(0, 10)},
      {"\tbytes=+2-+4", 1000, R::partial(2, 5)},
      {"bytes=--5", 1000, R::whole()},
      {"bytes=5--3", 1000, R::whole()},
      {"bytes=0-9223372036854775807", 1000, R::partial(0, 1000)},
      {"bytes=0-9223372036854775808", 1000, R::whole()},
      {"bytes=99999999999999999999-", 1000, R::whole()},
      {"bytes=-9223372036854775807", 1000, R::partial(0, 1000)},
      {"bytes=-5", 0, R::unsatisfiable()},
      {"bytes=0-", 0, R::unsatisfiable()},
  };
  for (const auto& c : cases) {
    auto got = R::parse(c.header, c.length);
    EXPECT_EQ(got, c.expected) << (c.header ? *c.header : "(none)") << " -> " << static_cast<int>(got.kind) << " "
                               << got.lower << " " << got.upper;
  }
}

TEST(LocalPageChanges, Affect) {
  const std::string folder = "/site";
  const std::string page = "/site/index.html";
  // One loaded file lies inside an excluded folder on purpose: a change to that very file still
  // counts, while its neighbour other.js and its folder lib do not.
  const std::set<std::string> loaded = {"/site/css/main.css", "/site/node_modules/lib/x.js"};
  const std::set<std::string> excluded = {"node_modules", ".git"};
  struct Case {
    std::vector<std::string> changed;
    bool affects;
  } cases[] = {
      {{}, true},
      {{"/other/index.html"}, false},
      {{"/sitemap/x"}, false},
      {{"/site"}, true},
      {{"/site/"}, true},
      {{"/"}, true},
      {{"/site/index.html"}, true},
      {{"/site/css"}, true},
      {{"/site/css/"}, true},
      {{"/site/unrelated.txt"}, false},
      {{"/site/node_modules/lib/other.js"}, false},
      {{"/site/node_modules/lib/x.js"}, true},
      {{"/site/node_modules/lib"}, false},
      {{"/site/.git/index", "/site/css/main.css"}, true},
  };
  // An empty list counts as affecting the page. So does a folder that holds the page or a loaded
  // file, outside the excluded ones: "/site/css" counts because of main.css. Paths are compared by
  // whole segments, so "/sitemap/x" is not under "/site".
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPageChanges::affect(page, folder, loaded, c.changed, excluded), c.affects)
        << (c.changed.empty() ? "(none)" : c.changed[0]);
  }
  // Nothing is loaded here, so it is the page's own place under /site/a that counts, and the
  // folder may be given with a closing slash.
  EXPECT_TRUE(LocalPageChanges::affect("/site/a/b.html", "/site/", {}, {"/site/a"}, {}));
}

}  // namespace
}  // namespace outside_and_preview_test
}  // namespace vesk
