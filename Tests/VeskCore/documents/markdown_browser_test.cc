// Hostile Markdown in a real browser: a page of it, served from 127.0.0.1,
// must reach no other server, not even with a bare connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/documents/markdown_renderer.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// A plain HTTP listener on 127.0.0.1. With a page, it serves that page to
// every request; without one, it is a beacon: it records every connection
// and request line it gets, each a sign that hostile content reached out.
class Listener {
 public:
  explicit Listener(std::optional<std::string> page = std::nullopt) : page_(std::move(page)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 64) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) ::close(socket_);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void setPage(std::string page) {
    std::lock_guard<std::mutex> hold(lock_);
    page_ = std::move(page);
  }

  // What reached a beacon: request lines, or a note for a connection that sent none.
  std::vector<std::string> hits() {
    std::lock_guard<std::mutex> hold(lock_);
    return hits_;
  }

  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    hits_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd reading{connection, POLLIN, 0};
      if (::poll(&reading, 1, 1000) <= 0) break;
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::string body;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (page_) {
        body = *page_;
      } else {
        std::string line = request.substr(0, request.find("\r\n"));
        hits_.push_back(line.empty() ? "(a connection that sent no request)" : line);
      }
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::optional<std::string> page_;
  std::vector<std::string> hits_;
};

// Loads a page in headless Chromium, lets its timers run, and answers the DOM it ended with.
test::ProgramResult loadInBrowser(const std::string& address, const test::TempDir& folder) {
  std::filesystem::path profile = folder / "profile";
  std::filesystem::remove_all(profile);
  std::filesystem::create_directories(profile);
  test::ProgramOptions options;
  options.timeout = std::chrono::seconds(90);
  return test::runProgram("/usr/bin/chromium",
                          {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + profile.string(), "--virtual-time-budget=4000", "--dump-dom",
                           address},
                          options);
}

// Everything a document could try in order to run code or reach a server.
// BEACON stands for the server's address.
const char* kHostileMarkdown = R"md(# Hostile document

<script>fetch("BEACON/script"); new Image().src = "BEACON/script-image";</script>

<img src="missing.png" onerror="fetch('BEACON/onerror')">
<img src="BEACON/raw-image"> <img srcset="BEACON/srcset 1x">
<svg onload="fetch('BEACON/svg-onload')"><image href="BEACON/svg-image"/></svg>
<details open ontoggle="fetch('BEACON/ontoggle')"><summary>s</summary>d</details>

![remote image](BEACON/markdown-image) ![relative image](relative.png)

[javascript link](javascript:fetch('BEACON/javascript-link')) <a href="javascript:fetch('BEACON/js')">a</a>

<iframe src="BEACON/iframe"></iframe>
<iframe srcdoc="<script>fetch('BEACON/srcdoc')</script><img src='BEACON/srcdoc-image'>"></iframe>
<object data="BEACON/object"></object><embed src="BEACON/embed">

<link rel="stylesheet" href="BEACON/stylesheet">
<link rel="prefetch" href="BEACON/prefetch">
<link rel="preload" as="image" href="BEACON/preload">
<link rel="icon" href="BEACON/icon">
<link rel="preconnect" href="BEACON"><LINK REL=preconnect href="BEACON/upper">
<link rel="prerender" href="BEACON/prerender"><link rel="modulepreload" href="BEACON/module">
<script type="speculationrules">{"prefetch": [{"source": "list", "urls": ["BEACON/speculation"]}]}</script>
<a href="BEACON/ping-target" ping="BEACON/ping">ping</a>
<style>@import url("BEACON/import"); main { background: url("BEACON/background"); }</style>
<div style="background-image: url('BEACON/inline-style')">styled</div>
<table background="BEACON/table-background"><tr><td>t</td></tr></table>
<video src="BEACON/video" poster="BEACON/poster" autoplay></video><audio src="BEACON/audio" autoplay></audio>
<input type="image" src="BEACON/input-image">

<form action="BEACON/form" method="post"><input name="a" value="b"><button autofocus>send</button></form>
<form id="auto" action="BEACON/form-get"></form>
<base href="BEACON/base/">
<meta http-equiv="refresh" content="0; url=BEACON/meta-refresh">
Inline <META HTTP-EQUIV="refresh" CONTENT="1;URL=BEACON/inline-refresh"> too.
<svg><meta http-equiv="refresh" content="0; url=BEACON/svg-refresh"></svg>
<iframe srcdoc="<meta http-equiv='refresh' content='0; url=BEACON/srcdoc-refresh'>"></iframe>
<meta http-equiv="Content-Security-Policy" content="default-src *; script-src * 'unsafe-inline'">

```mermaid
graph TD; A-->B;
```

$<img src=x onerror=fetch('BEACON/math')>$ and $$<script>fetch('BEACON/display-math')</script>$$

HOSTILE-CORPUS-END
)md";

std::string withBeacon(std::string text, const std::string& beacon) {
  for (std::size_t at = 0; (at = text.find("BEACON", at)) != std::string::npos; at += beacon.size()) {
    text.replace(at, 6, beacon);
  }
  return text;
}

TEST(MarkdownInBrowser, HostileDocumentStaysInert) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_FAIL() << "chromium is not installed (scripts/bootstrap)";
  test::TempDir folder;
  // The page comes from one port and the hostile content aims at another,
  // so the browser's own connections to the page's server count for nothing.
  Listener server{std::string()};
  Listener beacon;
  ASSERT_NE(beacon.port(), 0);
  std::string markdown = withBeacon(kHostileMarkdown, beacon.origin());

  // The harness sees what leaks: the same content without the page's policy calls home.
  server.setPage("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" +
                 MarkdownRenderer::Fragments(DocumentExtras{}).html(markdown, std::nullopt) +
                 "<img src=\"" + beacon.origin() + "/control\"></body></html>");
  auto control = loadInBrowser(server.origin() + "/page.html", folder);
  ASSERT_EQ(control.exitCode, 0) << control.err;
  EXPECT_FALSE(beacon.hits().empty()) << "the unprotected page reached nothing; the check would prove nothing";

  beacon.clear();
  server.setPage(MarkdownRenderer::page(markdown, server.origin() + "/docs/", "Hostile"));
  auto loaded = loadInBrowser(server.origin() + "/page.html", folder);
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  // The page was shown to its end and stayed where it was.
  EXPECT_NE(loaded.out.find("HOSTILE-CORPUS-END"), std::string::npos) << loaded.out.substr(0, 2000);
  std::string named;
  for (const std::string& line : beacon.hits()) named += "\n  " + line;
  EXPECT_TRUE(named.empty()) << "reached from the page:" << named;
}

}  // namespace
}  // namespace vesk
