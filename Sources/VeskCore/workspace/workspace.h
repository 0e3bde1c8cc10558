// One workspace of the desktop app as a plain value: its folders, every open
// tab, the layout tree that shows them, the focus, the peek, the closed tabs,
// review notes, kept records and saved starts; the lookups every edit builds
// on; and every editing operation. Operations change the value in place,
// never fail, leave it unchanged when an id names nothing, and answer the ids
// the app needs; `edited` gives the same as a function from one workspace to
// the next. Plain value; any thread (one thread per value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/review_comment.h"
#include "VeskCore/workspace/interface_text.h"
#include "VeskCore/workspace/item.h"
#include "VeskCore/workspace/pane_node.h"
#include "VeskCore/workspace/saved_item.h"
#include "VeskCore/workspace/split_direction.h"
#include "VeskCore/workspace/start_entry.h"

namespace vesk {

// Where Workspace::addItem puts an item: the named group when it exists,
// else the focused one; with a direction, a new group beside it.
struct ItemPlacement {
  std::optional<std::string> group{};
  std::optional<SplitDirection> split{};
};

// How Workspace::openFile opens a file.
struct FileOpening {
  std::optional<std::int64_t> line{};
  std::optional<std::int64_t> col{};
  bool preview = false;
  std::optional<SplitDirection> split{};  // always a new tab, never a preview
};

// How Workspace::peekFile peeks at a file.
struct FilePeek {
  std::optional<std::int64_t> line{};
  std::optional<std::int64_t> col{};
  bool revealExisting = false;  // bring an open tab of the file forward instead
};

class Workspace {
 public:
  // What peeking reports: the new peek and the unheld peek it displaced, or
  // an existing tab brought forward instead.
  struct PeekResult {
    enum class Kind { peeking, revealedExisting };
    Kind kind = Kind::peeking;
    std::string id;
    std::optional<std::string> replaced;

    static PeekResult peeking(std::string id, std::optional<std::string> replaced = std::nullopt) {
      return {Kind::peeking, std::move(id), std::move(replaced)};
    }
    static PeekResult revealedExisting(std::string id) { return {Kind::revealedExisting, std::move(id), std::nullopt}; }
    bool operator==(const PeekResult&) const = default;
  };

  // What opening a file reports: a new tab, or an existing one brought forward.
  struct OpenResult {
    enum class Kind { opened, revealedExisting };
    Kind kind = Kind::opened;
    std::string id;

    static OpenResult opened(std::string id) { return {Kind::opened, std::move(id)}; }
    static OpenResult revealedExisting(std::string id) { return {Kind::revealedExisting, std::move(id)}; }
    bool operator==(const OpenResult&) const = default;
  };

  // What the store writes for the items, the closed list and the layout.
  struct SavedForm {
    std::vector<SavedItem> items;
    std::vector<SavedItem> closed;
    PaneNode layout;
    bool operator==(const SavedForm&) const = default;
  };

  // The name of a workspace not yet named after a folder.
  static constexpr std::string_view placeholderName = "Home";
  // A close into a list this long drops the oldest.
  static constexpr std::size_t kClosedLimit = 30;

  std::string id;
  std::string name;
  std::vector<std::string> folders;  // absolute, in the person's order
  std::optional<std::string> remote;  // the SSH destination of a server workspace
  std::vector<Item> items;            // every tab, in the order added; never the peek
  PaneNode layout;                    // holds at least one group
  std::vector<std::string> groupMRU;  // most recently focused first; may name groups that are gone
  std::vector<Item> closed;           // remembered closed tabs, oldest first
  std::vector<std::string> expandedFolders;
  std::vector<std::string> recentFiles;
  std::optional<Item> peek;  // shown apart from the groups
  std::optional<std::string> heldPeek;  // the peek's id once the person held it
  std::vector<ReviewComment> review;
  std::optional<std::vector<KeptItem>> kept;
  std::optional<std::vector<StartEntry>> starts;
  std::optional<std::vector<std::string>> hiddenStartSuggestions;

  // One empty group with a new "g" id, focused; every list empty, the optional fields absent.
  Workspace(std::string id, std::string name, std::vector<std::string> folders);

  const std::string& focusedGroup() const { return focusedGroup_; }
  // Every assignment moves the id to the front of groupMRU, with no copy left behind.
  void setFocusedGroup(std::string groupID);

  // Lookups.

  // The name, or for a workspace without folders or server named "Home" or
  // "Home N", that default name in the interface language.
  std::string shownName(const InterfaceText& display = {}) const;
  // The layout's groups in reading order; the pointers hold until the next edit.
  std::vector<const TabGroup*> groups() const { return layout.groups(); }
  // The first group whose tabs hold the item id; nullptr when none.
  const TabGroup* groupContaining(std::string_view itemID) const;
  // The first group of this id; nullptr when none.
  const TabGroup* group(std::string_view groupID) const;
  // The focused group, else the first group; nullptr only for a layout without groups.
  const TabGroup* focused() const;
  // The first of `items` with the id (not the peek, not the closed ones).
  const Item* item(std::string_view itemID) const;
  // The focused group's active tab, when it names an item.
  const Item* activeItem() const;
  // The longest folder that is the path or holds it; nothing when none does.
  std::optional<std::string> folder(std::string_view path) const;
  // The path below its folder, or the path itself.
  std::string relativePath(std::string_view path) const;
  // The first of `items` showing a file of exactly this path.
  const Item* fileItem(std::string_view path) const;
  // The first of `items` showing a diff with an equal spec.
  const Item* diffItem(const DiffSpec& spec) const;

  // Adding, opening and the peek.

  // Appends the item and shows it; answers the id of the group now holding it.
  std::string addItem(Item item, const ItemPlacement& placement = {});
  OpenResult openFile(std::string_view path, const FileOpening& opening = {});
  // The id of the diff tab, existing or new.
  std::string openDiff(const DiffSpec& spec, bool preview);
  void setFileLocation(std::string_view itemID, std::optional<std::int64_t> line, std::optional<std::int64_t> col);
  void pin(std::string_view itemID);
  void activate(std::string_view itemID);
  PeekResult peekFile(std::string_view path, const FilePeek& peeking = {});
  PeekResult peekWeb(std::string_view url);
  PeekResult peekPanel(Item item);
  // The id of the new peek; a dropped unheld peek is not reported.
  std::string peekDiff(const DiffSpec& spec);
  // A held peek becomes a tab of the focused group.
  void keepHeldPeek();
  // The former peek, now a tab; nothing when there was no peek.
  std::optional<std::string> promotePeek(std::optional<SplitDirection> split = std::nullopt);
  // The dropped peek's id; a held peek becomes a tab instead and nothing is answered.
  std::optional<std::string> dismissPeek();
  // The dropped peek's id, held or not.
  std::optional<std::string> closePeek();
  // Items (then the peek) showing `from` or a file below it now show the new
  // path; answers their ids.
  std::vector<std::string> retargetFiles(std::string_view from, std::string_view to);
  void updateItem(std::string_view itemID, const std::function<void(Item&)>& change);

  // Focus, closing, moving and folders.

  void focusGroup(std::int64_t index);
  void focusGroup(std::string_view groupID);
  // Steps the focused group's active tab, wrapping around for any step.
  void cycleTab(std::int64_t step);
  // The closed item as it was; nothing when no group held it.
  std::optional<Item> close(std::string_view itemID, bool remember);
  // Takes the newest remembered tab off the closed list; puts it nowhere.
  std::optional<Item> popClosed();
  void moveTab(std::string_view itemID, std::string_view toGroup, std::optional<std::int64_t> index = std::nullopt);
  void moveTab(std::string_view itemID, std::string_view splitting, SplitDirection direction);
  // Sets a split's ratios, scaled to sum 1, when there is one per child and they sum above 0.
  void setRatios(std::string_view splitID, const std::vector<double>& ratios);
  // Drops empty groups (leaving one new empty group when nothing is left)
  // and makes the focus name a group of the layout.
  void normalize(const std::optional<std::string>& preferring = std::nullopt);
  void addFolder(std::string_view path);
  // Takes the name too while the workspace is the unnamed "Home" without folders.
  void adoptFolder(std::string_view path, std::string_view named);
  void removeFolder(std::string_view path);
  // A first terminal in the first folder (or the fallback) for a workspace without items.
  void addInitialTerminal(std::string_view fallbackCwd);

  // Saved and kept items.

  // The items, the closed list and the layout as the store writes them, kept
  // records back in their lists and their tabs back in their groups.
  SavedForm savedForm() const;
  // Takes the records the store read: readable ones become items, the others
  // are kept with their places, and the layout keeps only tabs of items.
  void take(const std::vector<SavedItem>& items, const std::vector<SavedItem>& closed);

  // Equality and hashing over all seventeen fields.
  bool operator==(const Workspace&) const = default;
  std::size_t hash() const;

  // One object with the seventeen keys; optional ones left out when absent.
  // Numbers JSON cannot hold are written in a sound form (finite_numbers.h),
  // so this always encodes.
  JSONValue jsonValue() const;
  // Fails with the decoding error of the first missing or mistyped required member.
  static tl::expected<Workspace, JSONError> fromJSON(const JSONValue& value);

 private:
  Workspace() = default;

  TabGroup* mutableGroup(std::string_view groupID);
  Item* mutableItem(std::string_view itemID);
  bool isPeekHeld() const;
  PeekResult setPeek(Item item);
  void insertSplit(TabGroup newGroup, std::string_view beside, SplitDirection direction);

  std::string focusedGroup_;
};

// An editing operation as a function of workspaces: the edited copy, and
// what the operation answered.
template <class Result>
struct Edited {
  Workspace workspace;
  Result result;
};

template <class Operation>
auto edited(Workspace workspace, Operation&& operation) {
  using Result = std::invoke_result_t<Operation, Workspace&>;
  if constexpr (std::is_void_v<Result>) {
    std::forward<Operation>(operation)(workspace);
    return workspace;
  } else {
    Result result = std::forward<Operation>(operation)(workspace);
    return Edited<Result>{std::move(workspace), std::move(result)};
  }
}

}  // namespace vesk

template <>
struct std::hash<vesk::Workspace> {
  std::size_t operator()(const vesk::Workspace& workspace) const { return workspace.hash(); }
};
