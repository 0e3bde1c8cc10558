/*
 * Adds Vesk's handlers to the "hooks" of a JSON settings text and takes them out again, keeping
 * the person's own spelling of the rest. installing and removing each work out the result twice:
 * as a decoded value, the target, and as edits on the text in installingByEdit and removingByEdit.
 * edited accepts the edited text only when it decodes to exactly the target, and otherwise returns
 * a refusal. The two computations must therefore follow the same rules, and a change to one needs
 * its match in the other. holdsHooks only reports whether the handlers are present.
 */
#include "VeskCore/agents/claude_settings_hooks.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/json_text_edit.h"

namespace vesk::ClaudeSettingsHooks {

namespace {

using JSONTextEdit::Document;
using JSONTextEdit::Edit;
using JSONTextEdit::Item;
using JSONTextEdit::Node;
using Failure = AgentHooks::Failure;


// A null pointer gives false, but an empty array gives true, so an event with an empty list can
// still receive Vesk's group.
bool isArrayOfObjects(const JSONValue* value) {
  if (!value || !value->arrayValue()) return false;
  const auto& elements = *value->arrayValue();
  return std::all_of(elements.begin(), elements.end(),
                     [](const JSONValue& e) { return e.kind() == JSONValue::Kind::object; });
}

// Whether a handler runs `owned`, the whole command as Vesk writes it: the
// person's own command that merely mentions Vesk's is theirs.
bool runs(const JSONValue& handler, std::string_view owned) {
  const JSONValue* command = handler["command"];
  return command && command->stringValue() && *command->stringValue() == owned;
}

// The command text alone decides: a handler still counts as Vesk's after its other members, such
// as "async", were changed.
bool isOwned(const JSONValue& handler) { return runs(handler, AgentHooks::claudeCommand); }

// The keys an object of the text holds more than once. A reader keeps the
// last of them, so one of those that goes is emptied instead of taken out:
// an earlier one would come to count.
std::set<std::string> repeatedKeys(const Node& object) {
  std::set<std::string> seen, repeated;
  for (const auto& member : object.members) {
    if (!seen.insert(member.key).second) repeated.insert(member.key);
  }
  return repeated;
}

// The keys of the root and of its "hooks" object that the text repeats.
struct Repeated {
  // True when the root has more than one "hooks" member.
  bool hooks = false;
  // The event names that occur more than once inside the last "hooks" object.
  std::set<std::string> events;
};

Repeated repeatedIn(std::string_view text) {
  Repeated repeated;
  auto document = Document::make(text);
  if (!document) return repeated;
  repeated.hooks = repeatedKeys(*document->root).contains("hooks");
  if (const Node::Member* hooks = document->root->lastMember("hooks"); hooks && hooks->value->kind == Node::Kind::object) {
    repeated.events = repeatedKeys(*hooks->value);
  }
  return repeated;
}

// A group's handlers, when the group is a non-empty object whose "hooks" is an array of objects.
const JSONValue::Array* handlersOf(const JSONValue& group) {
  // A null result means that the group has a shape not handled here; the removing code then leaves
  // that group as it is.
  if (group.kind() != JSONValue::Kind::object || group.objectValue().empty()) return nullptr;
  const JSONValue* hooks = group["hooks"];
  return isArrayOfObjects(hooks) ? hooks->arrayValue() : nullptr;
}

// Whether some group of the list holds a handler of Vesk's.
bool holdsVesk(const JSONValue::Array& list) {
  return std::any_of(list.begin(), list.end(), [](const JSONValue& group) {
    const JSONValue::Array* handlers = handlersOf(group);
    return handlers && std::any_of(handlers->begin(), handlers->end(), [](const JSONValue& handler) {
             return !handler.objectValue().empty() && isOwned(handler);
           });
  });
}

// Must hold the same content as veskGroupText: this one goes into the target and the other into
// the text, and if they differed edited would refuse each insertion.
JSONValue veskGroupValue() {
  JSONValue::Object handler{{"type", "command"}, {"command", std::string(AgentHooks::claudeCommand)}, {"async", true}};
  return JSONValue(JSONValue::Object{{"hooks", JSONValue(JSONValue::Array{JSONValue(std::move(handler))})}});
}

// The same group as inserted text: its members in exactly this order.
JSONTextEdit::Value veskGroupText() {
  using JSONTextEdit::Value;
  return Value::object({{"hooks", Value::array({Value::object({{"type", "command"},
                                                               {"command", std::string(AgentHooks::claudeCommand)},
                                                               {"async", true}})})}});
}

JSONTextEdit::Value eventList() { return JSONTextEdit::Value::array({veskGroupText()}); }

// Plain pointer arithmetic, so member must point into this object's own members, as a result of
// lastMember on it does.
std::size_t positionOf(const Node& object, const Node::Member* member) {
  return static_cast<std::size_t>(member - object.members.data());
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text after a byte order mark the person's editor wrote.
std::string_view afterByteOrderMark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

// The careful edit's text when it reads back as exactly the target object.
// Otherwise the file is left alone: written out whole, it would lose the
// person's spelling of numbers, key order and spacing. Only a text with
// nothing in it is written out whole.
tl::expected<std::string, Failure> edited(std::string_view original, const JSONValue& target,
                                          const std::function<std::optional<std::string>()>& step,
                                          const Failure& refusal) {
  // A byte order mark the person's editor wrote stays first, before nothing too.
  const std::string_view mark = original.substr(0, original.size() - afterByteOrderMark(original).size());
  // Blanks alone hold nothing to preserve, so they are replaced by the rendered object.
  if (TextRules::trimmed(afterByteOrderMark(original)).empty()) {
    return render(target).map([&](std::string text) { return std::string(mark) + text; });
  }
  if (std::optional<std::string> text = step()) {
    // Reading the edited text back is the check on the whole edit: any disagreement with the
    // target, for whatever reason, ends in the refusal and the text is not returned.
    auto reread = JSONValue::decode(*text);
    if (reread && reread->kind() == JSONValue::Kind::object && *reread == target) return std::move(*text);
  }
  return tl::unexpected(refusal);
}

// A careful edit of the text after its byte order mark, which stays.
std::optional<std::string> afterMark(std::string_view text,
                                     const std::function<std::optional<std::string>(std::string_view)>& step) {
  // The step sees text without the mark, so its offsets start after the mark, which is put back in
  // front of the result.
  const bool marked = text.starts_with(kByteOrderMark);
  auto out = step(marked ? text.substr(kByteOrderMark.size()) : text);
  if (!out || !marked) return out;
  return std::string(kByteOrderMark) + *out;
}

std::optional<std::string> appliedOrNothing(const Document& document, const std::vector<Edit>& edits) {
  // The reason for a failed edit is dropped here, because edited reports its own refusal.
  auto text = document.applying(edits);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> installingByEdit(std::string_view text, const JSONValue& original) {
  auto document = Document::make(text);
  if (!document) return std::nullopt;
  const Node& root = *document->root;
  std::vector<Edit> edits;
  // The last member of a repeated key is the one that decoding keeps, so the edit has to work on
  // that one.
  const Node::Member* hooksMember = root.lastMember("hooks");
  if (!hooksMember) {
    JSONTextEdit::Value::Object events;
    // With no "hooks" at all, a single edit appends the member with a list for each event.
    for (const auto& event : AgentHooks::claudeEvents()) events.emplace_back(event, eventList());
    edits.push_back(document->appending({Item{"hooks", JSONTextEdit::Value::object(std::move(events))}}, root));
    return appliedOrNothing(*document, edits);
  }
  const Node& hooks = *hooksMember->value;
  const JSONValue* parsedHooks = original["hooks"];
  // A "hooks" that is not an object belongs to the person. The target would replace it, but giving
  // up here makes edited return the refusal, so it is not overwritten.
  if (hooks.kind != Node::Kind::object || !parsedHooks || parsedHooks->kind() != JSONValue::Kind::object) {
    return std::nullopt;
  }
  // Events without a member are collected and added by one edit at the end of "hooks", not by
  // several edits at the same place.
  std::vector<Item> aside;
  for (const auto& event : AgentHooks::claudeEvents()) {
    const Node::Member* member = hooks.lastMember(event);
    if (!member) {
      aside.push_back(Item{event, eventList()});
      continue;
    }
    const JSONValue* list = (*parsedHooks)[event];
    if (member->value->kind != Node::Kind::array || !isArrayOfObjects(list)) return std::nullopt;
    // An event that already has Vesk's handler gets no edit, so installing a second time adds
    // nothing.
    if (holdsVesk(*list->arrayValue())) continue;
    edits.push_back(document->appending({Item{std::nullopt, veskGroupText()}}, *member->value));
  }
  if (!aside.empty()) edits.push_back(document->appending(aside, hooks));
  return appliedOrNothing(*document, edits);
}

std::optional<std::string> removingByEdit(std::string_view text, const JSONValue& original) {
  auto document = Document::make(text);
  if (!document) return std::nullopt;
  const Node& root = *document->root;
  const JSONValue* parsedHooks = original["hooks"];
  const Node::Member* hooksMember = root.lastMember("hooks");
  // Without a "hooks" object there is nothing to take out, and the text comes back as it was.
  if (!parsedHooks || parsedHooks->kind() != JSONValue::Kind::object || !hooksMember) return std::string(text);
  const Node& hooks = *hooksMember->value;
  if (hooks.kind != Node::Kind::object) return std::nullopt;

  const std::set<std::string> repeated = repeatedKeys(hooks);
  std::vector<Edit> edits;
  std::set<std::size_t> membersGoing;
  for (std::size_t i = 0; i < hooks.members.size(); ++i) {
    const Node::Member& member = hooks.members[i];
    // Of a repeated key only the last counts; the others stay as they are.
    if (hooks.lastMember(member.key) != &member) continue;
    const JSONValue* list = (*parsedHooks)[member.key];
    if (!isArrayOfObjects(list)) continue;
    const JSONValue::Array& groups = *list->arrayValue();
    const Node& array = *member.value;
    // The indexes below address both the decoded list and the text's nodes, so the two must have
    // the same number of elements.
    if (array.kind != Node::Kind::array || array.elements.size() != groups.size()) return std::nullopt;

    std::set<std::size_t> groupsGoing;
    std::vector<Edit> memberEdits;
    for (std::size_t j = 0; j < groups.size(); ++j) {
      const JSONValue::Array* handlers = handlersOf(groups[j]);
      if (!handlers) continue;
      // Take the groups [V], [V, own] and [own], with V for Vesk's handler. The first ends up in
      // groupsGoing, the second loses its handler 0 through memberEdits, and the third is left
      // alone.
      std::set<std::size_t> owned;
      for (std::size_t k = 0; k < handlers->size(); ++k) {
        if (isOwned((*handlers)[k])) owned.insert(k);
      }
      if (owned.empty()) continue;
      // A group with no handler but Vesk's goes as a whole, along with any other members it has.
      if (owned.size() == handlers->size()) {
        groupsGoing.insert(j);
        continue;
      }
      // Only some handlers go: take them out of the group's own list.
      const Node& group = *array.elements[j];
      const Node::Member* groupHooks = group.kind == Node::Kind::object ? group.lastMember("hooks") : nullptr;
      if (!groupHooks || groupHooks->value->kind != Node::Kind::array ||
          groupHooks->value->elements.size() != handlers->size()) {
        return std::nullopt;
      }
      auto more = document->removing(owned, *groupHooks->value);
      memberEdits.insert(memberEdits.end(), more.begin(), more.end());
    }
    // Also true for a list that was empty to begin with, since 0 equals 0; removing treats such a
    // list the same way. memberEdits is empty at this point, because each group went as a whole.
    if (groupsGoing.size() == groups.size()) {
      // Taking out the last of a repeated key would make an earlier one count, so its list is
      // emptied and the member stays.
      if (!repeated.contains(member.key)) {
        membersGoing.insert(i);
      } else if (!groupsGoing.empty()) {
        auto emptied = document->removing(groupsGoing, array);
        edits.insert(edits.end(), emptied.begin(), emptied.end());
      }
      continue;
    }
    edits.insert(edits.end(), memberEdits.begin(), memberEdits.end());
    if (!groupsGoing.empty()) {
      auto more = document->removing(groupsGoing, array);
      edits.insert(edits.end(), more.begin(), more.end());
    }
  }
  // A member that is skipped, kept or merely emptied is not in membersGoing, so a single one of
  // them is enough to keep "hooks".
  if (membersGoing.size() < hooks.members.size()) {
    if (!membersGoing.empty()) {
      auto more = document->removing(membersGoing, hooks);
      edits.insert(edits.end(), more.begin(), more.end());
    }
  } else if (repeatedKeys(root).contains("hooks")) {
    // Nothing of "hooks" stays, but an earlier "hooks" would come to count: it is emptied.
    std::set<std::size_t> all;
    for (std::size_t i = 0; i < hooks.members.size(); ++i) all.insert(i);
    edits = document->removing(all, hooks);
  } else {
    // Nothing of "hooks" stays: the member itself goes.
    edits = document->removing({positionOf(root, hooksMember)}, root);
  }
  return appliedOrNothing(*document, edits);
}

}  // namespace

bool holdsHooks(std::string_view text, const std::vector<std::string>& events, std::string_view owned) {
  auto root = parse(text);
  // The check for no events is needed because all_of is true for an empty range. Text that cannot
  // be parsed counts as not holding the hooks.
  if (!root || events.empty()) return false;
  const JSONValue* hooks = (*root)["hooks"];
  if (!hooks || hooks->kind() != JSONValue::Kind::object) return false;
  return std::all_of(events.begin(), events.end(), [&](const std::string& event) {
    const JSONValue* list = (*hooks)[event];
    if (!isArrayOfObjects(list)) return false;
    // One matching handler in any group of an event is enough, but each of the events needs one.
    return std::any_of(list->arrayValue()->begin(), list->arrayValue()->end(), [&](const JSONValue& group) {
      const JSONValue::Array* handlers = handlersOf(group);
      return handlers && std::any_of(handlers->begin(), handlers->end(), [&](const JSONValue& handler) {
               return runs(handler, owned);
             });
    });
  });
}

tl::expected<JSONValue, Failure> parse(std::string_view text) {
  // Empty or blank text, with or without a byte order mark, counts as an empty object, so hooks
  // can be installed into an empty file.
  if (TextRules::trimmed(afterByteOrderMark(text)).empty()) return JSONValue(JSONValue::Object{});
  auto value = JSONValue::decode(text);
  if (!value) return tl::unexpected(Failure::unreadable(value.error().description()));
  // An array is valid JSON of the wrong shape and gets its own failure; a bare number, text or
  // other scalar is reported as unreadable.
  if (value->arrayValue()) return tl::unexpected(Failure::notAnObject());
  if (value->kind() != JSONValue::Kind::object) {
    return tl::unexpected(Failure::unreadable("The JSON text must begin with an object or an array."));
  }
  return std::move(*value);
}

tl::expected<std::string, Failure> render(const JSONValue& object) {
  auto text = object.encode(JSONWriteOptions{.pretty = true, .escapeSlashes = false});
  if (!text) return tl::unexpected(Failure::unreadable(text.error().description()));
  return *text + "\n";
}

tl::expected<std::string, Failure> installing(std::string_view text) {
  auto original = parse(text);
  if (!original) return tl::unexpected(original.error());
  // The target is built in a copy, because installingByEdit later needs the original to see what
  // the text held.
  JSONValue root = *original;
  const JSONValue* present = root["hooks"];
  JSONValue hooks = present && present->kind() == JSONValue::Kind::object ? *present : JSONValue(JSONValue::Object{});
  for (const auto& event : AgentHooks::claudeEvents()) {
    const JSONValue* found = hooks[event];
    // A list of another shape is replaced in the target only. installingByEdit gives up on it, so
    // the result is the refusal and not the loss of the person's value.
    JSONValue list = isArrayOfObjects(found) ? *found : JSONValue(JSONValue::Array{});
    if (!holdsVesk(*list.arrayValue())) list.mutableArray()->push_back(veskGroupValue());
    (*hooks.mutableObject())[event] = std::move(list);
  }
  (*root.mutableObject())["hooks"] = std::move(hooks);
  return edited(text, root, [&] { return afterMark(text, [&](std::string_view t) { return installingByEdit(t, *original); }); },
                Failure::hooksElsewhere());
}

tl::expected<std::string, Failure> removing(std::string_view text) {
  auto original = parse(text);
  if (!original) return tl::unexpected(original.error());
  // Repeated keys have to be looked up in the text, because the decoded object keeps one member
  // per key and no longer shows them.
  const Repeated repeated = repeatedIn(afterByteOrderMark(text));
  const JSONValue* present = (*original)["hooks"];
  if (original->objectValue().empty() || !present || present->kind() != JSONValue::Kind::object) {
    return std::string(text);
  }
  JSONValue::Object hooks = present->objectValue();
  for (auto it = hooks.begin(); it != hooks.end();) {
    // An event whose value is not a list of objects stays as it is, just as removingByEdit skips
    // it.
    if (!isArrayOfObjects(&it->second)) {
      ++it;
      continue;
    }
    JSONValue::Array kept;
    for (const JSONValue& group : *it->second.arrayValue()) {
      const JSONValue::Array* handlers = handlersOf(group);
      if (!handlers) {
        kept.push_back(group);
        continue;
      }
      JSONValue::Array remaining;
      std::copy_if(handlers->begin(), handlers->end(), std::back_inserter(remaining),
                   [](const JSONValue& handler) { return !isOwned(handler); });
      // A group that lost nothing is kept unchanged. One left with no handlers matches neither
      // branch and so disappears.
      if (remaining.size() == handlers->size()) {
        kept.push_back(group);
      } else if (!remaining.empty()) {
        JSONValue changed = group;
        (*changed.mutableObject())["hooks"] = JSONValue(std::move(remaining));
        kept.push_back(std::move(changed));
      }
    }
    // {"hooks":{"E":[]}} shows the reach of this rule: E is erased for its empty list, then
    // "hooks" for being empty, and the result is {}. A repeated event keeps an empty list instead.
    if (kept.empty() && !repeated.events.contains(it->first)) {
      // erase returns the next position, so this branch must not advance the iterator itself.
      it = hooks.erase(it);
    } else {
      it->second = JSONValue(std::move(kept));
      ++it;
    }
  }
  JSONValue root = *original;
  // If the text repeats "hooks", an empty object stays in the target, matching the edit that
  // empties the last one and leaves it in place.
  if (hooks.empty() && !repeated.hooks) {
    root.mutableObject()->erase("hooks");
  } else {
    (*root.mutableObject())["hooks"] = JSONValue(std::move(hooks));
  }
  return edited(text, root, [&] { return afterMark(text, [&](std::string_view t) { return removingByEdit(t, *original); }); },
                Failure::notRemovable());
}

}  // namespace vesk::ClaudeSettingsHooks
