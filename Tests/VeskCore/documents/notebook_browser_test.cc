// Hostile notebook outputs in a real browser: whatever an output holds, the
// page runs none of its script and reaches no other server.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/notebook_renderer.h"
#include "browser_check.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using test::Listener;
using test::loadInBrowser;
using test::withBeacon;

// Script that would mark the page if it ran, and everything that reaches
// out. BEACON stands for the beacon's address.
const char* kHostileHTML = R"html(<b>hostile output</b>
<script>document.body.setAttribute("data-ran", "script"); fetch("BEACON/script")</script>
<img src="missing.png" onerror="document.body.setAttribute('data-ran', 'onerror'); fetch('BEACON/onerror')">
<svg onload="document.body.setAttribute('data-ran', 'svg'); fetch('BEACON/svg-onload')"></svg>
<details open ontoggle="document.body.setAttribute('data-ran', 'toggle'); fetch('BEACON/ontoggle')"><summary>s</summary></details>
<a href="javascript:fetch('BEACON/javascript')" id="link">link</a>
<iframe srcdoc="<script>parent.document.body.setAttribute('data-ran','frame')</script>"></iframe>
<object data="BEACON/object"></object><embed src="BEACON/embed">
<img src="BEACON/raw-image"><video src="BEACON/video" autoplay></video>
<link rel="stylesheet" href="BEACON/stylesheet"><link rel="prefetch" href="BEACON/prefetch">
<link rel="preconnect" href="BEACON"><link rel="icon" href="BEACON/icon">
<style>@import url("BEACON/import"); b { background: url("BEACON/background"); }</style>
<form action="BEACON/form"><button autofocus>send</button></form>
<base href="BEACON/base/">
<meta http-equiv="refresh" content="0; url=BEACON/meta-refresh">
</template><script>document.body.setAttribute("data-ran", "escaped")</script><template>
<scr<script>x</script>ipt>document.body.setAttribute("data-ran", "joined")</script>)html";

Notebook hostileNotebook(const std::string& beacon) {
  std::string html = withBeacon(kHostileHTML, beacon);
  Notebook::Cell cell;
  cell.kind = Notebook::CellKind::code;
  cell.source = "<script>document.body.setAttribute('data-ran', 'source')</script>";
  cell.outputs = {
      Notebook::Display{{{"text/html", html}}, std::nullopt, std::nullopt},
      Notebook::Display{{{"text/html", html}, {"image/png", "iVBORw0KGgo="}}, std::nullopt, std::nullopt},
      Notebook::Display{{{"text/markdown", html}}, std::nullopt, std::nullopt},
      Notebook::Display{{{"image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"fetch('" + beacon +
                                               "/svg-image')\"><script>fetch('" + beacon + "/svg-script')</script></svg>"}},
                        std::nullopt, std::nullopt},
      Notebook::Stream{"stdout", html},
      Notebook::Error{"E", html, {}},
  };
  Notebook::Cell last;
  last.kind = Notebook::CellKind::markdown;
  last.source = "HOSTILE-NOTEBOOK-END";
  return Notebook{{cell, last}, std::nullopt};
}

TEST(NotebookInBrowser, HostileOutputsStayInert) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_FAIL() << "chromium is not installed (scripts/bootstrap)";
  test::TempDir folder;
  Listener server{std::string()};
  Listener beacon;
  ASSERT_NE(beacon.port(), 0);
  Notebook notebook = hostileNotebook(beacon.origin());

  // The same outputs without the page's policy run and call home, so the check
  // means something (without the refresh, which would leave before they ran).
  std::string unprotected = withBeacon(kHostileHTML, beacon.origin());
  std::size_t refresh = unprotected.find("<meta http-equiv=\"refresh\"");
  unprotected.erase(refresh, unprotected.find('\n', refresh) - refresh);
  server.setPage("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + unprotected + "</body></html>");
  auto control = loadInBrowser(server.origin() + "/page.html", folder);
  ASSERT_EQ(control.exitCode, 0) << control.err;
  EXPECT_FALSE(beacon.hits().empty()) << "the unprotected page reached nothing; the check would prove nothing";
  EXPECT_NE(control.out.find("data-ran="), std::string::npos) << "the unprotected page ran nothing";

  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "read-only");
    beacon.clear();
    NotebookRenderer::PageOptions options;
    options.baseHref = server.origin() + "/notebooks/";
    options.title = "Hostile";
    options.interactive = interactive;
    server.setPage(NotebookRenderer::render(notebook, options).html);
    auto loaded = loadInBrowser(server.origin() + "/page.html", folder);
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("HOSTILE-NOTEBOOK-END"), std::string::npos) << loaded.out.substr(0, 2000);
    EXPECT_EQ(loaded.out.find("data-ran="), std::string::npos) << "a script ran: " << loaded.out.substr(0, 3000);
    std::string named;
    for (const std::string& line : beacon.hits()) named += "\n  " + line;
    EXPECT_TRUE(named.empty()) << "reached from the page:" << named;
  }
}

// Outputs and Markdown cells that would leave something open, each followed
// by a cell that must stay on the page, out of the output's shadow root.
TEST(NotebookInBrowser, NoOutputHidesTheCellsAfterIt) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_FAIL() << "chromium is not installed (scripts/bootstrap)";
  const std::vector<std::string> open{"<b>x</b><textarea>", "<!-- ", "<style>b { color: red }", "<xmp>", "<plaintext>",
                                      "<title>", "<noscript>", "<script>", "<div title=\"", "<b",
                                      "<svg><![CDATA[ > <!-- ]]></svg><style>x-->", "<svg><style></svg><textarea></style>",
                                      "<font color=\"white\">", "<s>"};
  Notebook notebook;
  auto cell = [](Notebook::CellKind kind, std::string source) {
    Notebook::Cell made;
    made.kind = kind;
    made.source = std::move(source);
    return made;
  };
  std::vector<std::size_t> markers;
  for (const std::string& html : open) {
    Notebook::Cell output = cell(Notebook::CellKind::code, "show()");
    output.outputs = {Notebook::Display{{{"text/html", html}}, std::nullopt, std::nullopt}};
    notebook.cells.push_back(output);
    markers.push_back(notebook.cells.size());
    notebook.cells.push_back(cell(Notebook::CellKind::code, "marker()"));
    notebook.cells.push_back(cell(Notebook::CellKind::markdown, "*a* " + html));
    markers.push_back(notebook.cells.size());
    notebook.cells.push_back(cell(Notebook::CellKind::code, "marker()"));
  }
  test::TempDir folder;
  Listener server{NotebookRenderer::render(notebook, NotebookRenderer::PageOptions{}).html};
  auto loaded = loadInBrowser(server.origin() + "/page.html", folder);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  for (std::size_t k : markers) {
    std::string section = "<section class=\"nb-cell\" data-kind=\"code\" data-line=\"" + std::to_string(k) +
                          "\" data-line-end=\"" + std::to_string(k) + "\">";
    std::size_t at = loaded.out.find(section);
    EXPECT_NE(at, std::string::npos) << "cell " << k << " is gone after " << open[(k - 1) / 4] << "\n"
                                     << loaded.out.substr(0, 3000);
    // Right after the cell before it and its source as written: in no element carried over from before it.
    EXPECT_NE(loaded.out.find("</section>\n" + section), std::string::npos)
        << "cell " << k << " is wrapped after " << open[(k - 1) / 4];
    EXPECT_EQ(loaded.out.find("<code>marker()</code>", at), loaded.out.find("<code>", at))
        << "cell " << k << " is restyled after " << open[(k - 1) / 4];
  }
}

}  // namespace
}  // namespace vesk
