// The invisible test copy of the app: started from the source by the
// development-app script, checked with the changes' scripts or pictured after
// the agent's commands, and always stopped once it started.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "VeskCore/copies/change_build.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/uuid.h"

namespace vesk::ChangeTools {
namespace {

namespace fs = std::filesystem;

// What the look script's picture step exits with when the picture failed.
constexpr int kPictureFailed = 70;

// Starting, running scripts and stopping all get these same values, so each step works on the copy
// under the same root.
std::map<std::string, std::string> testCopyEnvironment() {
  return {{"VESK_DEV_ROOT", YourVesk::testCopies().string()}, {compilerFlagsVariable, optimiseFlag}};
}

// Runs in the source folder, which is why the scripts below can take $PWD as the source before
// they change directory.
Tool::Result runInSource(const SourceRepo& repo, const std::string& script,
                         const std::map<std::string, std::string>& environment, bool echo) {
  Tool::Options options;
  options.directory = repo.folder().string();
  options.environment = environment;
  options.echo = echo;
  return Tool::shell(script, options);
}

// Joined with &&, so a root folder that can't be made gives a failed start, with mkdir's message
// in the output.
Tool::Result start(const SourceRepo& repo, const std::map<std::string, std::string>& environment, bool echo) {
  return runInSource(repo, "mkdir -p \"$VESK_DEV_ROOT\" && " + std::string(devAppScript) + " start " + testCopyName(),
                     environment, echo);
}

// The result is dropped: a stop that fails doesn't change what the look or the checks answer.
void stop(const SourceRepo& repo, const std::map<std::string, std::string>& environment) {
  (void)runInSource(repo, std::string(devAppScript) + " stop " + testCopyName(), environment, false);
}

// Seconds since 1970 and a part no other look shares, so that no earlier
// picture can pass for this one.
std::string pictureName() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // For example look-1700000000-1a2b3c4d.png: the seconds, then the first eight characters of a
  // new UUID.
  return "look-" + std::to_string(seconds) + "-" + newUUID().substr(0, 8) + ".png";
}

}  // namespace

// The same path always gives the same name, so start, env and stop agree without passing it along.
// Trailing slashes don't count, though a lone "/" stays: "/a" and "/a/" both hash to 5861557 and
// give "check-861557".
std::string testCopyName(std::string_view yourVeskPath) {
  while (yourVeskPath.size() > 1 && yourVeskPath.back() == '/') yourVeskPath.remove_suffix(1);
  std::uint64_t hash = 5381;  // unsigned arithmetic wraps exactly as the signed form is meant to
  // Read as unsigned char, so a byte of a non-ASCII path adds 128 to 255 and never a negative
  // number, whatever the platform's char is.
  for (unsigned char byte : yourVeskPath) hash = hash * 33 + byte;
  const auto value = static_cast<std::int64_t>(hash);
  // A hash with its top bit set is negative here, and so is its remainder. Taking the remainder
  // first keeps it within 999999 either way, so dropping the sign below can't overflow. There is
  // no padding: a remainder of -42 gives "check-42".
  const std::int64_t rest = value % 1000000;
  return "check-" + std::to_string(rest < 0 ? -rest : rest);
}

std::string testCopyName() { return testCopyName(YourVesk::root().string()); }

fs::path looks() { return YourVesk::root() / "looks"; }

tl::expected<std::string, ChangeFailure> look(const std::optional<std::string>& commands, const SourceRepo& repo,
                                              bool echo) {
  std::error_code error;
  fs::create_directories(looks(), error);
  // Judged by the error code, since create_directories also returns false when the folder is
  // already there.
  if (error) return tl::unexpected(ChangeFailure(SystemError{"mkdir", looks().string(), error.value()}.description()));
  const fs::path picture = looks() / pictureName();

  auto environment = testCopyEnvironment();
  // Set even without commands: the environment is laid over our own, so a value inherited from
  // there would otherwise be run.
  environment["VESK_LOOK_COMMANDS"] = commands.value_or("");
  environment["VESK_LOOK_PICTURE"] = picture.string();
  auto started = start(repo, environment, echo);
  if (!started.ok()) {
    return tl::unexpected(ChangeFailure("Couldn't start a test copy to look at:\n" + outputTail(started.output)));
  }
  // The env step comes first because the later lines use $VESK_HOME, and VESK_SOURCE is taken
  // before cd changes $PWD. The commands travel in a variable, so they need no quoting here. Their
  // exit status is held in $status while the picture is taken, so a failed command still gets its
  // picture.
  const std::string script = "eval \"$(" + std::string(devAppScript) + " env " + testCopyName() +
                             ")\"\n"
                             "export VESK_SOURCE=\"$PWD\"\n"
                             "mkdir -p \"$VESK_HOME/check\" && cd \"$VESK_HOME/check\"\n"
                             "status=0\n"
                             "if [ -n \"$VESK_LOOK_COMMANDS\" ]; then bash -c \"$VESK_LOOK_COMMANDS\" || status=$?; fi\n"
                             "sleep 1\n"
                             "vesk shot \"$VESK_LOOK_PICTURE\" >/dev/null || exit 70\n"
                             "exit $status";
  auto looked = runInSource(repo, script, environment, echo);
  // Stopped before the result is judged, so both the failure and the answer below leave no copy
  // running.
  stop(repo, environment);

  // A picture step that failed may have left part of a file: it is no picture.
  if (looked.code == kPictureFailed || !fs::is_regular_file(picture, error)) {
    // Removing a file that was never written is no error, so this serves both cases.
    fs::remove(picture, error);
    return tl::unexpected(ChangeFailure("Couldn't take the picture:\n" + outputTail(looked.output)));
  }
  std::string text = "Picture: " + picture.string() +
                     "\nRead it. It's the window of a copy built from this source, after your commands.\n";
  // Failed commands are told in the text, not as a failure: with commands that end in 3 and a
  // picture taken, the caller still gets the picture's path.
  if (!looked.ok()) text += "Your commands didn't all succeed:\n" + outputTail(looked.output) + "\n";
  return text;
}

// One copy serves all the scripts in turn, so what one leaves in it the next one finds. An empty
// result means that every script passed; the failure is kept for a copy that didn't start.
tl::expected<std::vector<fs::path>, ChangeFailure> runChecks(const std::vector<fs::path>& scripts,
                                                             const SourceRepo& repo, bool echo) {
  const auto environment = testCopyEnvironment();
  auto started = start(repo, environment, echo);
  if (!started.ok()) {
    return tl::unexpected(
        ChangeFailure("Couldn't start a test copy to check this with:\n" + outputTail(started.output)));
  }
  std::vector<fs::path> failed;
  for (const auto& script : scripts) {
    // The script's path may come from someone else's change: it goes in as one quoted word.
    auto ran = runInSource(repo,
                           "eval \"$(" + std::string(devAppScript) + " env " + testCopyName() +
                               ")\"\nSOURCE=\"$PWD\"\nmkdir -p \"$VESK_HOME/check\" && cd \"$VESK_HOME/check\"\n"
                               "VESK_SOURCE=\"$SOURCE\" bash " +
                               ShellQuote::quote(script.string()),
                           environment, echo);
    // A failed script doesn't end the loop: the rest still run, and the failed ones are listed in
    // the order given.
    if (!ran.ok()) failed.push_back(script);
  }
  stop(repo, environment);
  return failed;
}

// Three answers besides a failure to start: no value when the change has no script, true when it
// passed, false when it didn't.
tl::expected<std::optional<bool>, ChangeFailure> runCheck(const std::string& id, const SourceRepo& repo, bool echo) {
  const fs::path script = repo.folder() / "checks" / (id + ".sh");
  std::error_code error;
  // Looked for before anything starts, so a change without a script costs no test copy.
  if (!fs::exists(script, error)) return std::optional<bool>();
  auto failed = runChecks({script}, repo, echo);
  if (!failed) return tl::unexpected(failed.error());
  return std::optional<bool>(failed->empty());
}

}  // namespace vesk::ChangeTools
