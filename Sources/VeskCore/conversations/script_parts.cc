#include "VeskCore/conversations/script_parts.h"

#include <vector>

#include "VeskCore/core/shell_quote.h"

namespace vesk::ScriptParts {

namespace {

bool isShellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Text that stays literal inside double quotes.
std::string insideDoubleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The agent's folder as one shell word: its variable when set, else the
// folder under the home folder.
std::string folderWord(const AgentProfile& profile) {
  std::string below = "$HOME/" + insideDoubleQuotes(profile.configDirectory);
  if (profile.configDirectoryVariable && isShellName(*profile.configDirectoryVariable)) {
    return "\"${" + *profile.configDirectoryVariable + ":-" + below + "}\"";
  }
  return "\"" + below + "\"";
}

bool hasWildcard(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

// Files a shell glob passes over (names starting with a dot), and paths that
// cannot be told apart in line output (a line feed or the header mark).
constexpr std::string_view kUnlisted = "! -name '.*' ! -path '*\n*' ! -path '*\x1e*'";

// Prints one file's header and its first 30 lines that match the pattern, cut
// after `max` bytes in all, then a line feed. A 0x1E inside a line becomes
// 0x1F so that no transcript can forge a header.
constexpr std::string_view kHeadFunction =
    "function head(agent, seconds, name, pattern,    path, left, found, line) {\n"
    "  path = name\n"
    "  if (substr(path, 1, 1) != \"/\") path = \"./\" path\n"
    "  printf \"%s%s\\t%s\\t%s\\n\", rs, agent, seconds, name\n"
    "  left = max; found = 0\n"
    "  while (found < 30 && left > 0 && (getline line < path) > 0) {\n"
    "    if (line !~ pattern) continue\n"
    "    found++\n"
    "    gsub(rs, us, line)\n"
    "    line = line \"\\n\"\n"
    "    if (length(line) > left) line = substr(line, 1, left)\n"
    "    printf \"%s\", line\n"
    "    left -= length(line)\n"
    "  }\n"
    "  close(path)\n"
    "  printf \"\\n\"\n"
    "}\n";

constexpr std::string_view kSettings =
    "BEGIN {\n"
    "  limit = ENVIRON[\"vesk_limit\"] + 0; max = ENVIRON[\"vesk_max\"] + 0\n"
    "  agent = ENVIRON[\"vesk_agent\"]; pattern = ENVIRON[\"vesk_pattern\"]\n"
    "  rs = sprintf(\"%c\", 30); us = sprintf(\"%c\", 31)\n"
    "}\n";

// Keeps the newest `limit` of "seconds path" lines in a heap whose top is the
// oldest kept: an older line costs one comparison, and no sort of all the
// lines is needed, whatever their order.
constexpr std::string_view kSelection =
    "function swap(a, b,    x) {\n"
    "  x = T[a]; T[a] = T[b]; T[b] = x\n"
    "  x = S[a]; S[a] = S[b]; S[b] = x\n"
    "  x = P[a]; P[a] = P[b]; P[b] = x\n"
    "}\n"
    "function up(i,    p) {\n"
    "  while (i > 1) { p = int(i / 2); if (T[p] <= T[i]) return; swap(p, i); i = p }\n"
    "}\n"
    "function down(i, size,    l, m) {\n"
    "  while (1) {\n"
    "    l = 2 * i; m = i\n"
    "    if (l <= size && T[l] < T[m]) m = l\n"
    "    if (l + 1 <= size && T[l + 1] < T[m]) m = l + 1\n"
    "    if (m == i) return\n"
    "    swap(i, m); i = m\n"
    "  }\n"
    "}\n"
    "# The kept lines in slots 1..count, newest first.\n"
    "function ordered(    m) {\n"
    "  for (m = count; m > 1; m--) { swap(1, m); down(1, m - 1) }\n"
    "}\n"
    "# Whole seconds.\n"
    "function seconds(text) { sub(/\\..*/, \"\", text); return text }\n"
    "{\n"
    "  i = index($0, \" \")\n"
    "  if (i < 2 || limit < 1) next\n"
    "  t = substr($0, 1, i - 1) + 0\n"
    "  if (count < limit) c = ++count\n"
    "  else if (t <= T[1]) next\n"
    "  else c = 1\n"
    "  T[c] = t; S[c] = substr($0, 1, i - 1); P[c] = substr($0, i + 1)\n"
    "  if (c == 1 && count > 1) down(1, count); else up(c)\n"
    "}\n";

}  // namespace

bool isPlainId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

std::optional<TranscriptPlace> place(const AgentProfile& profile) {
  if (!profile.conversationFiles || !isPlainId(profile.id)) return std::nullopt;
  std::vector<std::string_view> components;
  std::string_view glob = *profile.conversationFiles;
  std::size_t start = 0;
  while (start <= glob.size()) {
    auto slash = glob.find('/', start);
    if (slash == std::string_view::npos) slash = glob.size();
    if (slash > start) components.push_back(glob.substr(start, slash - start));
    start = slash + 1;
  }
  if (components.empty()) return std::nullopt;
  TranscriptPlace found{folderWord(profile), 1, ShellQuote::quote(components.back())};
  std::size_t i = 0;
  for (; i + 1 < components.size() && !hasWildcard(components[i]); ++i) {
    if (components[i] == "." || components[i] == "..") return std::nullopt;
    found.start += '/';
    found.start += ShellQuote::quote(components[i]);
  }
  for (; i + 1 < components.size(); ++i) {
    if (components[i] != "*") return std::nullopt;
    ++found.depth;
  }
  return found;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string timesFunction() {
  std::string find = "find -H \"$1\" -mindepth \"$2\" -maxdepth \"$2\" -type f -name \"$3\" " + std::string(kUnlisted);
  // GNU find prints the times itself. A find that refuses -printf (BSD,
  // busybox) says so and hands whole commands of files to GNU stat -c or to
  // BSD stat -f; never is one argument list made of all the files.
  return "vesk_times() {\n"
         "  case $1 in -*) set -- \"./$1\" \"$2\" \"$3\";; esac\n"
         "  if [ -z \"$vesk_stat\" ]; then\n"
         "    vesk_errors=$(" + find + " -printf \"%T@ %p\\n\" 2>&1 >&3)\n"
         "    case $vesk_errors in *\"find: -printf\"*|*\"unrecognized: -printf\"*) ;; *) return 0;; esac\n"
         "    if stat -c %Y / >/dev/null 2>&1; then vesk_stat=c; else vesk_stat=f; fi\n"
         "  fi\n"
         "  if [ \"$vesk_stat\" = c ]; then\n"
         "    " + find + " -exec stat -c \"%Y %n\" {} + >&3\n"
         "  else\n"
         "    " + find + " -exec stat -f \"%m %N\" {} + >&3\n"
         "  fi\n"
         "}\n";
}

std::string newestFunction() {
  return "vesk_newest() { vesk_times \"$1\" \"$2\" \"$3\" 3>&1 2>/dev/null | vesk_agent=$4 vesk_pattern=$5 awk -- "
         "\"$vesk_program\"; }\n";
}

std::string searchFunction() {
  return "vesk_search() {\n"
         "  case $1 in -*) vesk_start=./$1;; *) vesk_start=$1;; esac\n"
         "  vesk_depth=$2; vesk_name=$3; shift 3\n"
         "  find -H \"$vesk_start\" -mindepth \"$vesk_depth\" -maxdepth \"$vesk_depth\" -type f -name \"$vesk_name\" " +
         std::string(kUnlisted) + " -exec grep -l -i -F \"$@\" -- {} +\n"
         "}\n";
}

std::string newestProgram() {
  return std::string(kSettings) + std::string(kSelection) +
         "END {\n"
         "  ordered()\n"
         "  printf \"%s%s\\n\", rs, agent\n"
         "  for (i = 1; i <= count; i++) print seconds(S[i]) \" \" P[i]\n"
         "}\n";
}

std::string newestHeadsProgram() {
  return std::string(kHeadFunction) + std::string(kSettings) + std::string(kSelection) +
         "END {\n"
         "  ordered()\n"
         "  for (i = 1; i <= count; i++) head(agent, seconds(S[i]), P[i], pattern)\n"
         "}\n";
}

std::string headsProgram() {
  return std::string(kHeadFunction) +
         "BEGIN {\n"
         "  split(ENVIRON[\"vesk_agents\"], agents, \" \"); max = ENVIRON[\"vesk_max\"] + 0\n"
         "  rs = sprintf(\"%c\", 30); us = sprintf(\"%c\", 31)\n"
         "  for (i = 1; i + 2 < ARGC; i += 3) head(agents[ARGV[i]], ARGV[i + 1], ARGV[i + 2], ENVIRON[\"vesk_pattern_\" ARGV[i]])\n"
         "}\n";
}

}  // namespace vesk::ScriptParts
