/*
 * Builds a workspace, answers the lookups its edits start from, and turns it into a display name,
 * a hash or JSON and back. Groups in the layout hold only item ids while `items` holds the
 * contents, so a lookup often takes two steps: find the group in the tree, then the item by id.
 * Either step can find nothing, and callers must test for nullptr. The pointers answered lead into
 * the workspace itself and do not outlive a change to the tree or the list. hash, jsonValue and
 * fromJSON cover the same fields, so a new field has to be added to all three.
 */
#include "VeskCore/workspace/workspace.h"

#include <algorithm>
#include <charconv>

#include "VeskCore/core/json_object_reader.h"
#include "VeskCore/core/value_hasher.h"
#include "VeskCore/workspace/finite_numbers.h"
#include "VeskCore/workspace/json_members.h"
#include "VeskCore/workspace/vesk_id.h"

namespace vesk {

Workspace::Workspace(std::string workspaceID, std::string workspaceName, std::vector<std::string> workspaceFolders)
    : id(std::move(workspaceID)),
      name(std::move(workspaceName)),
      folders(std::move(workspaceFolders)),
      layout(TabGroup(VeskID::make("g"), {})) {
  // Set directly, not through setFocusedGroup, so groupMRU starts empty although a group is
  // focused.
  focusedGroup_ = layout.group()->id;
}

// The id is taken by value because a caller may pass an element of groupMRU, which the erase would
// otherwise destroy. With groupMRU [a, b, c], focusing c gives [c, a, b]. Whether the layout has
// such a group is not checked here.
void Workspace::setFocusedGroup(std::string groupID) {
  std::erase(groupMRU, groupID);
  groupMRU.insert(groupMRU.begin(), groupID);
  focusedGroup_ = std::move(groupID);
}

// Lookups.

namespace {

// A whole decimal number: an optional sign and digits, nothing else.
std::optional<long long> wholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // from_chars takes no plus sign, and no minus for an unsigned type, so the sign goes first. A
    // second sign, as in "+-5", then fails to parse.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Read as a magnitude so that the most negative number still fits.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Stopping before the end means trailing text, so "3b" is refused just like a number too large
  // for the magnitude.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<unsigned long long>(INT64_MAX) + 1) return std::nullopt;
    // The subtraction is done unsigned, where it wraps; negating the magnitude of the lowest value
    // as a signed number would overflow.
    return static_cast<long long>(0 - magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  return static_cast<long long>(magnitude);
}

}  // namespace

std::string Workspace::shownName(const InterfaceText& display) const {
  if (!folders.empty() || remote) return name;
  if (name == placeholderName) return shownText(display, "Home");
  constexpr std::string_view numbered = "Home ";
  if (name.starts_with(numbered)) {
    // The number is printed from its value, not copied, so "Home 007" shows 7. Text after "Home "
    // that is not a whole number leaves the name as it is.
    if (auto n = wholeNumber(std::string_view(name).substr(numbered.size()))) {
      std::string format = shownText(display, "Home %lld");
      auto at = format.find("%lld");
      // The format is filled by text replacement, not printf, so a translation without the
      // placeholder is simply shown unchanged.
      if (at == std::string::npos) return format;
      return format.replace(at, 4, std::to_string(*n));
    }
  }
  return name;
}

namespace {

// The first group in reading order that matches; walks the tree without copying it.
template <class Match>
const TabGroup* firstGroup(const PaneNode& node, const Match& match) {
  if (const TabGroup* g = node.group()) return match(*g) ? g : nullptr;
  for (const auto& child : node.split()->children) {
    if (const TabGroup* found = firstGroup(child, match)) return found;
  }
  return nullptr;
}

}  // namespace

const TabGroup* Workspace::groupContaining(std::string_view itemID) const {
  return firstGroup(layout, [&](const TabGroup& g) { return g.holds(itemID); });
}

const TabGroup* Workspace::group(std::string_view groupID) const {
  return firstGroup(layout, [&](const TabGroup& g) { return g.id == groupID; });
}

const TabGroup* Workspace::focused() const {
  // The stored focus can name a group that is not in the layout, for instance after decoding, so
  // the first group stands in for it.
  if (const TabGroup* g = group(focusedGroup_)) return g;
  return firstGroup(layout, [](const TabGroup&) { return true; });
}

const Item* Workspace::item(std::string_view itemID) const {
  for (const auto& i : items) {
    if (i.id == itemID) return &i;
  }
  return nullptr;
}

const Item* Workspace::activeItem() const {
  const TabGroup* g = focused();
  if (!g || !g->active()) return nullptr;
  return item(*g->active());
}

std::optional<std::string> Workspace::folder(std::string_view path) const {
  const std::string* best = nullptr;
  for (const auto& f : folders) {
    bool holds = path == f;
    if (!holds && path.starts_with(f)) {
      // The match must end at a slash: "/a/b" holds "/a/b/c" but not "/a/bc". A folder that itself
      // ends in a slash, such as "/", has already passed that boundary.
      holds = (!f.empty() && f.back() == '/') || (path.size() > f.size() && path[f.size()] == '/');
    }
    // Of nested folders the deepest wins: with "/a" and "/a/b", the path "/a/b/c" belongs to
    // "/a/b". Of equally long ones the first stays.
    if (holds && (!best || f.size() > best->size())) best = &f;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string Workspace::relativePath(std::string_view path) const {
  auto f = folder(path);
  if (!f || path == *f) return std::string(path);
  // What remains may begin with a slash: "/a/b/c" below "/a/b" leaves "/c", which becomes "c".
  std::string_view rest = path.substr(f->size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

const Item* Workspace::fileItem(std::string_view path) const {
  for (const auto& i : items) {
    if (const FileSpec* f = i.content.file(); f && f->path == path) return &i;
  }
  return nullptr;
}

const Item* Workspace::diffItem(const DiffSpec& spec) const {
  for (const auto& i : items) {
    if (const DiffSpec* d = i.content.diff(); d && *d == spec) return &i;
  }
  return nullptr;
}

TabGroup* Workspace::mutableGroup(std::string_view groupID) {
  // The const lookup is reused; the cast is allowed because this member runs only on a workspace
  // that is not const.
  return const_cast<TabGroup*>(group(groupID));
}

Item* Workspace::mutableItem(std::string_view itemID) { return const_cast<Item*>(item(itemID)); }

// Hashing and JSON.

std::size_t Workspace::hash() const {
  ValueHasher h;
  h.add(id);
  h.add(name);
  h.add(folders);
  h.add(remote);
  h.add(items);
  h.add(layout);
  h.add(focusedGroup_);
  h.add(groupMRU);
  h.add(closed);
  h.add(expandedFolders);
  h.add(recentFiles);
  h.add(peek);
  h.add(heldPeek);
  h.add(review);
  h.add(kept);
  h.add(starts);
  h.add(hiddenStartSuggestions);
  return h.value();
}

namespace {

// The elements of an array member, each read with T::fromJSON.
template <class T>
std::vector<T> elements(JSONObjectReader& r, const JSONValue::Array* a) {
  std::vector<T> out;
  if (!a) return out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto decoded = r.take(T::fromJSON(e));
    // One unreadable element drops those already read too; the caller reads on and leaves the
    // outcome to r.finish.
    if (!decoded) return {};
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

JSONValue Workspace::jsonValue() const {
  JSONValue::Object o{
      {"id", JSONValue(id)},
      {"name", JSONValue(name)},
      {"folders", json_members::strings(folders)},
      {"items", json_members::array(items)},
      {"layout", layout.jsonValue()},
      {"focusedGroup", JSONValue(focusedGroup_)},
      {"groupMRU", json_members::strings(groupMRU)},
      {"closed", json_members::array(closed)},
      {"expandedFolders", json_members::strings(expandedFolders)},
      {"recentFiles", json_members::strings(recentFiles)},
      {"review", finite_numbers::notes(review)},
  };
  json_members::put(o, "remote", remote);
  if (peek) o.emplace("peek", peek->jsonValue());
  json_members::put(o, "heldPeek", heldPeek);
  // Tests presence, not emptiness: a present but empty list is written as an empty array, so it
  // reads back as present.
  if (kept) o.emplace("kept", json_members::array(*kept));
  if (starts) o.emplace("starts", json_members::array(*starts));
  json_members::put(o, "hiddenStartSuggestions", hiddenStartSuggestions);
  return JSONValue(std::move(o));
}

tl::expected<Workspace, JSONError> Workspace::fromJSON(const JSONValue& value) {
  JSONObjectReader r(value);
  Workspace w;
  w.id = r.string("id");
  w.name = r.string("name");
  w.folders = r.strings("folders");
  w.remote = r.optionalString("remote");
  w.items = elements<Item>(r, r.array("items"));
  if (const JSONValue* layout = r.member("layout")) {
    if (auto node = r.take(PaneNode::fromJSON(*layout))) w.layout = std::move(*node);
  }
  // Written directly, since setFocusedGroup would put the id into groupMRU, which is read from its
  // own member next.
  w.focusedGroup_ = r.string("focusedGroup");
  w.groupMRU = r.strings("groupMRU");
  w.closed = elements<Item>(r, r.array("closed"));
  w.expandedFolders = r.strings("expandedFolders");
  w.recentFiles = r.strings("recentFiles");
  if (const JSONValue* peek = r.optionalMember("peek")) w.peek = r.take(Item::fromJSON(*peek));
  w.heldPeek = r.optionalString("heldPeek");
  w.review = elements<ReviewComment>(r, r.array("review"));
  if (const auto* kept = r.optionalArray("kept")) w.kept = elements<KeptItem>(r, kept);
  if (const auto* starts = r.optionalArray("starts")) w.starts = elements<StartEntry>(r, starts);
  w.hiddenStartSuggestions = r.optionalStrings("hiddenStartSuggestions");
  // A failed member does not stop the reading above; success or failure is settled only here.
  return r.finish(std::move(w));
}

}  // namespace vesk
