#include "VeskCore/plugins/plugin_network.h"

#include <gtest/gtest.h>

namespace vesk {
namespace plugin_network_test {
namespace {

TEST(PluginNetwork, TurnsEntriesIntoSources) {
  struct Case {
    const char* name;
    const char* entry;
    std::optional<PluginNetworkSource> source;
  } cases[] = {
      {"https host", "https://api.example.com", PluginNetworkSource{"https://api.example.com", false}},
      {"scheme lowered, host kept", "HTTPS://API.Example.com", PluginNetworkSource{"https://API.Example.com", false}},
      {"root path", "https://example.com/", PluginNetworkSource{"https://example.com", false}},
      {"port kept", "https://example.com:8080", PluginNetworkSource{"https://example.com:8080", false}},
      {"port without leading zeros", "https://example.com:0443/", PluginNetworkSource{"https://example.com:443", false}},
      {"empty port", "https://example.com:", PluginNetworkSource{"https://example.com", false}},
      {"wss", "wss://live.example.com", PluginNetworkSource{"wss://live.example.com", false}},
      {"http is unencrypted", "http://localhost:3000", PluginNetworkSource{"http://localhost:3000", true}},
      {"ws is unencrypted", "ws://127.0.0.1:9000", PluginNetworkSource{"ws://127.0.0.1:9000", true}},
      {"wildcard", "https://*.example.com", PluginNetworkSource{"https://*.example.com", false}},
      {"wildcard below a country's domain", "https://*.example.co.uk", PluginNetworkSource{"https://*.example.co.uk", false}},
      {"longer path", "https://example.com/api", std::nullopt},
      {"bare query", "https://example.com?", std::nullopt},
      {"query", "https://example.com/?a=1", std::nullopt},
      {"fragment", "https://example.com#top", std::nullopt},
      {"user", "https://me@example.com", std::nullopt},
      {"user and password", "https://me:secret@example.com", std::nullopt},
      {"ftp", "ftp://example.com", std::nullopt},
      {"file", "file:///etc/passwd", std::nullopt},
      {"data", "data:text/plain,hi", std::nullopt},
      {"javascript", "javascript:alert(1)", std::nullopt},
      {"no scheme", "example.com", std::nullopt},
      {"no host", "https:example.com", std::nullopt},
      {"empty host", "https://", std::nullopt},
      {"empty host with port", "https://:443", std::nullopt},
      {"underscore", "https://my_host.example.com", std::nullopt},
      {"IPv6", "https://[::1]:8080", std::nullopt},
      {"non-ASCII host", "https://bücher.example", std::nullopt},
      {"percent in host", "https://ex%61mple.com", std::nullopt},
      {"space in host", "https://exa mple.com", std::nullopt},
      {"asterisk alone", "https://*", std::nullopt},
      {"asterisk inside a label", "https://a*.example.com", std::nullopt},
      {"two asterisks", "https://*.*.example.com", std::nullopt},
      {"wildcard over a top-level domain", "https://*.com", std::nullopt},
      {"wildcard over a top-level domain in capitals", "https://*.COM", std::nullopt},
      {"wildcard over a country's public suffix", "https://*.co.uk", std::nullopt},
      {"wildcard over a hosting suffix", "https://*.github.io", std::nullopt},
      {"wildcard over a name with a trailing dot", "https://*.com.", std::nullopt},
      {"wildcard over nothing", "https://*.", std::nullopt},
      {"port not a number", "https://example.com:https", std::nullopt},
      {"port past the range", "https://example.com:65536", std::nullopt},
      {"scheme with a space", " https://example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PluginNetwork::source(c.entry), c.source) << c.name;
  }
}

TEST(PluginNetwork, WritesTwelveDirectives) {
  EXPECT_EQ(PluginNetwork::contentPolicy({}),
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self' data:; media-src 'self' blob:; connect-src 'self'; frame-src 'none'; object-src 'none'; "
            "worker-src 'none'; base-uri 'none'; form-action 'none'");

  const std::string policy =
      PluginNetwork::contentPolicy({"ftp://refused.example", "https://api.example.com:8443/", "https://*.com"});
  EXPECT_EQ(policy,
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https://api.example.com:8443; font-src 'self' data:; "
            "media-src 'self' blob: https://api.example.com:8443; connect-src 'self' https://api.example.com:8443; "
            "frame-src 'none'; object-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'");

  // Duplicates are kept, in manifest order.
  const std::string twice = PluginNetwork::contentPolicy({"wss://b.example", "https://a.example", "wss://b.example"});
  EXPECT_NE(twice.find("connect-src 'self' wss://b.example https://a.example wss://b.example;"), std::string::npos);
}

}  // namespace
}  // namespace plugin_network_test
}  // namespace vesk
