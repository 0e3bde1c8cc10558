/*
 * Builds command lines as text for a shell on the server and runs none of them itself. Listings
 * and saves come in two forms, one calling the remote program and one using only ordinary shell
 * tools, so a caller can choose by what the server has. One function works the other way, cutting
 * a fetched file's record out of the error text that came back. Nothing is kept between calls.
 */
#include "VeskCore/remote/mirror_scripts.h"

#include "VeskCore/core/shell_quote.h"
#include "vesk-remote/listing.h"

namespace vesk::MirrorScripts {

namespace {

std::string Q(const std::string& word) { return ShellQuote::quote(word); }

// The find fallback's exclusions: "-name N" for each name without "/".
std::string findExclusions(const std::vector<std::string>& excludes) {
  std::string out;
  for (const auto& name : excludes) {
    // Find matches -name against the last path component alone, so a name with a slash could never
    // match. Leaving out "a/b" from {"x", "a/b", "y"} gives -name x -o -name y, quoting aside.
    if (name.find('/') != std::string::npos) continue;
    if (!out.empty()) out += " -o ";
    out += "-name " + Q(name);
  }
  // An empty group would be a syntax error; no name is empty.
  return out.empty() ? "-name ''" : out;
}

// Sets t to the file's modification time in ms, or to nothing when find
// cannot tell it (a missing file, a find without -printf).
constexpr const char* kTimeFunction =
    "ms() { find \"$1\" -maxdepth 0 -printf '%T@' 2>/dev/null | "
    "awk -F. '{ printf \"%s%s\", $1, substr($2 \"000\", 1, 3) }'; }\n";

}  // namespace

std::string excludeArgument(const std::vector<std::string>& excludes) {
  std::string out;
  for (const auto& name : excludes) {
    // The comma separates names in the joined value, so a name holding one would be read as two:
    // {"a", "b,c", "d"} becomes "a,d".
    if (name.find(',') != std::string::npos) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

std::string program(const std::string& binDirectory) { return binDirectory + "/vesk-remote"; }

std::string scan(const std::string& binDirectory, const std::string& root, const std::vector<std::string>& excludes,
                 int depth, std::int64_t maxBytes) {
  std::string out = Q(program(binDirectory)) + " scan " + Q(root) + " --exclude " + Q(excludeArgument(excludes));
  if (depth >= 1) out += " --depth " + std::to_string(depth);
  if (maxBytes > 0) out += " --max-bytes " + std::to_string(maxBytes);
  return out;
}

std::string findScan(const std::string& root, const std::vector<std::string>& excludes, int depth) {
  const std::string q = Q(root);
  const std::string d = depth >= 1 ? "-maxdepth " + std::to_string(depth) + " " : "";
  const std::string x = findExclusions(excludes);
  // The first find reports folders and the second everything else; both prune the same names. The
  // "_" fills $0, so the loop over the arguments starts at the first path, and "{} +" hands many
  // paths to each shell. Ending records with NUL keeps names with newlines whole.
  return "find " + q + " " + d + "\\( " + x +
         " \\) -prune -o -type d -exec sh -c 'for p; do printf \"d\\t0\\t0\\t%s\\0\" \"$p\"; done' _ {} +\nfind " + q +
         " " + d + "\\( " + x +
         " \\) -prune -o ! -type d -exec sh -c 'for p; do printf \"f\\t0\\t-1\\t%s\\0\" \"$p\"; done' _ {} +";
}

std::string entry(const std::string& binDirectory, const std::string& path) {
  return Q(program(binDirectory)) + " scan " + Q(path) + " --depth 1 --max 0";
}

std::string watch(const std::string& binDirectory, const std::vector<std::string>& roots,
                  const std::vector<std::string>& excludes) {
  // With exec the program takes the shell's place, leaving no shell waiting between it and its
  // input.
  return "exec " + Q(program(binDirectory)) + " watch " + ShellQuote::join(roots) + " --exclude " +
         Q(excludeArgument(excludes)) + " --heartbeat";
}

std::string download(const std::string& path, std::int64_t count) {
  // The "--" keeps a path that begins with a dash from being read as an option.
  return "head -c " + std::to_string(count) + " -- " + Q(path);
}

std::string fetch(const std::string& binDirectory, const std::string& path, std::int64_t limit) {
  return Q(program(binDirectory)) + " fetch " + Q(path) + " " + std::to_string(limit);
}

std::optional<RemoteRecord> takeFetchRecord(std::string& errors, const std::string& path) {
  constexpr std::string_view kStart = remote::kFetchRecordStart;
  constexpr std::size_t kFrame = remote::kRecordFrame;
  const std::size_t at = errors.find(kStart);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + kStart.size();
  // This is a view into `errors`, so the text may be erased only after its last use. Every early
  // return leaves `errors` unchanged.
  const std::string_view piece = std::string_view(errors).substr(from, path.size() + kFrame);
  const std::size_t length = piece.find('\0');
  if (length == std::string_view::npos) return std::nullopt;
  auto event = RemoteRecordReader::parse(piece.substr(0, length));
  if (!event || event->isSignal || event->record.path != path) return std::nullopt;
  // Steps past the NUL and one optional newline: with from 20 and length 30 the NUL is at 50, end
  // is 51, and a newline there makes it 52.
  std::size_t end = from + length + 1;
  if (end < errors.size() && errors[end] == '\n') ++end;
  errors.erase(at, end - at);
  return std::move(event->record);
}

std::string write(const std::string& binDirectory, const std::string& path, std::int64_t size, std::int64_t base,
                  bool createOnly) {
  std::string out = Q(program(binDirectory)) + " write " + Q(path) + " " + std::to_string(size);
  // A new file takes precedence: `base` is then ignored.
  if (createOnly) {
    out += " --new";
  } else if (base >= 1) {
    out += " --if-modified " + std::to_string(base);
  }
  return out;
}

std::string shellWrite(const std::string& path, std::int64_t size, std::int64_t base, bool createOnly) {
  const std::string n = std::to_string(size);
  constexpr const char* kFoundThere =
      "{ [ -e \"$p\" ] || [ -h \"$p\" ]; } && { echo 'changed on the server' >&2; exit 9; }\n";
  if (createOnly) {
    // Cat also ends normally when the connection drops, so only the byte count tells a whole
    // upload. Mktemp makes the file private, hence the chmod: a umask printed as u=rwx,g=rx,o=rx
    // loses its x's and gives 0644. When ln fails, the existence test runs again to tell a file
    // that appeared meanwhile (exit 9) from another failure (exit 1).
    return std::string("p=") + Q(path) + "\n" +
           "r=$(readlink -f -- \"$p\" 2>/dev/null) && [ -n \"$r\" ] && p=$r\n" + kTimeFunction + kFoundThere +
           "t=$(mktemp \"$p.vesk-XXXXXX\") || exit 1\n"
           "trap 'rm -f \"$t\"; exit 1' HUP INT TERM\n"
           "cat > \"$t\" || { rm -f \"$t\"; exit 1; }\n"
           "[ \"$(wc -c < \"$t\" | tr -d ' ')\" = " + n +
           " ] || { rm -f \"$t\"; echo \"the connection dropped part-way, so the file wasn't changed\" >&2; exit 1; }\n"
           "chmod \"$(umask -S | tr -d x)\" \"$t\"\n"
           // A second name, which a file there refuses: nothing is replaced.
           "if ! ln -- \"$t\" \"$p\"; then rm -f \"$t\"; " + std::string(kFoundThere) + "exit 1; fi\n"
           "rm -f \"$t\"\n"
           "trap - HUP INT TERM\n"
           "w=$(ms \"$p\")\n"
           "printf '%s %s\\n' \"${w:-0}\" " + n;
  }
  // The change check, before anything is read and again just before the rename.
  auto check = [&](const std::string& cleanup) -> std::string {
    if (base < 1) return {};
    // A modification time of 1700000000.1234 becomes 1700000000123 for this comparison. The trap
    // covers signals only, so the second check must pass its own removal of the temporary.
    return "[ \"$(ms \"$p\")\" = " + std::to_string(base) + " ] || { " + cleanup +
           "echo 'changed on the server' >&2; exit 9; }\n";
  };
  // The link is resolved before mktemp, so the temporary lies in the real file's folder and mv is
  // a plain rename there. The mode is copied from the existing file where chmod can do so,
  // otherwise taken from the umask. A final time that cannot be read is printed as 0.
  return std::string("p=") + Q(path) + "\n" +
         // Through a link, the file it names is written and the link stays.
         "r=$(readlink -f -- \"$p\" 2>/dev/null) && [ -n \"$r\" ] && p=$r\n" + kTimeFunction + check("") +
         "t=$(mktemp \"$p.vesk-XXXXXX\") || exit 1\n"
         "trap 'rm -f \"$t\"; exit 1' HUP INT TERM\n"
         "cat > \"$t\" || { rm -f \"$t\"; exit 1; }\n"
         "[ \"$(wc -c < \"$t\" | tr -d ' ')\" = " + n +
         " ] || { rm -f \"$t\"; echo \"the connection dropped part-way, so the file wasn't changed\" >&2; exit 1; }\n"
         "m=$(umask -S | tr -d x)\n"
         "if [ -e \"$p\" ]; then chmod --reference=\"$p\" \"$t\" 2>/dev/null || chmod \"$m\" \"$t\"; "
         "else chmod \"$m\" \"$t\"; fi\n" +
         check("rm -f \"$t\"; ") +
         "mv -f \"$t\" \"$p\" || { rm -f \"$t\"; exit 1; }\n"
         "trap - HUP INT TERM\n"
         "w=$(ms \"$p\")\n"
         "printf '%s %s\\n' \"${w:-0}\" " + n;
}

std::string folders(const std::string& path) {
  // The .* pattern adds hidden folders, and also "." and "..", which are filtered out. A pattern
  // matching nothing stays literal and fails the -d test. The closing exit 0 is needed because the
  // loop's status is that of its last test, which fails for a plain file.
  return "cd " + Q(path) +
         " 2>/dev/null || exit 3; for entry in .* *; do [ -d \"$entry\" ] && [ \"$entry\" != . ] && "
         "[ \"$entry\" != .. ] && printf '%s\\0' \"$entry\"; done; exit 0";
}

std::string resolve(const std::string& path) { return "cd " + Q(path) + " 2>/dev/null && pwd -P"; }

}  // namespace vesk::MirrorScripts
