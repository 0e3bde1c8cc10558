#include "VeskCore/plugins/plugin_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/version.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_library.h"

namespace vesk::PluginLibrary {

namespace {

constexpr std::size_t kStatDigestLength = 32;

// The cache's first line: a file without it (an older cache, another form) is not read.
constexpr std::string_view kHeader = "vesk plugin cache 3\n";
// A field's length is at most this many decimal digits.
constexpr std::size_t kMostLengthDigits = 10;

// A field: its length in decimal, ":", its bytes, ";".
void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ';';
}

// An optional field: "-" when absent.
void putOptional(std::string& out, const std::optional<std::string>& field) {
  if (field) {
    put(out, *field);
  } else {
    out += '-';
  }
}

std::string compact(const JSONValue& value) {
  std::string out;
  if (!value.encodeInto(out)) return "null";
  return out;
}

// The fields of a cache's bytes, taken in place one after another. The
// first that doesn't parse fails it, and every later take answers nothing.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && rest_.empty(); }
  const char* at() const { return rest_.data(); }

  std::string_view take() {
    if (!ok_) return {};
    std::size_t length = 0;
    std::size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      if (digits == kMostLengthDigits) return fail();
      length = length * 10 + static_cast<std::size_t>(rest_[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits == rest_.size() || rest_[digits] != ':') return fail();
    // Room for the bytes and the closing ";".
    const std::size_t room = rest_.size() - digits - 1;
    if (length >= room || rest_[digits + 1 + length] != ';') return fail();
    const std::string_view field = rest_.substr(digits + 1, length);
    rest_.remove_prefix(digits + 2 + length);
    return field;
  }

  std::optional<std::string_view> takeOptional() {
    if (ok_ && !rest_.empty() && rest_.front() == '-') {
      rest_.remove_prefix(1);
      return std::nullopt;
    }
    const std::string_view field = take();
    if (!ok_) return std::nullopt;
    return field;
  }

  // A count written as a field of decimal digits.
  std::size_t count() {
    const std::string_view field = take();
    if (!ok_) return 0;
    if (field.empty() || field.size() > kMostLengthDigits) return fail(), 0;
    std::size_t out = 0;
    for (const char c : field) {
      if (c < '0' || c > '9') return fail(), 0;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return out;
  }

  std::string_view fail() {
    ok_ = false;
    rest_ = {};
    return {};
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// A stat digest field: one of ours, or "" for none.
bool isStatDigest(std::string_view digest) { return digest.empty() || digest.size() == kStatDigestLength; }

// An entry's body: hash, copy, dependencies, problem, manifest, report and
// findings (the last four optional, the JSON ones compact), then the files
// and the covered places' files, each a count and then for each its path,
// hash and stat digest ("" for none).
void appendBody(std::string& out, const CachedTree& tree) {
  put(out, tree.hash);
  put(out, tree.copy);
  put(out, tree.dependencies);
  putOptional(out, tree.problem);
  putOptional(out, tree.manifest ? std::optional(compact(tree.manifest->encode())) : std::nullopt);
  putOptional(out, tree.report ? std::optional(compact(tree.report->json())) : std::nullopt);
  std::optional<std::string> issues;
  if (tree.issues) {
    JSONValue::Array array;
    for (const PluginIssue& issue : *tree.issues) array.push_back(issue.json());
    issues = compact(JSONValue(std::move(array)));
  }
  putOptional(out, issues);
  for (const auto* hashes : {&tree.files, &tree.covered}) {
    put(out, std::to_string(hashes->size()));
    for (const auto& [path, hash] : *hashes) {
      put(out, path);
      put(out, hash);
      const auto line = tree.stats.find(path);
      put(out, line != tree.stats.end() && line->second.size() == kStatDigestLength ? std::string_view(line->second)
                                                                                     : std::string_view());
    }
  }
}

// Whether a body is whole: every field there, each stat digest one of ours, nothing after.
bool wholeBody(std::string_view body) {
  Fields fields(body);
  for (int i = 0; i < 3; ++i) fields.take();
  for (int i = 0; i < 4; ++i) fields.takeOptional();
  for (int part = 0; part < 2 && fields.ok(); ++part) {
    const std::size_t count = fields.count();
    for (std::size_t i = 0; i < count && fields.ok(); ++i) {
      fields.take();
      fields.take();
      if (!isStatDigest(fields.take())) fields.fail();
    }
  }
  return fields.done();
}

// The body decoded: all of it, or without the stat digests and covered places.
std::optional<CachedTree> decodeBody(const CacheFile::Frame& frame, bool withStatus) {
  CachedTree tree;
  tree.fingerprint = frame.fingerprint;
  if (frame.checkedBy) tree.checkedBy = std::string(*frame.checkedBy);
  Fields fields(frame.body);
  tree.hash = fields.take();
  tree.copy = fields.take();
  tree.dependencies = fields.take();
  if (const auto problem = fields.takeOptional()) tree.problem = std::string(*problem);
  const auto manifest = fields.takeOptional();
  const auto report = fields.takeOptional();
  const auto issues = fields.takeOptional();
  if (!fields.ok()) return std::nullopt;
  if (manifest) {
    auto value = JSONValue::decode(*manifest);
    if (!value) return std::nullopt;
    auto decoded = PluginManifest::fromJSON(*value);
    if (!decoded) return std::nullopt;
    tree.manifest = std::move(*decoded);
  }
  if (report) {
    auto value = JSONValue::decode(*report);
    if (!value) return std::nullopt;
    tree.report = PluginSummary::Report::fromJSON(*value);
    if (!tree.report) return std::nullopt;
  }
  if (issues) {
    auto value = JSONValue::decode(*issues);
    if (!value || !value->arrayValue()) return std::nullopt;
    tree.issues.emplace();
    for (const JSONValue& issue : *value->arrayValue()) {
      auto decoded = PluginIssue::fromJSON(issue);
      if (!decoded) return std::nullopt;
      tree.issues->push_back(std::move(*decoded));
    }
  }
  for (auto* hashes : {&tree.files, &tree.covered}) {
    const std::size_t count = fields.count();
    for (std::size_t i = 0; i < count && fields.ok(); ++i) {
      const std::string_view path = fields.take();
      const std::string_view hash = fields.take();
      const std::string_view digest = fields.take();
      const auto entry = hashes->emplace_hint(hashes->end(), path, hash);
      if (withStatus && !digest.empty()) tree.stats.emplace(entry->first, digest);
    }
    // Shown unread, a plugin needs neither its stat digests nor its covered places' hashes.
    if (!withStatus) break;
  }
  if (!fields.ok()) return std::nullopt;
  return tree;
}

// The approvals' summary: a count, then for each approval in ascending
// order of names its name, hash, version, "1" when enabled or "0", and its
// dependencies, copy and report (each optional).
std::string summaryBody(const std::map<std::string, Approval>& approvals) {
  std::string out;
  put(out, std::to_string(approvals.size()));
  for (const auto& [name, approval] : approvals) {
    put(out, name);
    put(out, approval.hash);
    put(out, approval.version);
    put(out, approval.enabled ? "1" : "0");
    putOptional(out, approval.dependencies);
    putOptional(out, approval.copy);
    putOptional(out, approval.report);
  }
  return out;
}

std::optional<std::string> optionalText(const std::optional<std::string_view>& field) {
  return field ? std::optional<std::string>(*field) : std::nullopt;
}

// The summary decoded; nothing when it isn't one whole (names strictly ascending).
std::optional<std::map<std::string, Approval>> decodeSummary(std::string_view body) {
  Fields fields(body);
  const std::size_t count = fields.count();
  std::map<std::string, Approval> out;
  for (std::size_t i = 0; i < count && fields.ok(); ++i) {
    const std::string_view name = fields.take();
    Approval approval;
    approval.hash = fields.take();
    approval.version = fields.take();
    const std::string_view enabled = fields.take();
    approval.dependencies = optionalText(fields.takeOptional());
    approval.copy = optionalText(fields.takeOptional());
    approval.report = optionalText(fields.takeOptional());
    if (!fields.ok() || (enabled != "1" && enabled != "0")) return std::nullopt;
    if (!out.empty() && std::string_view(out.rbegin()->first) >= name) return std::nullopt;
    approval.enabled = enabled == "1";
    out.emplace_hint(out.end(), name, std::move(approval));
  }
  if (!fields.done()) return std::nullopt;
  return out;
}

}  // namespace

CacheFile::CacheFile() : bytes_(std::make_unique<std::string>()) {}
CacheFile::CacheFile(CacheFile&&) noexcept = default;
CacheFile& CacheFile::operator=(CacheFile&&) noexcept = default;
CacheFile::~CacheFile() = default;

std::optional<CacheFile> CacheFile::parse(std::string bytes) {
  CacheFile out;
  *out.bytes_ = std::move(bytes);
  const std::string_view all = *out.bytes_;
  if (!all.starts_with(kHeader)) return std::nullopt;
  Fields fields(all.substr(kHeader.size()));
  const char* summaryStart = fields.at();
  const std::string_view digest = fields.take();
  const std::string_view summary = fields.take();
  if (!fields.ok()) return std::nullopt;
  auto approvals = decodeSummary(summary);
  if (!approvals) return std::nullopt;
  out.approvalsDigest_ = digest;
  out.approvals_ = std::move(*approvals);
  out.approvalsBytes_ = std::string_view(summaryStart, static_cast<std::size_t>(fields.at() - summaryStart));
  const std::string* last = nullptr;
  while (!fields.done()) {
    const char* start = fields.at();
    const std::string_view name = fields.take();
    Frame frame;
    frame.fingerprint = fields.take();
    frame.checkedBy = fields.takeOptional();
    frame.body = fields.take();
    if (!fields.ok() || !wholeBody(frame.body)) return std::nullopt;
    // Names strictly ascending: none twice.
    if (last && std::string_view(*last) >= name) return std::nullopt;
    frame.whole = std::string_view(start, static_cast<std::size_t>(frame.body.data() + frame.body.size() + 1 - start));
    last = &out.frames_.emplace_hint(out.frames_.end(), name, frame)->first;
  }
  return out;
}

CacheFile CacheFile::read(std::uint64_t largest) {
  auto bytes = PluginFileRead::bytes(
      cacheFile(), static_cast<std::size_t>(std::min<std::uint64_t>(largest, std::numeric_limits<std::size_t>::max())));
  if (!bytes) return {};
  auto parsed = parse(std::move(*bytes));
  return parsed ? std::move(*parsed) : CacheFile{};
}

const CacheFile::Frame* CacheFile::find(std::string_view name) const {
  const auto found = frames_.find(name);
  return found == frames_.end() ? nullptr : &found->second;
}

std::optional<CachedTree> CacheFile::tree(std::string_view name) const {
  const Frame* frame = find(name);
  return frame ? decodeBody(*frame, true) : std::nullopt;
}

std::optional<CachedTree> CacheFile::shown(std::string_view name) const {
  const Frame* frame = find(name);
  return frame ? decodeBody(*frame, false) : std::nullopt;
}

std::string CacheFile::copyOf(std::string_view name) const {
  const Frame* frame = find(name);
  if (!frame) return {};
  Fields fields(frame->body);
  fields.take();
  return std::string(fields.take());
}

CacheText::CacheText() : CacheText(std::string(), {}) {}

CacheText::CacheText(const std::string& approvalsDigest, const std::map<std::string, Approval>& approvals)
    : text_(kHeader) {
  put(text_, approvalsDigest);
  put(text_, approvalsDigest.empty() ? summaryBody({}) : summaryBody(approvals));
}

CacheText::CacheText(const CacheFile& summaryOf) : text_(kHeader) {
  if (summaryOf.approvalsBytes().empty()) {
    put(text_, "");
    put(text_, summaryBody({}));
  } else {
    text_ += summaryOf.approvalsBytes();
  }
}

void CacheText::add(const std::string& name, const CachedTree& tree) {
  put(text_, name);
  put(text_, tree.fingerprint);
  putOptional(text_, tree.checkedBy);
  std::string body;
  appendBody(body, tree);
  put(text_, body);
}

void CacheText::keep(std::string_view, const CacheFile::Frame& frame) { text_ += frame.whole; }

std::string cacheText(const CachedTrees& trees) {
  CacheText text;
  for (const auto& [name, tree] : trees) text.add(name, tree);
  return text.text();
}

std::optional<CachedTrees> decodeCache(std::string bytes) {
  const auto file = CacheFile::parse(std::move(bytes));
  if (!file) return std::nullopt;
  CachedTrees trees;
  for (const auto& [name, frame] : file->frames()) {
    auto tree = decodeBody(frame, true);
    if (!tree) return std::nullopt;
    trees.emplace_hint(trees.end(), name, std::move(*tree));
  }
  return trees;
}

std::string statDigest(std::string_view statLine) {
  return platform::hexDigest(platform::sha256(statLine), kStatDigestLength / 2);
}

std::filesystem::path cacheFile() { return VeskPaths::supportDirectory() / "plugin-cache"; }

const std::string& checkVersion() {
  // Function-local statics are made once, safely against concurrent first use.
  // The table's size is counted, not parsed: a scan that needs no language makes no snapshot.
  static const std::string made =
      fmt::format("{}-{}-{}", kVersion, PluginManifest::currentAPI, LanguageCatalog::count());
  return made;
}

std::uint64_t cacheBound(std::uint64_t entries, std::uint64_t nameBytes, std::uint64_t plugins) {
  // An entry: its path's hash (68 bytes beside the name), status digest (32)
  // and up to three findings that name it (each under 160 beside the name).
  constexpr std::uint64_t kEntry = 68 + 32 + 3 * 160;
  constexpr std::uint64_t kNameTimes = 4;
  // A plugin: its manifest, written again and quoted by its findings; its
  // report (bounded lines, each written escaped); its name and fixed members.
  constexpr std::uint64_t kPlugin = 8 * PluginManifest::maxFileSize + (4u << 20) + (16u << 10);
  const auto times = [](std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
  };
  const auto plus = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  return plus(plus(times(entries, kEntry), times(nameBytes, kNameTimes)), times(plugins, kPlugin));
}

std::uint64_t usualCacheBound() {
  std::uint64_t plugins = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) ++plugins;
  return cacheBound(kLibraryEntries, kLibraryNameBytes, plugins);
}

CachedTrees readCache(std::uint64_t largest) {
  const CacheFile file = CacheFile::read(largest);
  CachedTrees trees;
  for (const auto& [name, frame] : file.frames()) {
    auto tree = file.tree(name);
    if (!tree) return {};
    trees.emplace_hint(trees.end(), name, std::move(*tree));
  }
  return trees;
}

tl::expected<void, SystemError> writeCache(const CacheText& text) {
  std::error_code ec;
  std::filesystem::create_directories(VeskPaths::supportDirectory(), ec);
  return DurableFile::write(text.text(), cacheFile());
}

tl::expected<void, SystemError> writeCache(const CachedTrees& trees) {
  CacheText text;
  for (const auto& [name, tree] : trees) text.add(name, tree);
  return writeCache(text);
}

}  // namespace vesk::PluginLibrary
