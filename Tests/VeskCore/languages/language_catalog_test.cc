/*
 * Checks how a path, a first line, an id or a spoken name leads to a language, and how plugin
 * languages change those answers. The lookups read a catalog shared by the whole process, made of
 * built-in entries and whatever plugin languages were set last. Setting plugins replaces the
 * earlier set, so each fixture test clears it at the end. Later tests hold on to an old snapshot,
 * or read from several threads while the plugins change. The last one tries real files and skips
 * those the machine does not have.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/languages/language_catalog.h"

namespace vesk {
namespace language_catalog_test {
namespace {

namespace LC = LanguageCatalog;

// Turns a missing language into "(none)", so tables can state it as a plain string and a failure
// prints readable text.
std::string idOf(const std::optional<LanguageDefinition>& d) { return d ? d->id : "(none)"; }

// Every test leaves the catalog without plugin languages.
class LanguageCatalogTest : public ::testing::Test {
 protected:
  // The catalog is global: a plugin language left behind would change the counts and lookups of
  // the tests that follow in the same process.
  void TearDown() override { LC::setPluginLanguages({}); }
};

// A whole file name beats an extension: CMakeLists.txt is cmake and not plaintext, Cargo.lock is
// toml while foo.lock is apple-project. Case is ignored in both. A trailing slash is dropped
// before the lookup, so "Makefile/" still gives make, while "dir/" has neither a known name nor an
// extension.
TEST_F(LanguageCatalogTest, LanguageForPath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"Makefile", "make"},
      {"/src/GNUmakefile", "make"},
      {"CMakeLists.txt", "cmake"},
      {"/p/.env.local", "dotenv"},
      {".env.staging2", "dotenv"},
      {".ENV.Production", "dotenv"},
      {"prod.env", "dotenv"},
      {".env", "dotenv"},
      {"/etc/apache2/httpd.conf", "apache"},
      {"site.conf", "conf"},
      {"Component.JSX", "jsx"},
      {"App.TSX", "tsx"},
      {"MAIN.C", "c"},
      {"x.h", "c"},
      {"x.mm", "objective-cpp"},
      {"x.m", "objective-c"},
      {"x.s", "asm"},
      {"Cargo.lock", "toml"},
      {"foo.lock", "apple-project"},
      {"README", "plaintext"},
      {"notes.TXT", "plaintext"},
      {"/home/me/.zshrc", "shellscript"},
      {".eslintrc", "tool-settings"},
      {"Dockerfile", "docker"},
      {"x.yml", "yaml"},
      {"x.properties", "conf"},
      {"x.jsx", "jsx"},
      {"a/b/script.PY", "python"},
      {"caf\xE9.PY", "python"},        // a byte that is no UTF-8 does not stop the lookup
      {"x.h.in", "(none)"},  // the extension is "in"; dotted entries such as "h.in" are not probed
      {"x.pyx", "(none)"},
      {"x.unknownext", "(none)"},
      {"run", "(none)"},
      {"", "(none)"},
      {"dir/", "(none)"},
      {"/src/app/", "(none)"},
      {"Makefile/", "make"},
  };
  for (const auto& c : cases) EXPECT_EQ(idOf(LC::languageForPath(c.path)), c.want) << c.path;
}

// The extension is what follows the last dot. A dot that starts the name or ends it gives none, so
// .bashrc has to be found by its full name. The last component drops a trailing slash, except that
// "/" remains itself.
TEST_F(LanguageCatalogTest, PathParts) {
  EXPECT_EQ(LC::pathExtension("x.h.in"), "in");
  EXPECT_EQ(LC::pathExtension(".bashrc"), "");
  EXPECT_EQ(LC::pathExtension("trailing."), "");
  EXPECT_EQ(LC::pathExtension("noext"), "");
  EXPECT_EQ(LC::lastPathComponent("/a/b/"), "b");
  EXPECT_EQ(LC::lastPathComponent("/"), "/");
  EXPECT_EQ(LC::lastPathComponent("plain"), "plain");
}

// The path is asked first and the first line only when it gives nothing. The interpreter must
// match as written: python3 is known but python3.11 is not, and Rscript is known but rscript is
// not. Behind env, options and assignments are stepped over, so "env FOO=1 python3" gives python3.
// A space before "#!" means there is no interpreter line.
TEST_F(LanguageCatalogTest, FirstLineDecidesOnlyWithoutATellingName) {
  struct Case {
    std::string path, line, want;
  } cases[] = {
      {"run", "#!/usr/bin/env -S deno run --allow-net", "javascript"},
      {"run", "#!/usr/bin/env FOO=1 python3", "python"},
      {"run", "#! /bin/sh -e", "shellscript"},
      {"run", "#!/usr/bin/python3.11", "(none)"},
      {"run", " #!/bin/sh", "(none)"},
      {"run", "#!/usr/bin/env", "(none)"},
      {"run", "#!/usr/bin/env -i -u", "(none)"},
      {"run", "#!/usr/bin/env node", "javascript"},
      {"run", "#!/usr/local/bin/bun", "javascript"},
      {"run", "#!/usr/bin/Rscript --vanilla", "r"},
      {"run", "#!/usr/bin/rscript", "(none)"},
      {"run", "#!/usr/bin/tsx", "typescript"},
      {"run", "#!/usr/bin/perl -wT", "perl"},
      {"run", "#!\t/usr/bin/env\tzsh", "shellscript"},
      {"run", "#!/usr/bin/osascript", "applescript"},
      {"run", "#!/usr/bin/env wolframscript -print", "wolfram"},
      {"run", "# not a shebang", "(none)"},
      {"run", "", "(none)"},
      {"tool.rb", "#!/usr/bin/env python3", "ruby"},  // the extension wins
      {"Makefile", "#!/bin/sh", "make"},              // the file name wins
  };
  for (const auto& c : cases) EXPECT_EQ(idOf(LC::languageForPath(c.path, c.line)), c.want) << c.path << " " << c.line;
}

// Two kinds of failure are kept apart. A line without "#!", or with nothing but blanks behind it,
// gives no value. A line that runs env without naming a program gives an empty string.
TEST_F(LanguageCatalogTest, Interpreter) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"#!/bin/bash", "bash"},
      {"#!bash", "bash"},
      {"#!/usr/bin/env -S deno run", "deno"},
      {"#!/usr/bin/env FOO=1 BAR=2 python3 -u", "python3"},
      {"#!/usr/bin/env", ""},
      {"#!/usr/bin/env -i --", ""},
      {"#!/opt/env/bin/python", "python"},  // a folder named env is not env
      {"#!/usr/bin/Rscript", "Rscript"},
      {"#!   ", std::nullopt},
      {"#!", std::nullopt},
      {" #!/bin/sh", std::nullopt},
      {"/bin/sh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LC::interpreter(c.line), c.want) << c.line;
}

TEST_F(LanguageCatalogTest, LanguageByIDAndName) {
  EXPECT_EQ(idOf(LC::language("python")), "python");
  // An id must match exactly; it is languageNamed that ignores case.
  EXPECT_EQ(idOf(LC::language("Python")), "(none)");
  EXPECT_EQ(idOf(LC::language("")), "(none)");
  // A name is stripped of spaces and tabs at both ends, then compared without case against names,
  // aliases and extensions. "properties" shows the order: as a name it gives ini through an alias,
  // while the path x.properties gives conf.
  struct Case {
    std::string name, want;
  } cases[] = {
      {" \tPython \t", "python"},
      {"yml", "yaml"},
      {"ipynb", "json"},
      {"Plain text", "plaintext"},
      {"C++", "cpp"},
      {"c#", "csharp"},
      {"F#", "fsharp"},
      {"JS", "javascript"},
      {"zsh", "shellscript"},
      {"properties", "ini"},  // an alias before an extension
      {"Objective-C++", "objective-cpp"},
      {"\xE6\x96\x87\xE8\xA8\x80", "wenyan"},
      {"SHELL SESSION", "shellsession"},
      {"   ", "(none)"},
      {"", "(none)"},
      {"\nPython", "(none)"},  // line breaks are not trimmed
      {"klingon", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(idOf(LC::languageNamed(c.name)), c.want) << c.name;
}

// Several languages may claim one extension or file name. A curated row settles it, and the later
// of two rows wins; without a row the first claim stands, as for x.pp.
TEST_F(LanguageCatalogTest, ClaimPrecedence) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"x.jsx", "jsx"},                   // curated over the first claim by javascript
      {"x.conf", "conf"},                 // curated over apache
      {"x.properties", "conf"},           // the later curated row over ini's
      {"/p/.eslintrc", "tool-settings"},  // curated over yaml and jsonc
      {"x.v", "v"},                       // curated over coq
      {"x.pp", "pascal"},                 // first claim, no row names it
      {"x.pl", "perl"},
  };
  for (const auto& c : cases) EXPECT_EQ(idOf(LC::languageForPath(c.path)), c.want) << c.path;
  // Each of these must lead to javascript, whichever other language may list the same interpreter.
  for (const char* node : {"node", "deno", "bun"})
    EXPECT_EQ(idOf(LC::languageForPath("run", std::string("#!/usr/bin/env ") + node)), "javascript") << node;
}

TEST_F(LanguageCatalogTest, CertainlyText) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"README", true},       {"notes.TXT", true},  {"/home/me/.zshrc", true},
      {"x.py", true},         {"Dockerfile", true}, {"a/CMakeLists.txt", true},
      {"x.rst2", false},      {"x.abap", false},    {"x.hta", false},
      {"noextension", false}, {".", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LC::isCertainlyText(c.path), c.want) << c.path;
}

// A plugin entry whose id is already known adds to that entry and does not replace it. Here the
// extension is added and the server is taken over, while the name, symbols, icon, family, comment
// and block rule stay built in.
TEST_F(LanguageCatalogTest, PluginLanguageMergesIntoAKnownOne) {
  LanguageDefinition p;
  p.id = "python";
  p.extensions = {"pyx"};
  // This and the next two values differ from those of the built-in entry, so the checks below can
  // tell which side won.
  p.symbols = LanguageDefinition::SymbolStyle::headings;
  p.icon = LanguageDefinition::IconStyle::prose;
  p.family = "snakes";
  p.server = "pyright";
  LC::setPluginLanguages({p});

  auto python = LC::languageForPath("x.pyx");
  ASSERT_TRUE(python);
  EXPECT_EQ(python->id, "python");
  EXPECT_EQ(python->name, "Python");  // an empty plugin name keeps the shown one
  EXPECT_TRUE(python->extensions.contains("py"));
  EXPECT_EQ(python->symbols, LanguageDefinition::SymbolStyle::code);
  EXPECT_EQ(python->icon, LanguageDefinition::IconStyle::code);
  EXPECT_EQ(python->family, std::nullopt);
  EXPECT_EQ(python->server, "pyright");
  EXPECT_EQ(python->comment, (CommentSyntax{"#", std::nullopt}));
  EXPECT_TRUE(python->colonOpensBlock);
  EXPECT_TRUE(LC::isCertainlyText("x.pyx"));
  // The entry was merged, so the total is still the built-in 240.
  EXPECT_EQ(LC::all().size(), 240u);

  // Clearing must bring back the original entry, server included; the merge may not alter the
  // built-in list itself.
  LC::setPluginLanguages({});
  EXPECT_EQ(idOf(LC::languageForPath("x.pyx")), "(none)");
  EXPECT_FALSE(LC::isCertainlyText("x.pyx"));
  EXPECT_EQ(LC::language("python")->server, "python");
}

// A plugin language with a new id goes behind the built-in ones, yet its claims come before
// theirs: "h" leaves c and "py" as a name leaves python for as long as the plugin is set.
TEST_F(LanguageCatalogTest, PluginLanguagesAreAppendedAndTheirClaimsWin) {
  LanguageDefinition lang;
  lang.id = "klingon";
  lang.name = "Klingon";
  lang.extensions = {"tlh", "h"};
  // The literal is split because "c" is a hex digit: written in one piece, the escape would run on
  // into the word.
  lang.fileNames = {"qapla", "\xC3\xA9" "cole"};
  lang.interpreters = {"kling"};
  lang.aliases = {"tlhingan", "py"};
  LanguageDefinition again;
  again.id = "klingon";
  again.extensions = {"tlh2"};
  again.colonOpensBlock = true;
  // Both entries have the same id, so they make one language and the total grows by one, from 240
  // to 241.
  LC::setPluginLanguages({lang, again});

  auto list = LC::all();
  ASSERT_EQ(list.size(), 241u);
  EXPECT_EQ(list[239].id, "apple-project");
  EXPECT_EQ(list[240].id, "klingon");
  EXPECT_TRUE(list[240].extensions.contains("tlh2"));  // a later entry with the same id merges into it
  EXPECT_TRUE(list[240].colonOpensBlock);
  EXPECT_EQ(idOf(LC::languageForPath("x.h")), "klingon");
  EXPECT_EQ(idOf(LC::languageForPath("x.TLH2")), "klingon");
  EXPECT_EQ(idOf(LC::languageForPath("/a/QAPLA")), "klingon");
  EXPECT_EQ(idOf(LC::languageForPath("/a/\xC3\x89" "COLE")), "klingon");  // lower-cased beyond ASCII
  EXPECT_EQ(idOf(LC::languageForPath("run", "#!/usr/bin/env kling")), "klingon");
  EXPECT_EQ(idOf(LC::languageNamed("tlhIngan")), "klingon");
  EXPECT_EQ(idOf(LC::languageNamed("py")), "klingon");
  // Only the alias "py" was claimed, so the full name still leads to python.
  EXPECT_EQ(idOf(LC::languageNamed("python")), "python");
  EXPECT_TRUE(LC::isCertainlyText("x.h"));
  EXPECT_TRUE(LC::isCertainlyText("qapla"));

  // The extension, id and alias taken over above must all go back to what they were.
  LC::setPluginLanguages({});
  EXPECT_EQ(LC::all().size(), 240u);
  EXPECT_EQ(idOf(LC::languageForPath("x.h")), "c");
  EXPECT_EQ(idOf(LC::language("klingon")), "(none)");
  EXPECT_EQ(idOf(LC::languageNamed("py")), "python");
}

// The count a plugin scan's check version is made from, without a snapshot:
// the table and the curated rows as merged, and later whatever the snapshot holds.
TEST_F(LanguageCatalogTest, CountIsTheBuiltInListsAndThenTheSnapshots) {
  EXPECT_EQ(LC::builtInCount(), LC::builtIn().size());
  // Holds while no plugin language is set, which the fixture sees to after each test.
  EXPECT_EQ(LC::count(), LC::builtIn().size());
  LanguageDefinition lang;
  lang.id = "klingon";
  LanguageDefinition known;
  known.id = "python";
  LC::setPluginLanguages({lang, known});
  // One more and not two: klingon is new, while python merges into the entry that is there.
  EXPECT_EQ(LC::count(), LC::builtIn().size() + 1);
  EXPECT_EQ(LC::count(), LC::snapshot()->all.size());
}

// A reader may hold a snapshot for as long as it likes. Setting plugins puts a new one in place
// and leaves the held one as it was, so its list and its lookup tables go on matching each other.
TEST_F(LanguageCatalogTest, AHeldSnapshotStaysConsistent) {
  auto before = LC::snapshot();
  LanguageDefinition lang;
  lang.id = "klingon";
  lang.name = "Klingon";
  lang.extensions = {"tlh"};
  LC::setPluginLanguages({lang});
  EXPECT_EQ(before->all.size(), 240u);
  EXPECT_FALSE(before->lookup.byExtension.contains("tlh"));
  EXPECT_TRUE(LC::snapshot()->lookup.byExtension.contains("tlh"));
}

// Lookups may run while another thread swaps the plugins. A reader may see the state before or
// after a swap, but python must be found at each moment and tlh must give one of two answers.
TEST_F(LanguageCatalogTest, ReadersRunWhilePluginsChange) {
  LanguageDefinition lang;
  lang.id = "klingon";
  lang.name = "Klingon";
  lang.extensions = {"tlh"};
  std::atomic<bool> stop{false};
  // Atomic because four threads may raise it; the main thread checks it once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (idOf(LC::languageForPath("a.py")) != "python") ++wrong;
        auto tlh = idOf(LC::languageForPath("a.tlh"));
        if (tlh != "klingon" && tlh != "(none)") ++wrong;
      }
    });
  // Even rounds set the language and odd ones clear it, so readers meet both states. Round 49, the
  // last, clears it.
  for (int i = 0; i < 50; ++i) LC::setPluginLanguages(i % 2 ? std::vector<LanguageDefinition>{} : std::vector{lang});
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

// Real scripts and settings files of this machine; a file that is missing
// here is passed over.
TEST_F(LanguageCatalogTest, FilesOfThisMachine) {
  // The comments show the first line where it matters. For the paths in /etc that are found, such
  // as /etc/profile, the name or the extension already decides.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/ldd", "shellscript"},          // #!/bin/bash
      {"/usr/bin/zgrep", "shellscript"},        // #!/bin/sh
      {"/usr/bin/c_rehash", "perl"},            // #!/usr/bin/perl
      {"/usr/bin/debconf", "perl"},             // #!/usr/bin/perl -w
      {"/usr/bin/corepack", "javascript"},      // #!/usr/bin/env node
      {"/usr/bin/lsb_release", "shellscript"},  // #!/bin/sh
      {"/usr/bin/pydoc3", "(none)"},            // #!/usr/bin/python3.11
      {"/usr/bin/ls", "(none)"},                // a program, no "#!"
      {"/etc/profile", "shellscript"},
      {"/etc/skel/.bashrc", "shellscript"},
      {"/etc/skel/.profile", "shellscript"},
      {"/etc/ssh/ssh_config", "ssh-config"},
      {"/etc/ssh/sshd_config", "ssh-config"},
      {"/etc/hosts", "ini"},
      {"/etc/nsswitch.conf", "conf"},
      {"/etc/ld.so.conf", "conf"},
      {"/etc/vim/vimrc", "viml"},
      {"/etc/python3.11/sitecustomize.py", "python"},
      {"/etc/passwd", "(none)"},
  };
  int seen = 0;
  for (const auto& c : cases) {
    std::ifstream in(c.path, std::ios::binary);
    if (!in) continue;
    ++seen;
    std::string first;
    // Takes the bytes up to the first line break, also from a program such as ls, which must then
    // give no language.
    std::getline(in, first);
    EXPECT_EQ(idOf(LC::languageForPath(c.path, first)), c.want) << c.path;
  }
  // Without this the test would pass on a machine that has none of the files, having compared
  // nothing.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace language_catalog_test
}  // namespace vesk
