/*
 * Maps toolbar buttons to and from their stored words, titles and symbols. One table holds all
 * three texts, and the accessors look them up there by enum value. Turning words back into buttons
 * goes through the list of all cases, which also sets the order.
 */
#include "VeskCore/settings/toolbar_button.h"

#include <algorithm>

#include "VeskCore/core/l10n.h"

namespace vesk {

namespace {

struct Row {
  std::string_view word, title, symbol;
};

const Row& row(ToolbarButton::Value value) {
  static const Row rows[] = {
      {"start", "Start", "play"},
      {"conversations", "Past Conversations", "clock.arrow.circlepath"},
      {"addFiles", "Add Files", "paperclip"},
      {"write", "Write", "square.and.pencil"},
      {"splitRight", "Split Right", "rectangle.split.2x1"},
      {"splitDown", "Split Down", "rectangle.split.1x2"},
  };
  // The enum value is the index, so the rows must stand in the order of ToolbarButton::Value; a
  // new button needs its row at the same place, and an entry in allCases().
  return rows[value];
}

}  // namespace

std::optional<ToolbarButton> ToolbarButton::make(std::string_view rawValue) {
  for (ToolbarButton button : allCases()) {
    if (button.rawValue() == rawValue) return button;
  }
  return std::nullopt;
}

const std::vector<ToolbarButton>& ToolbarButton::allCases() {
  static const std::vector<ToolbarButton> all = {start, conversations, addFiles, write, splitRight, splitDown};
  return all;
}

const std::vector<ToolbarButton>& ToolbarButton::defaults() {
  static const std::vector<ToolbarButton> chosen = {start, conversations, write, splitRight};
  return chosen;
}

std::vector<ToolbarButton> ToolbarButton::tidy(const std::vector<std::string>& words) {
  std::vector<ToolbarButton> buttons;
  // Walking the buttons rather than the words gives fixed order and drops repeats: "write",
  // "start", "write", "x" becomes start, write.
  for (ToolbarButton button : allCases()) {
    if (std::find(words.begin(), words.end(), button.rawValue()) != words.end()) buttons.push_back(button);
  }
  return buttons;
}

std::string_view ToolbarButton::rawValue() const { return row(value).word; }

std::string ToolbarButton::title() const { return L10n::display(row(value).title); }

std::string_view ToolbarButton::symbol() const { return row(value).symbol; }

}  // namespace vesk
