#include "VeskCore/plugins/plugin_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/version.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/languages/language_catalog.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_library.h"

namespace vesk::PluginLibrary {

namespace {

constexpr std::size_t kStatDigestLength = 32;

// The stat digests as one text: for each path of `files`, then of `covered`,
// in order, its digest or as many "-" when it has none. Kept compact: the
// cache is decoded on every scan.
std::string statsText(const CachedTree& tree) {
  std::string out;
  for (const auto* hashes : {&tree.files, &tree.covered}) {
    for (const auto& [path, hash] : *hashes) {
      const auto line = tree.stats.find(path);
      out += line != tree.stats.end() && line->second.size() == kStatDigestLength ? line->second
                                                                                  : std::string(kStatDigestLength, '-');
    }
  }
  return out;
}

bool readStatsText(std::string_view text, CachedTree& tree) {
  if (text.size() != kStatDigestLength * (tree.files.size() + tree.covered.size())) return false;
  std::size_t at = 0;
  for (const auto* hashes : {&tree.files, &tree.covered}) {
    for (const auto& [path, hash] : *hashes) {
      const std::string_view digest = text.substr(at, kStatDigestLength);
      at += kStatDigestLength;
      if (digest.find_first_not_of('-') != std::string_view::npos) tree.stats.emplace(path, digest);
    }
  }
  return true;
}

JSONValue encodeTree(const CachedTree& tree) {
  JSONValue::Object files;
  for (const auto& [path, hash] : tree.files) files.emplace(path, JSONValue(hash));
  JSONValue::Object out{
      {"fingerprint", JSONValue(tree.fingerprint)},
      {"hash", JSONValue(tree.hash)},
      {"files", JSONValue(std::move(files))},
  };
  if (!tree.stats.empty()) out.emplace("stats", JSONValue(statsText(tree)));
  if (!tree.covered.empty()) {
    JSONValue::Object covered;
    for (const auto& [path, hash] : tree.covered) covered.emplace(path, JSONValue(hash));
    out.emplace("covered", JSONValue(std::move(covered)));
  }
  if (!tree.dependencies.empty()) out.emplace("dependencies", JSONValue(tree.dependencies));
  if (!tree.copy.empty()) out.emplace("copy", JSONValue(tree.copy));
  if (tree.report) out.emplace("report", tree.report->json());
  if (tree.problem) out.emplace("problem", JSONValue(*tree.problem));
  if (tree.checkedBy) out.emplace("checkedBy", JSONValue(*tree.checkedBy));
  if (tree.manifest) out.emplace("manifest", tree.manifest->encode());
  if (tree.issues) {
    JSONValue::Array issues;
    for (const PluginIssue& issue : *tree.issues) issues.push_back(issue.json());
    out.emplace("issues", JSONValue(std::move(issues)));
  }
  return JSONValue(std::move(out));
}

tl::expected<CachedTree, JSONError> decodeTree(JSONValue& value) {
  JSONObjectReader reader(value);
  CachedTree tree;
  tree.fingerprint = reader.string("fingerprint");
  tree.hash = reader.string("hash");
  // A dictionary of paths to hashes, its texts moved out of the decoded value, not copied.
  const auto readHashes = [&](const JSONValue* found, const char* name, auto& into) {
    if (!found) return;
    JSONValue::Object* object = value.mutableObject()->find(name)->second.mutableObject();
    if (!object) return reader.fail(jsonWrongKind(name, "a dictionary"));
    while (!object->empty()) {
      auto node = object->extract(object->begin());
      std::string* hash = node.mapped().mutableString();
      if (!hash) return reader.fail(jsonWrongKind(node.key(), "a string"));
      into.emplace_hint(into.end(), std::move(node.key()), std::move(*hash));
    }
  };
  readHashes(reader.member("files"), "files", tree.files);
  readHashes(reader.optionalMember("covered"), "covered", tree.covered);
  if (const auto stats = reader.optionalString("stats"); stats && !readStatsText(*stats, tree)) {
    reader.fail(JSONError{JSONError::Kind::dataCorrupted, "stats doesn't match files"});
  }
  tree.dependencies = reader.optionalString("dependencies").value_or("");
  tree.copy = reader.optionalString("copy").value_or("");
  if (const JSONValue* report = reader.optionalMember("report")) {
    tree.report = PluginSummary::Report::fromJSON(*report);
    if (!tree.report) reader.fail(JSONError{JSONError::Kind::dataCorrupted, "report isn't a report"});
  }
  tree.problem = reader.optionalString("problem");
  tree.checkedBy = reader.optionalString("checkedBy");
  if (const JSONValue* manifest = reader.optionalMember("manifest")) {
    auto decoded = PluginManifest::fromJSON(*manifest);
    if (decoded) {
      tree.manifest = std::move(*decoded);
    } else {
      reader.fail(JSONError{JSONError::Kind::dataCorrupted, decoded.error().description()});
    }
  }
  if (const JSONValue::Array* issues = reader.optionalArray("issues")) {
    tree.issues.emplace();
    for (const JSONValue& issue : *issues) {
      if (auto decoded = reader.take(PluginIssue::fromJSON(issue))) tree.issues->push_back(std::move(*decoded));
    }
  }
  return reader.finish(std::move(tree));
}

// The JSON text of encodeTree(tree), written straight out: the cache of a
// large plugin holds tens of thousands of paths.
void appendTree(std::string& out, const CachedTree& tree) {
  const auto key = [&](const char* name) {
    if (out.back() != '{') out += ',';
    appendJSONString(out, name);
    out += ':';
  };
  const auto text = [&](const char* name, std::string_view value) {
    key(name);
    appendJSONString(out, value);
  };
  const auto hashes = [&](const char* name, const std::map<std::string, std::string>& map) {
    key(name);
    out += '{';
    bool first = true;
    for (const auto& [path, hash] : map) {
      if (!first) out += ',';
      first = false;
      appendJSONString(out, path);
      out += ':';
      appendJSONString(out, hash);
    }
    out += '}';
  };
  const auto value = [&](const char* name, const JSONValue& json) {
    key(name);
    if (!json.encodeInto(out)) out += "null";
  };
  // Members in ascending order of their keys, as JSONValue writes them.
  out += '{';
  if (tree.checkedBy) text("checkedBy", *tree.checkedBy);
  if (!tree.copy.empty()) text("copy", tree.copy);
  if (!tree.covered.empty()) hashes("covered", tree.covered);
  if (!tree.dependencies.empty()) text("dependencies", tree.dependencies);
  hashes("files", tree.files);
  text("fingerprint", tree.fingerprint);
  text("hash", tree.hash);
  if (tree.issues) {
    JSONValue::Array issues;
    for (const PluginIssue& issue : *tree.issues) issues.push_back(issue.json());
    value("issues", JSONValue(std::move(issues)));
  }
  if (tree.manifest) value("manifest", tree.manifest->encode());
  if (tree.problem) text("problem", *tree.problem);
  if (tree.report) value("report", tree.report->json());
  if (!tree.stats.empty()) text("stats", statsText(tree));
  out += '}';
}

}  // namespace

std::string cacheText(const CachedTrees& trees) {
  std::string out = "{";
  for (const auto& [name, tree] : trees) {
    if (out.size() > 1) out += ',';
    appendJSONString(out, name);
    out += ':';
    appendTree(out, tree);
  }
  out += '}';
  return out;
}

std::string statDigest(std::string_view statLine) {
  return platform::hexDigest(platform::sha256(statLine), kStatDigestLength / 2);
}

std::filesystem::path cacheFile() { return VeskPaths::supportDirectory() / "plugin-cache.json"; }

const std::string& checkVersion() {
  // Function-local statics are made once, safely against concurrent first use.
  static const std::string made =
      fmt::format("{}-{}-{}", kVersion, PluginManifest::currentAPI, LanguageCatalog::all().size());
  return made;
}

JSONValue encodeCache(const CachedTrees& trees) {
  JSONValue::Object out;
  for (const auto& [name, tree] : trees) out.emplace(name, encodeTree(tree));
  return JSONValue(std::move(out));
}

tl::expected<CachedTrees, JSONError> decodeCache(std::string_view bytes) {
  auto value = JSONValue::decode(bytes);
  if (!value) return tl::unexpected(value.error());
  if (value->kind() != JSONValue::Kind::object) {
    return tl::unexpected(JSONError{JSONError::Kind::dataCorrupted, "Expected to decode a dictionary"});
  }
  CachedTrees trees;
  for (auto& [name, entry] : *value->mutableObject()) {
    auto tree = decodeTree(entry);
    if (!tree) return tl::unexpected(tree.error());
    trees.emplace_hint(trees.end(), name, std::move(*tree));
  }
  return trees;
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
  const auto bytes = PluginFileRead::bytes(
      cacheFile(), static_cast<std::size_t>(std::min<std::uint64_t>(largest, std::numeric_limits<std::size_t>::max())));
  if (!bytes) return {};
  auto trees = decodeCache(*bytes);
  return trees ? std::move(*trees) : CachedTrees{};
}

tl::expected<void, SystemError> writeCache(const CachedTrees& trees) {
  std::error_code ec;
  std::filesystem::create_directories(VeskPaths::supportDirectory(), ec);
  return DurableFile::write(cacheText(trees), cacheFile());
}

}  // namespace vesk::PluginLibrary
