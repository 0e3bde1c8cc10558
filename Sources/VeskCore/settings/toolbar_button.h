// ToolbarButton: the buttons the window's toolbar may show beside its +
// button, stored by their words under "toolbar.buttons". Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct ToolbarButton {
  enum Value { start, conversations, addFiles, write, splitRight, splitDown };
  Value value = start;

  constexpr ToolbarButton(Value v = start) : value(v) {}

  // The button stored under this word (exact, case matters); nothing for any other word.
  static std::optional<ToolbarButton> make(std::string_view rawValue);
  // Every button, in the toolbar's fixed order.
  static const std::vector<ToolbarButton>& allCases();
  // The default choice: start, conversations, write, splitRight.
  static const std::vector<ToolbarButton>& defaults();

  // The known words as buttons in the fixed order, each once; other words
  // are dropped. Never fills in the defaults.
  static std::vector<ToolbarButton> tidy(const std::vector<std::string>& words);

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // The title shown, in the interface language.
  std::string title() const;
  // The name of the system symbol image.
  std::string_view symbol() const;

  bool operator==(const ToolbarButton&) const = default;
};

}  // namespace vesk

template <>
struct std::hash<vesk::ToolbarButton> {
  std::size_t operator()(const vesk::ToolbarButton& button) const {
    return std::hash<std::string_view>()(button.rawValue());
  }
};
