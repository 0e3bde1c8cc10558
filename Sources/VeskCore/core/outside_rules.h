// Which files open in the system's default app and which sites open in the
// outside browser: the syntax of the person's rules, their tidy forms and the
// matching. Case-insensitive; stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

namespace AppRules {

// ".md", ".tar.gz": a leading "*" and "." dropped, lower case; nothing when
// empty or holding "/", "*" or a space.
std::optional<std::string> tidy(std::string_view rule);

// The first rule (as stored) whose tidy form ends the file's name.
std::optional<std::string> matching(std::string_view path, const std::vector<std::string>& rules);

// "." and the lower-cased extension of the file's name, or nothing.
std::optional<std::string> kind(std::string_view path);

}  // namespace AppRules

namespace BrowserRules {

// A rule's host and its path (no leading "/"; empty when none), or nothing.
std::optional<std::pair<std::string, std::string>> parts(std::string_view rule);

// "host" or "host/path", lower case, or nothing.
std::optional<std::string> tidy(std::string_view rule);

// The first rule (as stored) that an http or https address falls under.
std::optional<std::string> matching(std::string_view url, const std::vector<std::string>& rules);

// The host of an http or https address as a rule writes it (lower case, no "www."), or nothing.
std::optional<std::string> site(std::string_view url);

}  // namespace BrowserRules

}  // namespace vesk
