// Commands for git, changes and review notes.

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/cli/cli_options.h"
#include "VeskCore/cli/command_table.h"

namespace vesk::CLIParser::Commands {

namespace {

// Builds the requests for changes, diffs, history, worktrees and review notes. The changes and
// diff handlers share three selectors, --branch, --commit and --turn, of which at most one may be
// given. Review notes point at a file with an optional line or range of lines, which is worked out
// here before sending. Commands without arguments share one helper that refuses extra words. As
// elsewhere in these commands, refuse must not return.
constexpr const char* kChangesUsage = "usage: vesk changes [--branch | --commit <rev> | --turn <id|latest>]";
constexpr const char* kDiffUsage = "usage: vesk diff <path> [--tab] [--branch | --commit <rev> | --turn <id|latest>]";
constexpr const char* kReviewUsage =
    "usage: vesk review [add <path>[:line[-line]] <text> | remove <id> | clear | send [--to <item-id>]]";

bool allDigits(std::string_view text) {
  // Empty text has no wrong character in it, so it needs its own test; this is what rejects
  // "a.cc:-5" and "a.cc:3-".
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// path:line-line, matched as a whole: the path, the first and the last line texts.
struct LineRange {
  std::string path, first, last;
};
std::optional<LineRange> lineRange(const std::string& target) {
  // The search runs from the right, so dashes and colons inside the path do no harm. For
  // "my-a.cc:10-20" the last dash gives "20", the colon before it gives "10", and the path is
  // "my-a.cc". For "my-a.cc:3" the text after the last dash is "a.cc:3", which is no number, so
  // there is no range.
  auto dash = target.rfind('-');
  if (dash == std::string::npos || !allDigits(std::string_view(target).substr(dash + 1))) return std::nullopt;
  auto colon = target.rfind(':', dash);
  // A colon in first place would leave an empty path.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string first = target.substr(colon + 1, dash - colon - 1);
  if (!allDigits(first)) return std::nullopt;
  return LineRange{target.substr(0, colon), first, target.substr(dash + 1)};
}

// A command that takes no words: any word refuses with its usage text.
Parsed bare(const CommandCall& call, const char* usageText) {
  if (!call.words.empty()) refuse(usageText);
  return call.request(std::string(call.word));
}

}  // namespace

Parsed changes(const CommandCall& call) {
  Options options(call.words);
  auto turn = options.value("--turn");
  auto commit = options.value("--commit");
  bool branch = options.flag("--branch");
  options.finish();
  // Counts the selectors that are set; none is fine and gives the plain request.
  if (countSetFlags({turn.has_value(), commit.has_value(), branch}) > 1) refuse(kChangesUsage);
  // Branch and commit have request names of their own, while a turn is an argument of the plain
  // "changes" request.
  if (branch) return call.request("changes.branch");
  if (commit) return call.request("changes.commit", {{"commit", JSONValue(*commit)}});
  JSONValue::Object args;
  if (turn) args.emplace("turn", *turn);
  return call.request("changes", std::move(args));
}

Parsed diff(const CommandCall& call) {
  Options options(call.words);
  bool tab = options.flag("--tab");
  auto turn = options.value("--turn");
  auto commit = options.value("--commit");
  bool branch = options.flag("--branch");
  auto path = options.positional();
  // The path is checked before finish, so a missing path shows the usage text first.
  if (!path) refuse(kDiffUsage);
  options.finish();
  if (countSetFlags({turn.has_value(), commit.has_value(), branch}) > 1) refuse(kDiffUsage);
  JSONValue::Object args{{"path", JSONValue(absolute(*path, call.environment))}};
  if (tab) args.emplace("mode", "tab");
  // Unlike changes, diff keeps one request name and sends the selector as an argument.
  if (turn) args.emplace("turn", *turn);
  if (commit) args.emplace("commit", *commit);
  if (branch) args.emplace("branch", true);
  return call.request("diff", std::move(args));
}

Parsed log(const CommandCall& call) {
  Options options(call.words);
  JSONValue::Object args;
  if (auto word = options.value("--limit")) {
    auto limit = integerWord(*word);
    // The lowest accepted limit is 1; without --limit the key is left out.
    if (!limit || *limit < 1) refuse("--limit must be a positive number");
    args.emplace("limit", *limit);
  }
  options.finish();
  return call.request("log", std::move(args));
}

Parsed git(const CommandCall& call) { return bare(call, "usage: vesk git"); }

Parsed work(const CommandCall& call) {
  return bare(call, "usage: vesk work   (branches and worktrees besides this one, in plain terms)");
}

Parsed turns(const CommandCall& call) { return bare(call, "usage: vesk turns"); }

Parsed worktree(const CommandCall& call) {
  if (call.words.size() != 1) {
    refuse("usage: vesk worktree <branch>   (a second checkout, as a workspace, for another agent)");
  }
  // The single word is sent as the branch name without any check on its form.
  JSONValue::Object args{{"branch", JSONValue(call.words.front())}};
  call.addSource(args);
  return call.request("worktree.add", std::move(args));
}

Parsed review(const CommandCall& call) {
  const auto& w = call.words;
  if (w.empty()) return call.request("review.list");
  const std::string& sub = w[0];
  if (sub == "add") {
    // Needs "add", a target and at least one word of text; all words from the third on are joined
    // into the note.
    if (w.size() < 3) refuse(kReviewUsage);
    const std::string& target = w[1];
    JSONValue::Object args{{"text", JSONValue(joined(w, 2))}};
    auto range = lineRange(target);
    // A file whose real name ends like a range, such as "notes:1-2", wins over the range reading,
    // so the whole target is looked up first.
    if (range && !call.environment.exists(absolute(target, call.environment))) {
      args.emplace("path", absolute(range->path, call.environment));
      args.emplace("line", integerWord(range->first).value_or(1));
      args.emplace("lastLine", integerWord(range->last).value_or(1));
    } else {
      auto location = parseLocation(target, call.environment);
      args.emplace("path", location.path);
      if (location.line) args.emplace("line", *location.line);
    }
    call.addSource(args);
    return call.request("review.add", std::move(args));
  }
  if (sub == "remove") {
    if (w.size() != 2) refuse(kReviewUsage);
    return call.request("review.remove", {{"id", JSONValue(w[1])}});
  }
  if (sub == "clear") {
    if (w.size() != 1) refuse(kReviewUsage);
    return call.request("review.clear");
  }
  if (sub == "send") {
    // Skips the word "send" itself, so only the words after it are read as options.
    Options options(std::vector<std::string>(w.begin() + 1, w.end()));
    auto to = options.value("--to");
    options.finish();
    JSONValue::Object args;
    // The option is called --to, but the request carries it as item.
    if (to) args.emplace("item", *to);
    return call.request("review.send", std::move(args));
  }
  // The function ends here without a return value, which is valid only because refuse does not
  // come back.
  refuse(kReviewUsage);
}

}  // namespace vesk::CLIParser::Commands
