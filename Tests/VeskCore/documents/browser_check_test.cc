// The page tests' listener as a browser meets it: connections opened ahead
// of their requests, a request that comes late on one of them, a TLS hello
// to the plain beacon. The browser tests trust what it answers and records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_check.h"

namespace vesk {
namespace browser_check_test {
namespace {

int connectTo(const test::Listener& listener) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
  timeval limit{30, 0};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the listener sends until it closes; empty when it never did.
std::string answerOf(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  return n == 0 ? all : std::string();
}

TEST(BrowserListener, ARequestThatComesLateOnAnEarlyConnectionIsHeard) {
  // A browser opens a connection and sends on it only after requests on
  // later ones were taken: the release comes that way, and the held image
  // must then be answered.
  test::Listener server{std::string("<p>page</p>")};
  int early = connectTo(server);
  int image = connectTo(server);
  sendAll(image, "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server.heldWithin(1, std::chrono::seconds(30))) << "the image was never held";
  sendAll(early, "GET /release HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answerOf(early).find("<p>page</p>"), std::string::npos) << "the release was answered as the page";
  const std::string held = answerOf(image);
  EXPECT_NE(held.find("200 OK"), std::string::npos) << "the held image was never released";
  EXPECT_EQ(held.find("<p>page</p>"), std::string::npos);
  ::close(early);
  ::close(image);
}

TEST(BrowserListener, TheBeaconRecordsEveryConnectionOnceItIsDone) {
  test::Listener beacon;
  int silent = connectTo(beacon);
  int tls = connectTo(beacon);
  sendAll(tls, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  EXPECT_EQ(answerOf(tls).find("HTTP/1.1 200"), 0U) << "a TLS hello must be turned away at once";
  int image = connectTo(beacon);
  sendAll(image, "GET /image HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(answerOf(image).empty());
  ::close(silent);
  const std::vector<std::string> hits = beacon.settledHits();
  EXPECT_EQ(hits, (std::vector<std::string>{"(a connection that spoke no HTTP)", "GET /image HTTP/1.1",
                                            "(a connection that sent no request)"}));
  ::close(tls);
  ::close(image);
}

}  // namespace
}  // namespace browser_check_test
}  // namespace vesk
