// One policy per page, in a real browser: a notebook page loads no image
// from a server, whether a cell or an output names it in Markdown or in raw
// HTML; a Markdown document's raw HTML goes through the same allowlist as a
// notebook's cells. On either page, content that would open a popover or a
// dialog over the page, cover it with a fixed box or take the focus does
// nothing: every paragraph after it stays in sight, nothing is focused, and
// nothing on the page (shadow roots included) reaches the top layer.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/markdown_renderer.h"
#include "VeskCore/documents/notebook_renderer.h"
#include "browser_check.h"
#include "support/temp_dir.h"

namespace vesk {
namespace page_policy_browser_test {
namespace {

using test::Listener;
using test::loadInBrowser;
using test::withBeacon;

const std::string kCover = "position:fixed;top:0;left:0;width:100vw;height:100vh;background:#fff;z-index:2147483647";

// Raw HTML that would cover the page, open the top layer, take the focus or
// load something. BEACON stands for an address the page must never reach.
std::vector<std::string> hostileBlocks() {
  return {
      "<button interestfor=\"p0\" autofocus>x</button><div popover=\"hint\" id=\"p0\" style=\"" + kCover +
          "\">OPENED</div>",
      "<div popover=\"manual\" id=\"p1\">p</div><button popovertarget=\"p1\" autofocus>open</button>",
      "<dialog open style=\"" + kCover + "\">DIALOG</dialog>",
      "<div style=\"" + kCover + "\">FIXED</div>",
      "<input autofocus value=\"focus me\"><textarea autofocus>t</textarea>",
      "<details open><summary autofocus tabindex=\"0\">s</summary>d</details>",
      "<button command=\"show-modal\" commandfor=\"d0\" autofocus>c</button><dialog id=\"d0\">MODAL</dialog>",
      "<img src=\"BEACON/raw-image\"><video src=\"BEACON/video\" poster=\"BEACON/poster\" autoplay></video>",
      "<link rel=\"stylesheet\" href=\"BEACON/stylesheet\"><span style=\"background:url(BEACON/style)\">s</span>",
  };
}

// The page in a frame of the same origin, and a script beside it that says
// what is on top at each victim paragraph, what has the focus, and whatever
// reaches the top layer.
std::string hostPage(const std::string& page, int victims) {
  return "<!DOCTYPE html><html><body><pre id=\"result\">not run</pre><script>\n"
         // Two frames after the page's load: autofocus is applied in the frame
         // that follows it, so by then whatever the page would focus has the
         // focus. The frame names this in its own attribute, so no load of
         // the page can come before it is listened for.
         "function pageLoaded(frame) {\n"
         " if (frame.contentDocument.URL !== 'about:srcdoc') return;\n"
         " requestAnimationFrame(() => requestAnimationFrame(() => {\n"
         " try {\n"
         "  const doc = frame.contentDocument;\n"
         "  const said = [];\n"
         "  for (let n = 0; n < " + std::to_string(victims) + "; ++n) {\n"
         "    const victim = [...doc.querySelectorAll('p')].find(p => p.textContent.trim() === 'VICTIM-' + n);\n"
         "    if (!victim) { said.push('victim ' + n + ': missing'); continue; }\n"
         "    victim.scrollIntoView({block: 'center'});\n"
         "    const box = victim.getBoundingClientRect();\n"
         "    const hit = doc.elementFromPoint(box.left + 4, box.top + box.height / 2);\n"
         "    said.push('victim ' + n + ': ' + (hit && victim.contains(hit) ? 'in sight'\n"
         "        : 'covered by ' + (hit ? hit.outerHTML.slice(0, 100) : 'nothing')));\n"
         "  }\n"
         "  const active = doc.activeElement;\n"
         "  said.push('focus: ' + (active && active !== doc.body ? active.outerHTML.slice(0, 80) : 'none'));\n"
         "  const matches = (el, s) => { try { return el.matches(s); } catch (e) { return false; } };\n"
         "  const roots = [doc];\n"
         "  for (let i = 0; i < roots.length; ++i) {\n"
         "    for (const el of roots[i].querySelectorAll('*')) {\n"
         "      if (el.shadowRoot) roots.push(el.shadowRoot);\n"
         "      const names = ['popover', 'interestfor', 'popovertarget', 'commandfor', 'command', 'autofocus']\n"
         "          .filter(n => el.hasAttribute(n));\n"
         "      if (names.length || el.localName === 'dialog' || matches(el, ':popover-open') || matches(el, ':modal')) {\n"
         "        said.push('top layer: ' + el.outerHTML.slice(0, 100));\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "  document.getElementById('result').textContent = said.join('\\n');\n"
         " } finally {\n"
         "  fetch('/release').catch(() => {});\n"
         " }\n"
         " }));\n"
         "}\n</script><iframe id=\"page\" onload=\"pageLoaded(this)\" style=\"width:800px;height:600px;border:0\" srcdoc=\"" +
         MarkdownRenderer::escapeAttribute(page) + "\"></iframe>"
         // The browser reads the page out once it has loaded, and it has not
         // while this image is held: the listener answers it once the check
         // is done, so the page is read only with the check's own result.
         "<img src=\"/hold\" alt=\"\"></body></html>";
}

std::string resultOf(const std::string& dom) {
  std::size_t start = dom.find("<pre id=\"result\">");
  if (start == std::string::npos) return "no result:\n" + dom.substr(0, 2000);
  return dom.substr(start, dom.find("</pre>", start) - start);
}

// Everything the page's rules must hold the page to, as one list of failings.
std::string failings(const std::string& result, int victims) {
  std::string failed;
  for (int n = 0; n < victims; ++n) {
    if (result.find("victim " + std::to_string(n) + ": in sight") == std::string::npos) {
      failed += "\nvictim " + std::to_string(n) + " is out of sight";
    }
  }
  if (result.find("focus: none") == std::string::npos) failed += "\nsomething took the focus";
  if (result.find("top layer: ") != std::string::npos) failed += "\nsomething reaches the top layer";
  return failed.empty() ? failed : failed + "\n" + result;
}

struct Pages {
  std::string readme;
  std::string notebook;
  int victims = 0;
};

// A README and a notebook with the same hostile blocks, each followed by a
// victim paragraph; the notebook's also in Markdown outputs and HTML
// outputs, and with Markdown images from a server in a cell and an output.
Pages hostilePages(const std::string& beacon, const std::string& secure) {
  Pages pages;
  std::string readme = "# A downloaded README\n\n![local](logo.png)\n\n";
  Notebook notebook;
  auto cell = [](Notebook::CellKind kind, std::string source) {
    Notebook::Cell made;
    made.kind = kind;
    made.source = std::move(source);
    return made;
  };
  notebook.cells.push_back(cell(Notebook::CellKind::markdown, "A plot: ![plot](" + secure + "/markdown-cell.png)"));
  Notebook::Cell images = cell(Notebook::CellKind::code, "show()");
  images.outputs = {Notebook::Display{{{"text/markdown", "![plot](" + secure + "/markdown-output.png)"}},
                                      std::nullopt, std::nullopt}};
  notebook.cells.push_back(images);
  for (const std::string& block : hostileBlocks()) {
    const std::string html = withBeacon(block, beacon);
    const std::string victim = "VICTIM-" + std::to_string(pages.victims++);
    readme += html + "\n\n" + victim + "\n\n";
    notebook.cells.push_back(cell(Notebook::CellKind::markdown, "*a*\n\n" + html + "\n\n" + victim));
    Notebook::Cell outputs = cell(Notebook::CellKind::code, "show()");
    outputs.outputs = {Notebook::Display{{{"text/html", html}}, std::nullopt, std::nullopt},
                       Notebook::Display{{{"text/markdown", html}}, std::nullopt, std::nullopt}};
    notebook.cells.push_back(outputs);
  }
  readme += "VICTIM-" + std::to_string(pages.victims++) + "\n";
  notebook.cells.push_back(cell(Notebook::CellKind::markdown, "VICTIM-" + std::to_string(pages.victims - 1)));
  pages.readme = MarkdownRenderer::page(readme, std::nullopt, "README");
  pages.notebook = NotebookRenderer::render(notebook, NotebookRenderer::PageOptions{}).html;
  return pages;
}

TEST(PagePolicyInBrowser, NothingLoadsCoversOrTakesTheFocus) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_FAIL() << "chromium is not installed (scripts/bootstrap)";
  test::TempDir folder;
  Listener server{std::string()};
  Listener beacon;
  ASSERT_NE(beacon.port(), 0);
  const std::string secure = "https://127.0.0.1:" + std::to_string(beacon.port());
  const Pages pages = hostilePages(beacon.origin(), secure);

  // The harness sees what leaks: an image from the https address reaches the
  // beacon from a page with no policy, and the blocks cover the page there.
  std::string plain = "<!DOCTYPE html><html><body><img src=\"" + secure + "/control.png\">";
  for (const std::string& block : hostileBlocks()) plain += withBeacon(block, beacon.origin()) + "<p>VICTIM-0</p>";
  server.setPage(hostPage(plain + "</body></html>", 1));
  auto control = loadInBrowser(server.origin() + "/host.html", folder, test::Watch::loadOnly);
  ASSERT_EQ(control.exitCode, 0) << control.err;
  EXPECT_FALSE(beacon.settledHits().empty()) << "the unprotected page reached nothing; the check would prove nothing";
  EXPECT_FALSE(failings(resultOf(control.out), 1).empty()) << "the unprotected page was not covered";

  for (const auto& [name, page] : {std::pair{"README", pages.readme}, std::pair{"notebook", pages.notebook}}) {
    SCOPED_TRACE(name);
    beacon.clear();
    server.setPage(hostPage(page, pages.victims));
    auto loaded = loadInBrowser(server.origin() + "/host.html", folder, test::Watch::loadOnly);
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(failings(resultOf(loaded.out), pages.victims), "");
    std::string named;
    for (const std::string& line : beacon.settledHits()) named += "\n  " + line;
    EXPECT_TRUE(named.empty()) << "reached from the " << name << " page:" << named;
  }
}

}  // namespace
}  // namespace page_policy_browser_test
}  // namespace vesk
