/*
 * Exports a plugin folder as a zip with a header beside it, and opens a folder or an archive for
 * installing. exportTo copies the folder into a scratch folder, hashes the copy, writes the
 * header, zips both and moves the result into place. open goes the other way: an archive is
 * unpacked into scratch, its header is compared with the name and hash of what lies inside, and an
 * Opened is returned. On both paths the validity checks run on a second thread beside the reading,
 * and their verdict is awaited before anything is handed out or installed.
 */
#include "VeskCore/plugins/plugin_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_check.h"
#include "VeskCore/plugins/plugin_limits.h"
#include "VeskCore/plugins/plugin_package_files.h"
#include "VeskCore/plugins/plugin_pass.h"
#include "VeskCore/plugins/plugin_sentence.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginPackage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScratchPrefix = "vesk-package-";
// An absolute path, so the tool isn't looked up through PATH.
constexpr std::string_view kZip = "/usr/bin/zip";
// A header is a few hundred bytes; a larger file is not one.
constexpr std::size_t kMaxHeaderSize = 1 << 20;
// Takes the plugin's name, then the sentence of the bound that was passed.
constexpr std::string_view kNotExported = "%@ can't be exported: %@.";

// Names, paths and versions put into a sentence come from the archive or the
// plugin: their hiding characters are shown as marks.
Failure failure(std::string_view english, const std::vector<std::string>& values = {}) {
  // Only the values are marked; the English sentence is the code's own text.
  std::vector<std::string> shown;
  for (const std::string& value : values) shown.push_back(VisibleText::marked(value));
  return Failure{PluginSentence::shown(english, shown), std::nullopt};
}

// Leaves the text empty: the system error itself is the message here, where the other overload has
// a text and no error.
Failure failure(SystemError error) { return Failure{{}, std::move(error)}; }

std::string number(std::uint64_t n) { return std::to_string(n); }

// Megabytes of 1,048,576 bytes, rounded down: 1,500,000 bytes show as 1.
std::string megabytes(std::uint64_t bytes) { return number(bytes / 1'048'576); }

// stat follows links, so a link to a plugin folder passes too. Callers that need the folder itself
// check for a link separately. Any failure of stat counts as no manifest.
bool holdsManifest(const fs::path& folder) {
  struct stat status {};
  return ::stat(PluginManifest::url(folder).c_str(), &status) == 0;
}

// A trailing slash leaves the normalized path without a file name, so its parent is taken: "/a/b/"
// becomes "/a/b" and gives "b".
std::string lastComponent(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  return normal.filename().string();
}

tl::expected<void, Failure> requireValid(const PluginManifest& manifest, const fs::path& folder, const Options& options) {
  // A check set in the options replaces validatePlugin altogether.
  const Validate& check = options.validate ? options.validate : Validate(validatePlugin);
  std::string errors;
  for (const PluginIssue& issue : check(manifest, folder, veskVersion)) {
    // Issues below an error are passed over here and don't stop an export or an import.
    if (issue.severity != PluginIssue::Severity::error) continue;
    if (!errors.empty()) errors += "; ";
    errors += issue.message;
  }
  if (errors.empty()) return {};
  return tl::unexpected(failure("%@ has errors: %@", {manifest.name, errors}));
}

// requireValid on a thread of its own, while the caller reads or copies the
// same folder: nothing may come of that work before the verdict, and the
// checks' failure is the one given first, as though they had run before it.
class ChecksBeside {
 public:
  // The folder is copied into the thread's work, but manifest and options are held by reference:
  // both must outlive this object, so callers declare it after them.
  ChecksBeside(const PluginManifest& manifest, const fs::path& folder, const Options& options) {
    const auto judge = [this, &manifest, folder, &options] {
      verdict_ = requireValid(manifest, folder, options);
      // The release store comes after verdict_ is written and pairs with the acquire in
      // refusedAlready. In the other order that method could read a verdict still being written.
      judged_.store(true, std::memory_order_release);
    };
    try {
      thread_ = std::jthread(judge);
    } catch (const std::system_error&) {
      judge();  // no thread to be had: judged here, before the rest
    }
  }
  // The running thread holds `this`, so the object must stay where it is. Declaring the copy
  // operations also keeps the compiler from providing moves.
  ChecksBeside(const ChecksBeside&) = delete;
  ChecksBeside& operator=(const ChecksBeside&) = delete;

  // The checks' failure once they are done; nothing when they pass.
  std::optional<Failure> refusal() {
    // Waits for the verdict. A second call, or one after the checks ran in the constructor, finds
    // nothing to join and reads the same verdict.
    if (thread_.joinable()) thread_.join();
    if (!*verdict_) return verdict_->error();
    return std::nullopt;
  }
  // Whether they are already done, and failed.
  bool refusedAlready() const { return judged_.load(std::memory_order_acquire) && !*verdict_; }

 private:
  // Empty until the checks are done; read it only after the join or after judged_ was seen true.
  std::optional<tl::expected<void, Failure>> verdict_;
  std::atomic<bool> judged_{false};
  // Declared last so that it is destroyed first: its destructor joins, and the thread still writes
  // the two members above until then. A caller that returns early therefore waits here for the
  // checks.
  std::jthread thread_;
};

// The bounds a plugin folder is listed within: the files and folders a
// plugin may hold, and the bytes their names may come to.
PluginTree::Bounds listingBounds(const Options& options) {
  PluginTree::Bounds bounds;
  bounds.mostEntries = PluginLimits::kMostEntries;
  bounds.mostNameBytes = options.limits.names;
  return bounds;
}

// The sentence for a plugin whose listing passed a bound, `english` naming it and why.
Failure pastBound(std::string_view english, const std::string& name, PluginTree::Listing::Cut cut,
                  const Options& options) {
  return failure(english, {name, PluginPass::boundSentence(cut, PluginLimits::kMostEntries, options.limits.names)});
}

// The first link of the listing, in path order, that leads outside its folder.
std::optional<std::string> linkLeadingOutside(const PluginTree::Listing& listing) {
  std::vector<std::string> links;
  // Links are gathered from both maps, since a link in either would be carried along with the
  // folder.
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      if (S_ISLNK(PluginTree::modeOf(line))) links.push_back(path);
    }
  }
  // Sorted so that, with several such links, the same one is named each time.
  for (const std::string& link : PluginTree::sortedPaths(std::move(links))) {
    if (PluginArchive::leadsOutside(listing.base, link)) return link;
  }
  return std::nullopt;
}

// Reads a plugin folder into what an install needs.
tl::expected<Opened, Failure> opened(const fs::path& folder, std::optional<fs::path> scratch, const Options& options) {
  // The manifest comes first because every later sentence needs the plugin's name.
  auto manifest = PluginManifest::load(folder);
  if (!manifest) return tl::unexpected(Failure{VisibleText::marked(PluginManifest::explain(manifest.error())), std::nullopt});
  // Listed once, within its bounds, before anything else reads it.
  const PluginTree::Listing listing = PluginTree::list(folder, listingBounds(options));
  // A cut listing is incomplete, so a hash or a link check over it would say nothing about the
  // rest; it ends here, before the checks start.
  if (listing.cut) return tl::unexpected(pastBound("%@ can't be opened: %@.", manifest->name, listing.cutBy, options));
  ChecksBeside checks(*manifest, folder, options);
  // Installed elsewhere, such a link would reach into whatever lies beside it.
  const std::optional<std::string> link = linkLeadingOutside(listing);
  // With such a link the plugin is refused in any case, so hashing its files is spared.
  const auto hashes = link ? std::map<std::string, std::string>() : PluginTree::hashes(folder, listing);
  // Asked before the link is reported, so a plugin with both problems gets the checks' errors
  // first. From here on the checks have passed.
  if (auto refused = checks.refusal()) return tl::unexpected(*refused);
  if (link) return tl::unexpected(failure("%@ has a link that leads outside its folder: %@.", {manifest->name, *link}));
  return Opened{manifest->name, manifest->displayName(), manifest->version, PluginTree::treeHash(hashes),
                folder,         std::move(scratch)};
}

// The header's bytes; empty when the file can't be read whole.
std::string headerBytes(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO with no writer. The
  // type and size are then asked of the descriptor, so they describe the very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (static_cast<std::uint64_t>(status.st_size) > kMaxHeaderSize) return {};
  auto bytes = readAll(fd.get(), path.string());
  // Measured again after reading, because the file may have grown since fstat.
  return bytes && bytes->size() <= kMaxHeaderSize ? *bytes : std::string();
}

// Checks from the outside in: format, header, plugin folder, contents, name and last the hash.
// Each step relies on those before it. An empty result from headerBytes isn't valid JSON, so a
// missing or oversized header ends in the same sentence as a broken one.
tl::expected<Opened, Failure> openPackage(const fs::path& scratch, const std::string& shown, const Options& options) {
  const auto unreadable = [&] { return failure("%@ is damaged: its vesk-package.json can't be read.", {shown}); };
  auto value = JSONValue::decode(headerBytes(scratch / headerName));
  // The format first: a newer one may change every other key.
  const JSONValue* format = value ? (*value)["format"] : nullptr;
  if (!format || !format->intValue()) return tl::unexpected(unreadable());
  // Only a higher number is turned away as newer; the current format and lower ones go on to
  // Header::fromJSON.
  if (*format->intValue() > currentFormat) {
    return tl::unexpected(failure("%@ was made by a newer Vesk. Update Vesk to import it.", {shown}));
  }
  auto header = Header::fromJSON(*value);
  if (!header) return tl::unexpected(unreadable());
  const fs::path plugin = scratch / "plugin";
  // What is hashed and validated must be what is installed: not a link to something beside it.
  struct stat status {};
  // lstat looks at the link itself. This has to come before holdsManifest, which would follow it.
  if (::lstat(plugin.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return tl::unexpected(failure("%@ is damaged: its plugin folder is a link.", {shown}));
  }
  if (!holdsManifest(plugin)) return tl::unexpected(failure("%@ is damaged: it has no plugin inside.", {shown}));
  // The scratch folder goes along into the result, so that Opened::discard can remove it.
  auto result = opened(plugin, scratch, options);
  if (!result) return result;
  // Compared before the hash, since a different name has a clearer sentence than a changed hash.
  if (result->name != header->name) {
    return tl::unexpected(
        failure("%@ is damaged: it says it's %@, and what's inside is %@.", {shown, header->name, result->name}));
  }
  // pack computed the header's hash with the same treeHash over the copied folder, so a change to
  // what is hashed must be made for both sides at once or older packages stop opening.
  if (result->hash != header->hash) {
    return tl::unexpected(failure("%@ is damaged, or something in it changed after it was exported.", {shown}));
  }
  return result;
}

tl::expected<fs::path, Failure> findPlugin(const fs::path& folder, const std::string& shown) {
  // A manifest at the top wins, and the folders below aren't looked at.
  if (holdsManifest(folder)) return folder;
  std::vector<std::string> found;
  std::error_code ec;
  // The error code keeps the iterator from throwing; an error ends the walk with what was found so
  // far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (holdsManifest(it->path())) found.push_back(it->path().filename().string());
  }
  if (found.size() == 1) {
    // holdsManifest follows links, so the one folder found may be a link; installing needs a real
    // folder.
    if (!PluginTree::isOwnFolder(folder / found.front())) {
      return tl::unexpected(failure("%@ holds its plugin as a link: %@.", {shown, found.front()}));
    }
    return folder / found.front();
  }
  if (found.empty()) {
    return tl::unexpected(
        failure("%@ has no Vesk plugin in it: no .vesk-plugin/plugin.json at its top or one folder down.", {shown}));
  }
  // Directory order isn't defined, so the names are sorted to give a steady sentence.
  std::sort(found.begin(), found.end());
  std::string names;
  for (const std::string& name : found) names += (names.empty() ? "" : ", ") + name;
  return tl::unexpected(
      failure("%@ holds %lld plugins: %@. Import them one at a time.", {shown, number(found.size()), names}));
}

tl::expected<Opened, Failure> openArchive(const fs::path& path, const Options& options) {
  const std::string shown = lastComponent(path);
  // Unless keep is called, the folder is removed along with this object, so every early return
  // below cleans up after itself.
  auto scratch = PluginArchive::ScratchFolder::make(kScratchPrefix, options.scratchBase);
  if (!scratch) return tl::unexpected(failure(scratch.error()));
  if (auto unpacked = PluginArchive::unpack(path, scratch->path(), options.limits); !unpacked) {
    return tl::unexpected(Failure{archiveSentence(unpacked.error(), shown, options.limits), std::nullopt});
  }
  tl::expected<Opened, Failure> result;
  struct stat status {};
  // The header's presence decides, not the extension: a package renamed to .zip still has its name
  // and hash compared. lstat counts a link by that name as present too.
  if (::lstat((scratch->path() / headerName).c_str(), &status) == 0) {
    result = openPackage(scratch->path(), shown, options);
  } else if (unicode::lowercased(path.extension().string()) == "." + std::string(fileExtension)) {
    return tl::unexpected(failure("%@ isn't a Vesk plugin: it has no vesk-package.json.", {shown}));
  } else {
    auto plugin = findPlugin(scratch->path(), shown);
    if (!plugin) return tl::unexpected(plugin.error());
    result = opened(*plugin, scratch->path(), options);
  }
  // From here the folder belongs to the result, and whoever holds it must call Opened::discard
  // when done. On failure it goes with `scratch`.
  if (result) scratch->keep();
  return result;
}

// The plugin copied into "<scratch>/plugin" by the copy rules, counted,
// hashed, its header written beside it and both zipped into
// "<scratch>/package.zip"; the number of files packed. The checks' verdict,
// when it is already a refusal before zip would run, spares it.
tl::expected<std::int64_t, Failure> pack(const PluginManifest& manifest, const fs::path& folder, const fs::path& scratch,
                                         const Options& options, std::vector<std::string>& leftOut,
                                         ChecksBeside& checks) {
  // openPackage looks for this same name, so the two must change together. Mode 0700 keeps the
  // copy to its owner.
  const fs::path copy = scratch / "plugin";
  if (::mkdir(copy.c_str(), 0700) != 0) return tl::unexpected(failure(lastSystemError("mkdir", copy.string())));
  PluginPackageFiles::Tally tally;
  // Used twice: for the tally of the copying and for the recount of the copy.
  const auto tooBig = [&](std::uint64_t files, std::uint64_t bytes) {
    return failure(
        "It's too big to export: %lld files, %lld MB, and the most is %lld files, %lld MB. Whatever is rebuilt from a "
        "lockfile can stay out of it.",
        {number(files), megabytes(bytes), number(options.limits.entries), megabytes(options.limits.bytes)});
  };
  // Two sets of bounds go in: the files and bytes a package may hold, and the entries and name
  // bytes a plugin folder may be listed within. leftOut is filled on the way and is reported by
  // exportTo.
  auto copied = PluginPackageFiles::copyTree(folder, copy, leftOut, tally, options.limits.entries, options.limits.bytes,
                                             PluginLimits::kMostEntries, options.limits.names);
  if (!copied) {
    const auto& problem = copied.error();
    using Cut = PluginTree::Listing::Cut;
    // Each kind returns its own failure. The first two are bounds of the listing, so they are
    // worded by pastBound just like a cut listing.
    switch (problem.kind) {
      case PluginPackageFiles::CopyProblem::Kind::entries:
        return tl::unexpected(pastBound(kNotExported, manifest.name, Cut::entries, options));
      case PluginPackageFiles::CopyProblem::Kind::nameBytes:
        return tl::unexpected(pastBound(kNotExported, manifest.name, Cut::nameBytes, options));
      case PluginPackageFiles::CopyProblem::Kind::linkOutside:
        return tl::unexpected(failure("%@ has a link that leads outside its folder: %@.", {manifest.name, problem.path}));
      case PluginPackageFiles::CopyProblem::Kind::notPlain:
        return tl::unexpected(failure("%@ holds something that isn't a file, a folder or a link: %@.",
                                      {manifest.name, problem.path}));
      case PluginPackageFiles::CopyProblem::Kind::system: return tl::unexpected(failure(problem.system));
    }
  }
  // Judged before the copy is listed and hashed, so a folder that is too big doesn't cost that
  // work.
  if (tally.files > options.limits.entries || tally.bytes > options.limits.bytes) {
    return tl::unexpected(tooBig(tally.files, tally.bytes));
  }

  // What is packed is what was copied: counted, measured and hashed there, within the bounds it was copied by.
  const PluginTree::Listing listed = PluginTree::list(copy, listingBounds(options));
  if (listed.cut) return tl::unexpected(pastBound(kNotExported, manifest.name, listed.cutBy, options));
  const auto hashes = PluginTree::hashes(copy, listed);
  std::uint64_t total = 0;
  for (const auto& [path, hash] : hashes) {
    struct stat status {};
    // lstat, so a link counts with its own small size and not with that of its target. A path that
    // can't be examined adds nothing.
    if (::lstat((copy / path).c_str(), &status) == 0) total += static_cast<std::uint64_t>(status.st_size);
  }
  // The same two limits that openArchive gives to unpack, so with equal options the export is
  // measured by what an import would allow.
  if (total > options.limits.bytes || hashes.size() > options.limits.entries) {
    return tl::unexpected(tooBig(hashes.size(), total));
  }

  // Filled by position, so the values must stay in the order in which Header declares its fields.
  // The hash and the file count both come from the copy, not from the original folder.
  const Header header{currentFormat,
                      manifest.name,
                      manifest.version,
                      PluginTree::treeHash(hashes),
                      static_cast<std::int64_t>(hashes.size()),
                      std::string(veskVersion)};
  auto text = header.json().encode(JSONWriteOptions{.pretty = true, .escapeSlashes = false});
  if (!text) return tl::unexpected(failure("Couldn't pack it: %@", {text.error().description()}));
  if (auto written = DurableFile::write(*text, scratch / headerName); !written) {
    return tl::unexpected(failure(written.error()));
  }
  // Doesn't wait: if the checks are still running, zip starts and exportTo asks for the verdict
  // afterwards. refusal is then sure to hold a failure, because refusedAlready has seen one.
  if (checks.refusedAlready()) return tl::unexpected(*checks.refusal());

  const fs::path zipped = scratch / "package.zip";
  // Run inside scratch, so the entries get relative names with the header and "plugin" at the top,
  // where openArchive looks. -r takes the whole tree, -y stores links as links instead of their
  // targets, -X leaves out extra file attributes and -q drops the progress lines. Naming the two
  // inputs keeps package.zip out of itself.
  const auto zippedBy = PluginArchive::run(std::string(kZip), {"-q", "-r", "-y", "-X", zipped.string(), std::string(headerName), "plugin"},
                                           scratch);
  if (zippedBy.status != 0) return tl::unexpected(failure("Couldn't pack it: %@", {zippedBy.output}));
  return static_cast<std::int64_t>(hashes.size());
}

}  // namespace

// The keys must match those read in fromJSON. "format" in particular must stay an integer at the
// top level, since openPackage reads it before anything else.
JSONValue Header::json() const {
  return JSONValue(JSONValue::Object{{"format", JSONValue(format)},
                                     {"name", JSONValue(name)},
                                     {"version", JSONValue(version)},
                                     {"hash", JSONValue(hash)},
                                     {"files", JSONValue(files)},
                                     {"exportedBy", JSONValue(exportedBy)}});
}

tl::expected<Header, JSONError> Header::fromJSON(const JSONValue& value) {
  JSONObjectReader reader(value);
  Header header;
  // No read is checked on its own; finish decides at the end whether the header or an error comes
  // back.
  header.format = reader.integer("format");
  header.name = reader.string("name");
  header.version = reader.string("version");
  header.hash = reader.string("hash");
  header.files = reader.integer("files");
  header.exportedBy = reader.string("exportedBy");
  return reader.finish(std::move(header));
}

std::string Exported::text() const {
  // Names and paths come from the plugin's folder: hidden characters show as marks.
  const auto shown = [](std::string_view text) { return VisibleText::marked(text); };
  // One file takes the singular; zero and all other counts take the plural.
  std::string out = PluginSentence::shown(files == 1 ? "Exported %@ %@ to %@, %lld file." : "Exported %@ %@ to %@, %lld files.",
                                          {shown(name), shown(version), shown(file.string()), std::to_string(files)});
  out += '\n';
  // The line appears only when something was left out, so an ordinary export stays at two lines.
  if (!leftOut.empty()) {
    std::string paths;
    for (const std::string& path : leftOut) paths += (paths.empty() ? "" : ", ") + shown(path);
    out += PluginSentence::shown("Left out, in case they hold secrets: %@", {paths});
    out += '\n';
  }
  out += PluginSentence::shown("Its settings aren't in it. To bring it in, double-click it or run vesk plugin import.");
  out += '\n';
  return out;
}

void Opened::discard() const {
  // A folder opened in place has no scratch, so nothing is removed and the person's own folder
  // stays untouched.
  if (scratch) PluginArchive::removeTree(*scratch);
}

std::string archiveSentence(PluginArchive::Problem problem, std::string_view shownName,
                            const PluginArchive::Limits& limits) {
  using Kind = PluginArchive::Problem::Kind;
  // Entry names come from the archive: their hiding characters are shown as marks.
  const std::string shown = VisibleText::marked(shownName);
  // `problem` is taken by value, so its entry can be marked here without changing the caller's.
  problem.entry = VisibleText::marked(problem.entry);
  switch (problem.kind) {
    case Kind::notZip:
    case Kind::damaged: return PluginSentence::shown("%@ won't open: it isn't a zip, or it's damaged.", {shown});
    case Kind::tooManyFiles:
      return PluginSentence::shown("%@ has too many files: %lld, and the most is %lld.",
                                   {shown, number(problem.count), number(limits.entries)});
    case Kind::outside: return PluginSentence::shown("%@ has a file outside itself: %@.", {shown, problem.entry});
    case Kind::insideLink: return PluginSentence::shown("%@ has files inside a link: %@.", {shown, problem.entry});
    case Kind::linkOutside:
      return PluginSentence::shown("%@ has a link that leads outside itself: %@.", {shown, problem.entry});
    case Kind::notPlain:
      return PluginSentence::shown("%@ holds something that isn't a file, a folder or a link: %@.", {shown, problem.entry});
    case Kind::tooBig:
      // count holds bytes for this kind, while for tooManyFiles it is a number of files.
      return PluginSentence::shown("%@ is too big: it unpacks to %lld MB, and the most is %lld MB.",
                                   {shown, megabytes(problem.count), megabytes(limits.bytes)});
    case Kind::longNames:
      return PluginSentence::shown(
          "%@ won't be unpacked: %@.",
          {shown, PluginPass::boundSentence(PluginTree::Listing::Cut::nameBytes, limits.entries, limits.names)});
    // Has no entry or number to show, so it falls through to the general sentence below.
    case Kind::unwritable: break;
  }
  return PluginSentence::shown("Couldn't unpack %@.", {shown});
}

// The manifest parameter is unused: the check reads the folder itself. The parameter is there to
// fit Validate, so that this function can stand in when the options bring no check.
std::vector<PluginIssue> validatePlugin(const PluginManifest&, const fs::path& folder, std::string_view version) {
  // Judged from what one pass read of the folder, as a scan judges it.
  PluginCheck::Options options;
  options.veskVersion = std::string(version);
  PluginCheck::Checked checked = PluginCheck::check(folder, options);
  // A folder that can't be checked becomes a single error, which makes requireValid refuse it like
  // any other faulty plugin.
  if (checked.problem) return {{PluginIssue::Severity::error, std::move(*checked.problem)}};
  return std::move(checked.issues);
}

// For "notes" and "1.2.0" this gives "notes-1.2.0." followed by the extension. Both parts are used
// as they come.
std::string defaultFileName(std::string_view name, std::string_view version) {
  return std::string(name) + "-" + std::string(version) + "." + std::string(fileExtension);
}

tl::expected<Exported, Failure> exportTo(const fs::path& folder, const fs::path& file, const Options& options) {
  auto manifest = PluginManifest::load(folder);
  if (!manifest) return tl::unexpected(Failure{VisibleText::marked(PluginManifest::explain(manifest.error())), std::nullopt});

  // Started before the copying so that the two overlap; declared after the manifest, which the
  // thread reads.
  ChecksBeside checks(*manifest, folder, options);
  auto scratch = PluginArchive::ScratchFolder::make(kScratchPrefix, options.scratchBase);
  if (!scratch) {
    // Even without a scratch folder the verdict is awaited, so an invalid plugin is reported as
    // invalid and not as a failure of the disk.
    if (auto refused = checks.refusal()) return tl::unexpected(*refused);
    return tl::unexpected(failure(scratch.error()));
  }
  std::vector<std::string> leftOut;
  auto packed = pack(*manifest, folder, scratch->path(), options, leftOut, checks);
  // Must stay before install: pack may have finished while the checks were still running, and
  // nothing may reach `file` until they pass. It also comes before pack's own failure, so the
  // checks' errors are given first.
  if (auto refused = checks.refusal()) return tl::unexpected(*refused);
  if (!packed) return tl::unexpected(packed.error());

  // The copy goes while the package is flushed into place.
  std::jthread tidying;
  try {
    // Removes only the copy; package.zip beside it is still needed by install. `tidying` is
    // declared after `scratch`, so it is joined before the scratch folder itself is removed.
    tidying = std::jthread([copy = scratch->path() / "plugin"] { PluginArchive::removeTree(copy); });
  } catch (const std::system_error&) {
    // no thread to be had: it goes with the scratch folder
  }
  if (auto installed = PluginPackageFiles::install(scratch->path() / "package.zip", file); !installed) {
    return tl::unexpected(failure(installed.error()));
  }
  // Sorted here because Exported::text prints the paths in the order it is given.
  std::sort(leftOut.begin(), leftOut.end());
  return Exported{manifest->name, manifest->version, file, *packed, std::move(leftOut)};
}

tl::expected<Opened, Failure> open(const fs::path& path, const Options& options) {
  struct stat status {};
  // stat follows links, so a link whose target is gone is reported as nothing there, as is any
  // other failure to examine the path.
  if (::stat(path.c_str(), &status) != 0) return tl::unexpected(failure("There's nothing at %@.", {path.string()}));
  if (S_ISDIR(status.st_mode)) {
    // A link to a folder passes S_ISDIR, since stat looked at the target; it is turned away here
    // so that the folder opened is the one named.
    if (!PluginTree::isOwnFolder(path)) {
      return tl::unexpected(failure("%@ is a link. Import the folder it leads to.", {lastComponent(path)}));
    }
    if (!holdsManifest(path)) {
      return tl::unexpected(failure("%@ isn't a plugin: it has no .vesk-plugin/plugin.json.", {lastComponent(path)}));
    }
    // No scratch: the folder is used where it lies, and discarding the result leaves it alone.
    return opened(path, std::nullopt, options);
  }
  // Whatever isn't a folder is treated as an archive; a file that isn't a zip is refused by
  // unpack, and archiveSentence words it.
  return openArchive(path, options);
}

}  // namespace vesk::PluginPackage
