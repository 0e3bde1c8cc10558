// PluginNetwork: the addresses a plugin panel may reach (its manifest's
// allow.network entries) as Content-Security-Policy sources, and the whole
// policy the app attaches to a panel's page. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct PluginNetworkSource {
  std::string text;          // "https://api.example.com:8443", "wss://*.example.com"
  bool unencrypted = false;  // plain http or ws: readable and changeable on the way
  bool operator==(const PluginNetworkSource&) const = default;
};

namespace PluginNetwork {

// The source an entry allows, or nothing when the entry is refused. Accepted:
// an https, http, wss or ws address with a host of ASCII letters, digits, "-"
// and ".", optionally a port, and a path of "" or "/" only; no user, password,
// query or fragment. A host may start with "*." to take in every name below
// the rest, unless the rest is a public suffix ("*.com", "*.co.uk", "*.github.io").
std::optional<PluginNetworkSource> source(std::string_view entry);

// The panel's Content-Security-Policy: its own files from its own origin
// ('self'), inline styles, data and blob images and the allowed sources for
// images, media and connections; nothing else. Refused entries are left out.
std::string contentPolicy(const std::vector<std::string>& allowing);

}  // namespace PluginNetwork
}  // namespace vesk
