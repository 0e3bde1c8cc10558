/*
 * Turns workspaces into the JSON values of the two stored forms and back, without touching a file
 * itself. Going out, LayoutFile::of copies a workspace into a plain value and jsonValue builds the
 * members from it. Coming in, each fromJSON gathers its members through one JSONObjectReader,
 * whose finish answers either the whole value or an error. A workspace is then rebuilt in two
 * steps: fresh makes it from its index entry, and apply puts the decoded layout file into it.
 */
#include "VeskCore/workspace/workspace_store_files.h"

#include <algorithm>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/workspace/finite_numbers.h"
#include "VeskCore/workspace/json_members.h"

namespace vesk::WorkspaceStoreFiles {
namespace {

// Every element read with T::fromJSON; the first that fails fails the reader.
template <class T>
std::optional<std::vector<T>> elements(JSONObjectReader& r, const JSONValue::Array* a) {
  // Nothing here means an absent member or a failed read; the caller need not tell them apart,
  // because a failure stays in the reader and surfaces in finish.
  if (!a) return std::nullopt;
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto decoded = r.take(T::fromJSON(e));
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Saved items never fail: any element is a record.
std::vector<SavedItem> savedItems(const JSONValue::Array* a) {
  std::vector<SavedItem> out;
  if (!a) return out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(SavedItem::fromJSON(e));
  return out;
}

}  // namespace

JSONValue IndexEntry::jsonValue() const {
  JSONValue::Object o{{"id", JSONValue(id)}, {"name", JSONValue(name)}, {"folders", json_members::strings(folders)}};
  json_members::put(o, "remote", remote);
  return JSONValue(std::move(o));
}

tl::expected<IndexEntry, JSONError> IndexEntry::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  IndexEntry entry;
  // Reading goes on after a bad member; the half-filled entry never gets out, since finish answers
  // the error in its place.
  entry.id = r.string("id");
  entry.name = r.string("name");
  entry.folders = r.strings("folders");
  entry.remote = r.optionalString("remote");
  return r.finish(std::move(entry));
}

namespace {

// An integer "version"; one beyond 64 bits reads as the largest (or
// smallest) there is, so that it still counts as newer (or older).
std::optional<std::int64_t> versionNumber(const JSONValue& value) {
  if (auto whole = value.intValue()) return whole;
  auto number = value.numberValue();
  if (!number) return std::nullopt;
  // 0x1p63 is one above INT64_MAX and exact as a double, which INT64_MAX is not. So 1e19 reads as
  // INT64_MAX and -1e19 as INT64_MIN, while -0x1p63 itself still fits and is not clamped.
  if (*number >= 0x1p63) return INT64_MAX;
  if (*number < -0x1p63) return INT64_MIN;
  return std::nullopt;
}

}  // namespace

JSONValue Index::jsonValue() const {
  JSONValue::Object o{{"version", JSONValue(version)}, {"workspaces", json_members::array(workspaces)}};
  json_members::put(o, "activeID", activeID);
  // An empty list is still written, as an empty array; only an absent one leaves the member out,
  // so the two stay distinct after a reload.
  if (windows) o.emplace("windows", json_members::array(*windows));
  return JSONValue(std::move(o));
}

tl::expected<Index, JSONError> Index::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  Index index;
  if (const JSONValue* version = r.member("version")) {
    if (auto number = versionNumber(*version)) {
      index.version = *number;
    } else {
      r.fail(jsonWrongKind("version", "an Int"));
    }
  }
  index.activeID = r.optionalString("activeID");
  // The empty fallback only fills the field: when an entry does not read, the reader has already
  // failed and finish drops the index.
  index.workspaces = elements<IndexEntry>(r, r.array("workspaces")).value_or(std::vector<IndexEntry>{});
  index.windows = elements<SavedWindow>(r, r.optionalArray("windows"));
  return r.finish(std::move(index));
}

// Does not go through Index::fromJSON, so the version is found even when the other members have a
// shape this build cannot decode.
std::optional<std::int64_t> versionOf(std::string_view indexText) {
  auto value = JSONValue::decode(indexText);
  if (!value) return std::nullopt;
  const JSONValue* version = (*value)["version"];
  if (version == nullptr) return std::nullopt;
  return versionNumber(*version);
}

LayoutFile LayoutFile::of(const Workspace& workspace) {
  Workspace::SavedForm form = workspace.savedForm();
  LayoutFile file;
  file.items = std::move(form.items);
  file.layout = std::move(form.layout);
  file.focusedGroup = workspace.focusedGroup();
  file.closed = std::move(form.closed);
  file.expandedFolders = workspace.expandedFolders;
  file.recentFiles = workspace.recentFiles;
  file.groupMRU = workspace.groupMRU;
  // An empty review stays absent here, and apply turns absence back into an empty list, so nothing
  // is lost on the way.
  if (!workspace.review.empty()) file.review = workspace.review;
  file.starts = workspace.starts;
  file.hiddenStartSuggestions = workspace.hiddenStartSuggestions;
  file.version = kFormatVersion;
  return file;
}

JSONValue LayoutFile::jsonValue() const {
  JSONValue::Array itemValues;
  itemValues.reserve(items.size());
  for (const auto& i : items) itemValues.push_back(i.jsonValue());
  JSONValue::Array closedValues;
  closedValues.reserve(closed.size());
  for (const auto& i : closed) closedValues.push_back(i.jsonValue());

  JSONValue::Object o = json_members::object({
      {"items", JSONValue(std::move(itemValues))},
      {"layout", layout.jsonValue()},
      {"focusedGroup", JSONValue(focusedGroup)},
      {"closed", JSONValue(std::move(closedValues))},
  });
  json_members::put(o, "expandedFolders", expandedFolders);
  json_members::put(o, "recentFiles", recentFiles);
  json_members::put(o, "groupMRU", groupMRU);
  if (review) o.emplace("review", finite_numbers::notes(*review));
  if (starts) o.emplace("starts", json_members::array(*starts));
  json_members::put(o, "hiddenStartSuggestions", hiddenStartSuggestions);
  json_members::put(o, "version", version);
  return JSONValue(std::move(o));
}

tl::expected<LayoutFile, JSONError> LayoutFile::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  LayoutFile file;
  file.items = savedItems(r.array("items"));
  if (const JSONValue* layout = r.member("layout")) {
    if (auto node = r.take(PaneNode::fromJSON(*layout))) file.layout = std::move(*node);
  }
  file.focusedGroup = r.string("focusedGroup");
  file.closed = savedItems(r.array("closed"));
  file.expandedFolders = r.optionalStrings("expandedFolders");
  file.recentFiles = r.optionalStrings("recentFiles");
  file.groupMRU = r.optionalStrings("groupMRU");
  file.review = elements<ReviewComment>(r, r.optionalArray("review"));
  file.starts = elements<StartEntry>(r, r.optionalArray("starts"));
  file.hiddenStartSuggestions = r.optionalStrings("hiddenStartSuggestions");
  // "version" is not read, so a decoded file has none and does not compare equal to the value
  // LayoutFile::of made, which carries 1.
  return r.finish(std::move(file));
}

// Id, name, folders and remote come from the index alone; apply leaves them as they are set here.
Workspace fresh(const IndexEntry& entry) {
  Workspace w(entry.id, entry.name, entry.folders);
  w.remote = entry.remote;
  return w;
}

// The order matters: the layout and focus are in place before the items are taken, and the group
// order is set after every call that may change the focus.
void apply(Workspace& workspace, const LayoutFile& file) {
  workspace.layout = file.layout;
  workspace.setFocusedGroup(file.focusedGroup);
  workspace.take(file.items, file.closed);
  // With no tab left, taking the items made one new empty group; it takes
  // the stored layout's first group id, so that an unchanged workspace loads
  // and saves again as the same file (and a kept tab finds its group).
  if (TabGroup* made = workspace.layout.group(); made && made->tabs.empty()) {
    auto stored = file.layout.groups();
    auto isStored = [&](const std::string& id) {
      return std::any_of(stored.begin(), stored.end(), [&](const TabGroup* g) { return g->id == id; });
    };
    // With stored groups g1 and g2 and a new group g7, g7 becomes g1. An empty stored id is not
    // taken over, and a group that already bears a stored id keeps it.
    if (!stored.empty() && !stored.front()->id.empty() && !isStored(made->id)) {
      // Asked before the id changes, since the workspace knows its focused group by id and would
      // otherwise go on naming the old one.
      const bool focused = workspace.focusedGroup() == made->id;
      made->id = stored.front()->id;
      if (focused) workspace.setFocusedGroup(made->id);
    }
  }
  workspace.expandedFolders = file.expandedFolders.value_or(std::vector<std::string>{});
  workspace.recentFiles = file.recentFiles.value_or(std::vector<std::string>{});
  // Set after the focus, so the order ends exactly as stored.
  workspace.groupMRU = file.groupMRU.value_or(std::vector<std::string>{});
  workspace.review = file.review.value_or(std::vector<ReviewComment>{});
  // Copied as optionals, unlike the lists above, so absent and empty remain different and the next
  // save writes the same members.
  workspace.starts = file.starts;
  workspace.hiddenStartSuggestions = file.hiddenStartSuggestions;
}

}  // namespace vesk::WorkspaceStoreFiles
