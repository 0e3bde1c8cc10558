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

// Paths that cannot be told apart in line output: a line feed or the header mark.
constexpr std::string_view kUnlisted = "! -path '*\n*' ! -path '*\x1e*'";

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
    "  n = split(ENVIRON[\"vesk_agents\"], agents, \" \")\n"
    "  limit = ENVIRON[\"vesk_limit\"] + 0; max = ENVIRON[\"vesk_max\"] + 0\n"
    "  rs = sprintf(\"%c\", 30); us = sprintf(\"%c\", 31)\n"
    "}\n";

// Keeps the newest `limit` lines of each agent in a heap whose top is the
// oldest kept: a line older than that costs one comparison. No sort of all
// the lines is needed, whatever their order. Fields are single-space separated
// ("seconds N path"); the path is the rest of the line, blanks and all.
constexpr std::string_view kSelection =
    "function swap(k, a, b,    x) {\n"
    "  x = T[k, a]; T[k, a] = T[k, b]; T[k, b] = x\n"
    "  x = S[k, a]; S[k, a] = S[k, b]; S[k, b] = x\n"
    "  x = P[k, a]; P[k, a] = P[k, b]; P[k, b] = x\n"
    "}\n"
    "function up(k, i,    p) {\n"
    "  while (i > 1) { p = int(i / 2); if (T[k, p] <= T[k, i]) break; swap(k, i, p); i = p }\n"
    "}\n"
    "function down(k, i, size,    l, m) {\n"
    "  while (1) {\n"
    "    l = 2 * i; m = i\n"
    "    if (l <= size && T[k, l] < T[k, m]) m = l\n"
    "    if (l + 1 <= size && T[k, l + 1] < T[k, m]) m = l + 1\n"
    "    if (m == i) return\n"
    "    swap(k, i, m); i = m\n"
    "  }\n"
    "}\n"
    "# The kept lines of agent k, newest first in T, S and P[k, 1..count[k]].\n"
    "function ordered(k,    m) {\n"
    "  for (m = count[k]; m > 1; m--) { swap(k, 1, m); down(k, 1, m - 1) }\n"
    "}\n"
    "{\n"
    "  k = $2 + 0\n"
    "  if (k < 1 || k > n || limit < 1) next\n"
    "  t = $1 + 0; c = count[k]\n"
    "  if (c < limit) c = ++count[k]\n"
    "  else if (t <= oldest[k]) next\n"
    "  else c = 1\n"
    "  T[k, c] = t; S[k, c] = $1; P[k, c] = substr($0, length($1) + length($2) + 3)\n"
    "  if (c == 1 && count[k] > 1) down(k, 1, count[k]); else up(k, c)\n"
    "  oldest[k] = T[k, 1]\n"
    "}\n"
    "# Whole seconds.\n"
    "function seconds(text) { sub(/\\..*/, \"\", text); return text }\n";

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
  std::string find = "find -H \"$2\" -mindepth \"$3\" -maxdepth \"$3\" -type f -name \"$4\" " + std::string(kUnlisted);
  // GNU find prints the times itself. A find that refuses -printf (BSD,
  // busybox) says so and hands whole commands of files to GNU stat -c or to
  // BSD stat -f; never is one argument list made of all the files.
  return "vesk_times() {\n"
         "  case $2 in -*) set -- \"$1\" \"./$2\" \"$3\" \"$4\";; esac\n"
         "  if [ -z \"$vesk_stat\" ]; then\n"
         "    vesk_errors=$(" + find + " -printf \"%T@ $1 %p\\n\" 2>&1 >&3)\n"
         "    case $vesk_errors in *\"find: -printf\"*|*\"unrecognized: -printf\"*) ;; *) return 0;; esac\n"
         "    if stat -c %Y / >/dev/null 2>&1; then vesk_stat=c; else vesk_stat=f; fi\n"
         "  fi\n"
         "  if [ \"$vesk_stat\" = c ]; then\n"
         "    " + find + " -exec stat -c \"%Y $1 %n\" {} + >&3\n"
         "  else\n"
         "    " + find + " -exec stat -f \"%m $1 %N\" {} + >&3\n"
         "  fi\n"
         "}\n";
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
         "  for (k = 1; k <= n; k++) {\n"
         "    printf \"%c%s\\n\", 30, agents[k]\n"
         "    ordered(k)\n"
         "    for (i = 1; i <= count[k]; i++) print seconds(S[k, i]) \" \" P[k, i]\n"
         "  }\n"
         "}\n";
}

std::string newestHeadsProgram() {
  return std::string(kHeadFunction) + std::string(kSettings) + std::string(kSelection) +
         "END {\n"
         "  for (k = 1; k <= n; k++) {\n"
         "    if (!((\"vesk_pattern_\" k) in ENVIRON)) continue\n"
         "    ordered(k)\n"
         "    for (i = 1; i <= count[k]; i++) head(agents[k], seconds(S[k, i]), P[k, i], ENVIRON[\"vesk_pattern_\" k])\n"
         "  }\n"
         "}\n";
}

std::string headsProgram() {
  return std::string(kHeadFunction) + std::string(kSettings) +
         "BEGIN {\n"
         "  for (i = 1; i + 2 < ARGC; i += 3) head(agents[ARGV[i]], ARGV[i + 1], ARGV[i + 2], ENVIRON[\"vesk_pattern_\" ARGV[i]])\n"
         "}\n";
}

}  // namespace vesk::ScriptParts
