/*
 * Builds the text of shell scripts for a server and runs none of it. Small path helpers take names
 * apart, privateFolders() lists the folder tests that check() and upload() both begin with, and
 * each public function joins its commands into one string. The scripts depend on one another:
 * upload() fills the version folder whose program check() asks for its version, check() renews
 * that folder's time, and tidy() judges other version folders by theirs. A temporary file that
 * upload() could not remove carries a name that tidy() looks for.
 */
#include "VeskCore/remote/remote_helper_scripts.h"

#include <vector>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/uuid.h"

namespace vesk::RemoteHelperScripts {

namespace {

std::string Q(const std::string& word) { return ShellQuote::quote(word); }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Paths must come
// without a trailing slash, since "/a/b/" would give "/a/b".
std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += between;
    out += parts[i];
  }
  return out;
}

// ours() of the base and bin folders, and of the run folder's parent when the
// run folder lies elsewhere (under the shared temporary folder): a folder
// someone else made there must never hold our sockets.
std::vector<std::string> privateFolders(const std::string& base, const std::string& versioned,
                                        const std::string& run) {
  const std::string bin = parentOf(versioned);
  const std::string runParent = parentOf(run);
  // With base /h/.vesk and run folder /h/.vesk/run, only base and bin are listed; a run folder
  // /tmp/.vesk-7/run adds /tmp/.vesk-7.
  std::vector<std::string> parts{ours(base)};
  if (bin != base) parts.push_back(ours(bin));
  if (runParent != base && runParent != bin) parts.push_back(ours(runParent));
  return parts;
}

}  // namespace

std::string ours(const std::string& path) {
  // mkdir -p also succeeds on a folder that is already there, so ownership is tested after it. The
  // -O test follows a link, hence the separate -L test, and chmod comes last so that it changes
  // nothing that failed either.
  return "mkdir -p " + Q(path) + " && [ -O " + Q(path) + " ] && [ ! -L " + Q(path) + " ] && chmod 700 " + Q(path);
}

std::string check(const std::string& base, const std::string& versioned, const std::string& run) {
  std::vector<std::string> parts = privateFolders(base, versioned, run);
  parts.push_back("mkdir -p " + Q(versioned) + " " + Q(run) + " " + Q(base + "/tmp"));
  // Checked before the mode is set, so that a link's target is never changed.
  parts.push_back("[ -O " + Q(run) + " ] && [ ! -L " + Q(run) + " ] && chmod 700 " + Q(run));
  // The one command here that prints on success, so installHelper() can compare the whole trimmed
  // output with the version it expects.
  parts.push_back(Q(versioned + "/vesk-remote") + " version");
  // tidy() reads this time, so a version's age counts from its last successful check, not from its
  // installation.
  parts.push_back("touch " + Q(versioned));
  return joined(parts, " && ");
}

std::string upload(const std::string& base, const std::string& versioned, const std::string& run,
                   std::uint64_t size, const std::string& sha256) {
  const std::string bin = parentOf(versioned);
  // Lies beside the version folders, so the final mv stays within the bin folder; the random part
  // keeps simultaneous uploads apart.
  const std::string tmp = bin + "/.upload-" + newUUID().substr(0, 8);
  const std::string sizeText = std::to_string(size);
  std::vector<std::string> folders = privateFolders(base, versioned, run);
  folders.push_back(ours(run));
  // cat also succeeds on a stream that was cut short, so the bytes are counted before the digest
  // is compared. The digest tools print "digest  -", which ${s%% *} cuts at the first space; with
  // neither tool, s is the expected digest and the size alone decides. After the mv, the EXIT trap
  // finds nothing left to remove.
  const std::vector<std::string> lines = {
      joined(folders, " && ") + " || exit 1",
      "t=" + Q(tmp),
      "trap 'rm -f \"$t\"' EXIT",
      "trap 'exit 1' HUP INT TERM",
      "cat > \"$t\" || exit 1",
      "[ \"$(wc -c < \"$t\" | tr -d ' ')\" = " + sizeText + " ] || exit 1",
      "if command -v sha256sum >/dev/null 2>&1; then s=\"$(sha256sum < \"$t\")\"",
      "elif command -v shasum >/dev/null 2>&1; then s=\"$(shasum -a 256 < \"$t\")\"",
      "else s=" + sha256 + "; fi",
      "[ \"${s%% *}\" = " + sha256 + " ] || exit 1",
      "chmod 755 \"$t\" && mkdir -p " + Q(versioned) + " && mv -f \"$t\" " + Q(versioned + "/vesk-remote") +
          " || exit 1",
      Q(versioned + "/vesk-remote") + " version",
  };
  return joined(lines, "\n");
}

std::string tidy(const std::string& versioned, int days) {
  const std::string bin = parentOf(versioned);
  const std::string F = Q(lastComponent(versioned));
  // index() looks for plain text, so dots in a version match only dots. A hit sets f, and exit !f
  // turns it into status 0, which in_use() passes on as true.
  const std::string awk = " awk 'index($0, ENVIRON[\"N\"]) { f = 1 } END { exit !f }'";
  // find drops fractions of a day: with 14 days, a folder aged 14.9 days counts as 14 and stays,
  // and one aged 15 days is old.
  const std::vector<std::string> lines = {
      "cd " + Q(bin) + " || exit 0",
      "[ -e " + F + "/vesk ] || ln -sf vesk-remote " + F + "/vesk",
      "here=\"$(pwd -P)\"",
      "# Whether a process runs a program from there. The path goes in the environment, so the check's",
      "# own command line never matches.",
      "in_use() {",
      "  if [ -d /proc/self ]; then",
      "    ls -l /proc/[0-9]*/exe 2>/dev/null | N=\" -> $here/$1\"" + awk,
      "  else",
      "    ps -A -o command= 2>/dev/null | N=" + Q(bin) + "/\"$2\"" + awk,
      "  fi",
      "}",
      "old() { [ -n \"$(find \"$1\" -prune -mtime +" + std::to_string(days) + " 2>/dev/null)\" ]; }",
      "for d in */; do",
      "  d=\"${d%/}\"",
      "  [ \"$d\" = " + F + " ] && continue",
      "  [ -f \"$d/vesk-remote\" ] && [ ! -L \"$d\" ] || continue",
      "  old \"$d\" || continue",
      "  in_use \"$d/\" \"$d/\" && continue",
      "  # Idle on every machine and in every process namespace that shares the folder: each run holds its",
      "  # program's lock. Taken aside first, so that only the folder judged goes.",
      "  a=\"$(" + F + "/vesk-remote tidy-version \"$d\")\" && [ -n \"$a\" ] && rm -rf \"./$a\"",
      "done",
      "# Uploads that a kill ended before they were moved into place.",
      "for u in .upload-*; do",
      "  [ -f \"$u\" ] && [ ! -L \"$u\" ] || continue",
      "  [ -n \"$(find \"$u\" -prune -mtime +0 2>/dev/null)\" ] || continue",
      "  " + F + "/vesk-remote tidy-file \"$u\"",
      "done",
      "# From before versions had folders. Started through the plain name, so without /proc any of them counts.",
      "for f in vesk-remote-*; do",
      "  [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue",
      "  old \"$f\" || continue",
      "  in_use \"$f\" vesk-remote && continue",
      "  rm -f \"./$f\"",
      "done",
      "for name in vesk vesk-remote; do [ -x \"$name\" ] || ln -sf " + F + "/vesk-remote \"$name\"; done",
      "true",
  };
  return joined(lines, "\n");
}

std::string tidyForwards(const std::string& versioned, const std::string& run) {
  // The closing "true" hides the job's status, and the discarded output keeps the text clear for
  // whatever script is appended.
  return Q(versioned + "/vesk-remote") + " tidy-forwards " + Q(run) + " >/dev/null 2>&1\ntrue";
}

}  // namespace vesk::RemoteHelperScripts
