/*
 * Builds a small script, runs it in the user's shell and reads marked lines back out of what the
 * shell printed. run, locations and path each make their script and hand it to output, which
 * starts the shell with its standard output going to a temporary file and passes the text on once
 * the shell has ended; a parser (found, locations or pathFrom) then picks out the marker lines.
 * The blocking forms wrap the callback forms through one helper. The script builders and the
 * parsers share the marker strings, and only plain names may go into a script, because they are
 * written there without quotes.
 */
#include "VeskCore/core/shell_lookup.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/developer_tools.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::ShellLookup {
namespace {

// The scripts print these markers and the parsers look for them at the start of a line, so
// anything else that startup files print is passed over.
constexpr std::string_view kFound = "vesk-found:";
constexpr std::string_view kPath = "vesk-path:";
constexpr double kKillAfter = 2.0;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Runs one script through the shell; its standard output as text, or nothing.
void output(const std::string& scriptText, const std::string& shell, const Environment& environment, double timeout,
            std::function<void(std::optional<std::string>)> done) {
  auto file = PrivateTempFile::create("vesk-lookup-");
  if (!file) return done(std::nullopt);
  ProcessCommand command{shell, {"-l", "-i", "-c", scriptText}, environment,
                         VeskPaths::homeDirectory().string(), true};
  // A file takes the output instead of a pipe, so nobody has to drain it while the shell runs and
  // a full pipe cannot stall the shell.
  auto child = ChildProcess::spawn(
      command, ChildStreams{ChildStream::null(), ChildStream::descriptor(file->fd()), ChildStream::null()});
  if (!child) return done(std::nullopt);

  // Both events run on the event thread; the first one answers.
  struct Lookup {
    PrivateTempFile file;
    std::function<void(std::optional<std::string>)> done;
    // Empties done before calling it, so a second event finds nothing to call and the callback
    // runs once.
    void answer(std::optional<std::string> text) {
      if (!done) return;
      auto finish = std::move(done);
      done = nullptr;
      file.remove();
      finish(std::move(text));
    }
  };
  // Both handlers hold the same Lookup, so the file and the callback live until the later of them
  // is gone.
  auto lookup = std::make_shared<Lookup>(Lookup{std::move(*file), std::move(done)});
  child->whenEnded([lookup](ProcessExit exit) {
    // The exit status is not looked at: the script ends non-zero when its last name is unknown,
    // and that is still a full answer.
    if (!exit.ended) return lookup->answer(std::nullopt);
    // The text must be read before answer runs, because answer removes the file.
    std::string text = lookup->file.contents();
    lookup->answer(utf8::isValid(text) ? std::optional(std::move(text)) : std::nullopt);
  });
  child->limit(timeout, [lookup] { lookup->answer(std::nullopt); }, kKillAfter);
}

template <typename T>
std::optional<T> blocking(const std::function<void(std::function<void(std::optional<T>)>)>& start) {
  // The completion arrives on the process event thread, so waiting on that thread would block the
  // very thread that has to deliver it. The caller gets nothing instead.
  if (onProcessEventThread()) return std::nullopt;
  return waitForCompletion<std::optional<T>>(start);
}

}  // namespace

bool isPlainName(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  // U8_NEXT counts in int32_t. A size that does not survive the cast is refused; 4294967297 bytes,
  // for example, would otherwise pass as length 1.
  if (static_cast<std::size_t>(length) != name.size()) return false;
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    // Moves i past one whole character, which is why the loop has no step of its own; c is
    // negative for malformed UTF-8.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c == '.' || c == '_' || c == '+' || c == '-') continue;
    int8_t type = u_charType(c);
    bool letterOrNumber = u_isalpha(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                          type == U_OTHER_NUMBER;
    // Combining marks belong to the letter before them.
    bool mark = start > 0 && (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK ||
                              type == U_ENCLOSING_MARK);
    // An e followed by U+0301 passes, while a name that begins with U+0301 fails, since start is 0
    // there.
    if (!letterOrNumber && !mark) return false;
  }
  return true;
}

std::string script(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!isPlainName(name)) continue;
    if (!text.empty()) text += "; ";
    text += "command -v " + name + " >/dev/null 2>&1 && echo " + std::string(kFound) + name;
  }
  return text;
}

std::vector<std::string_view> lines(std::string_view output) { return TextRules::nonEmptyLines(output); }

std::set<std::string> found(std::string_view output) {
  std::set<std::string> names;
  for (auto line : lines(output)) {
    if (startsWith(line, kFound)) names.emplace(line.substr(kFound.size()));
  }
  return names;
}

std::map<std::string, std::string> locations(std::string_view output) {
  std::map<std::string, std::string> result;
  for (auto line : lines(output)) {
    if (!startsWith(line, kFound)) continue;
    auto rest = line.substr(kFound.size());
    auto equals = rest.find('=');
    // The first = ends the name, as a plain name cannot contain one; a further = stays in the
    // path. "vesk-found:git=/usr/bin/git" gives git and /usr/bin/git.
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string name(rest.substr(0, equals));
    std::string value(rest.substr(equals + 1));
    // For an alias or a builtin, command -v prints a definition or the bare name, not a path. Such
    // a value has no leading slash and is dropped.
    if (value.empty() || value[0] != '/') continue;
    if (DeveloperTools::isStandIn(value) && !DeveloperTools::areInstalled()) continue;
    result[name] = value;
  }
  return result;
}

std::optional<std::string> pathFrom(std::string_view output) {
  std::optional<std::string_view> last;
  for (auto line : lines(output)) {
    // The script's echo comes after the startup files have run, so the last marker line is taken
    // over one they may have printed.
    if (startsWith(line, kPath)) last = line;
  }
  if (!last) return std::nullopt;
  std::string rest(last->substr(kPath.size()));
  std::string joined;
  const std::string spaced = " " + std::string(kPath);
  std::size_t start = 0;
  // In fish, PATH is a list and the marker is repeated before each item. "vesk-path:/a
  // vesk-path:/b" leaves "/a vesk-path:/b"; the 11-character separator is found at 2, start
  // becomes 13, and the result is "/a:/b".
  for (auto at = rest.find(spaced); at != std::string::npos; at = rest.find(spaced, start)) {
    joined += rest.substr(start, at - start) + ":";
    start = at + spaced.size();
  }
  joined += rest.substr(start);
  if (joined.empty()) return std::nullopt;
  return joined;
}

void run(const std::vector<std::string>& names, const std::string& shell, const Environment& environment,
         double timeout, std::function<void(std::optional<std::set<std::string>>)> done) {
  output(script(names), shell, environment, timeout, [done = std::move(done)](std::optional<std::string> text) {
    // An empty set means that the shell ran and reported none of the names; nothing means that it
    // could not tell.
    done(text ? std::optional(found(*text)) : std::nullopt);
  });
}

void locations(const std::vector<std::string>& names, const std::string& shell, const Environment& environment,
               double timeout, std::function<void(std::optional<std::map<std::string, std::string>>)> done) {
  std::string text;
  for (const auto& name : names) {
    if (!isPlainName(name)) continue;
    if (!text.empty()) text += "; ";
    // sed puts the marker and the name before each line that command -v prints, and an unknown
    // name prints nothing. The name stands inside a sed replacement here, so it must not hold |,
    // &, a backslash or a quote; isPlainName lets none of them through.
    text += "command -v " + name + " 2>/dev/null | sed 's|^|" + std::string(kFound) + name + "=|'";
  }
  output(text, shell, environment, timeout, [done = std::move(done)](std::optional<std::string> answer) {
    done(answer ? std::optional(locations(*answer)) : std::nullopt);
  });
}

void path(const std::string& shell, const Environment& environment, double timeout,
          std::function<void(std::optional<std::string>)> done) {
  output("echo " + std::string(kPath) + "$PATH", shell, environment, timeout,
         [done = std::move(done)](std::optional<std::string> text) {
           done(text ? pathFrom(*text) : std::nullopt);
         });
}

std::optional<std::set<std::string>> runAndWait(const std::vector<std::string>& names, const std::string& shell,
                                                const Environment& environment, double timeout) {
  // Capturing by reference works because the arguments belong to the caller, who is held here
  // until the answer comes.
  return blocking<std::set<std::string>>(
      [&](std::function<void(std::optional<std::set<std::string>>)> done) {
        run(names, shell, environment, timeout, std::move(done));
      });
}

std::optional<std::map<std::string, std::string>> locationsAndWait(const std::vector<std::string>& names,
                                                                   const std::string& shell,
                                                                   const Environment& environment, double timeout) {
  return blocking<std::map<std::string, std::string>>(
      [&](std::function<void(std::optional<std::map<std::string, std::string>>)> done) {
        locations(names, shell, environment, timeout, std::move(done));
      });
}

std::optional<std::string> pathAndWait(const std::string& shell, const Environment& environment, double timeout) {
  return blocking<std::string>([&](std::function<void(std::optional<std::string>)> done) {
    path(shell, environment, timeout, std::move(done));
  });
}

}  // namespace vesk::ShellLookup
