// SettingsSchema: the catalog of every setting a person can see and change
// (its key, pane, group, texts, kind of value and how to read its value from
// VeskSettings), and the operations on settings by key and by text: lookup,
// typed values with their checks, display, search, where the settings window
// opens, the sentences that ask an agent for help, and one-line JSON. The
// catalog is built once on first use and constant after; plugin definitions
// are replaced as a whole under a lock. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

// The panes of the settings window, in their order.
struct SettingsPane {
  enum Value { general, agents, terminal, editor, run, languages, plugins, yourVesk, files, keyboard };
  Value value = general;

  constexpr SettingsPane(Value v = general) : value(v) {}

  // The pane of this raw value (exact); nothing for any other text.
  static std::optional<SettingsPane> make(std::string_view rawValue);
  static const std::vector<SettingsPane>& allCases();

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // The English title ("Your Vesk"); the app shows it through its tables.
  std::string_view title() const;
  // The name of the system symbol image shown beside it.
  std::string_view symbol() const;

  bool operator==(const SettingsPane&) const = default;
};

// One setting of the catalog. Holds functions, so it has no equality.
struct SettingDefinition {
  // One choice: the value stored and the label shown.
  struct Option {
    std::string value;
    std::string label;
    bool operator==(const Option&) const = default;
  };

  // What kind of value the setting takes.
  struct Kind {
    struct Choice {
      std::vector<Option> options;
    };
    struct Number {  // bounds inclusive; the step is what the interface offers, never checked
      double min = 0;
      double max = 0;
      double step = 1;
    };
    struct Text {
      std::string placeholder;
    };
    struct List {  // a list of texts
      std::string placeholder;
    };
    struct Menu {  // one choice, its options in groups
      std::vector<std::vector<Option>> groups;
    };
    struct Toggle {};
    struct Font {};
    struct Presets {};     // the terminal presets: name and command
    struct CommandMap {};  // a name to a command text

    std::variant<Choice, Number, Text, List, Menu, Toggle, Font, Presets, CommandMap> held;

    // The options of a choice, or of every group of a menu in order; nothing for other kinds.
    std::optional<std::vector<Option>> choices() const;
  };

  std::string key;    // the key in the settings file; also the id
  SettingsPane pane;
  std::string group;  // the heading within the pane; empty for none
  std::string title;
  std::string explanation;
  std::optional<std::string> note;
  Kind kind;
  std::function<JSONValue(const VeskSettings&)> value;  // the current value in its JSON form
  bool titleIsEnough = false;
  std::function<bool(const VeskSettings&)> applies;  // empty: always applies
  bool shownElsewhere = false;                       // edited in a place of its own, not in its pane's groups

  const std::string& id() const { return key; }
  // The English title of the pane.
  std::string section() const { return std::string(pane.title()); }
  // The explanation, then one space and the note when there is one.
  std::string fullExplanation() const;
};

// The state of the on-device language model that titles conversations.
struct MacModelState {
  enum Value { ready, cantRun, turnedOff, gettingReady, unavailable };
  Value value = ready;

  constexpr MacModelState(Value v = ready) : value(v) {}

  // The state named by its case name (exact); nothing for any other text.
  static std::optional<MacModelState> make(std::string_view rawValue);
  static const std::vector<MacModelState>& allCases();
  std::string_view rawValue() const;
  // Why the model is not used, in English; nothing when ready.
  std::optional<std::string> message() const;

  bool operator==(const MacModelState&) const = default;
};

namespace SettingsSchema {

// Why a typed value was refused; description() is the sentence shown.
struct InvalidValue {
  std::string message;
  const std::string& description() const { return message; }
  bool operator==(const InvalidValue&) const = default;
};

// Where the settings window opens for a text: a pane, a setting by key, or a search.
struct OpenTarget {
  struct Pane {
    SettingsPane pane;
    bool operator==(const Pane&) const = default;
  };
  struct Setting {
    std::string key;
    bool operator==(const Setting&) const = default;
  };
  struct Search {
    std::string text;
    bool operator==(const Search&) const = default;
  };
  std::variant<Pane, Setting, Search> held;
  bool operator==(const OpenTarget&) const = default;
};

// One group of a pane: its heading and its settings, in catalog order.
struct Group {
  std::string name;
  std::vector<SettingDefinition> settings;
};

// The 45 built-in settings, in their fixed order.
const std::vector<SettingDefinition>& all();

// The groups of one pane: definitions of other panes and those shown
// elsewhere are left out; groups come in the order of their first member.
std::vector<Group> groups(SettingsPane pane, const std::vector<SettingDefinition>& definitions);

// The plugins' settings ("plugin." + plugin name + "." + key): a copy taken
// under the lock, and their replacement as a whole.
std::vector<SettingDefinition> pluginDefinitions();
void replacePluginDefinitions(std::vector<SettingDefinition> definitions);

// The definition with exactly this key: a "plugin." key among the plugins'
// settings only, any other among the built-in ones; nothing when none has it.
std::optional<SettingDefinition> definition(std::string_view key);

// The value to store for a text typed for a setting, checked against its
// kind; fails with the sentence shown when the key or the text is refused.
tl::expected<JSONValue, InvalidValue> value(std::string_view text, std::string_view key);

// A value as a short text: on/off, numbers without a needless fraction,
// "(empty)" for an empty string, lists of strings joined by ", ", else JSON.
std::string display(const JSONValue& value);

// What a kind accepts, in a few words.
std::string allowedValues(const SettingDefinition::Kind& kind);

// Whether every word of the query is found, case ignored, in one of the
// setting's texts (English and in the interface language) or its key. A
// blank query matches everything.
bool matches(std::string_view query, const SettingDefinition& definition);
bool matches(std::string_view query, const std::vector<std::string>& strings);

// A setting's key, else a pane's raw value or English title (case ignored),
// else a search for the text as it is.
OpenTarget openTarget(std::string_view text);

// What to ask an agent about the settings as a whole, and about one setting.
const std::string& agentPrompt();
std::string agentPrompt(const SettingDefinition& definition);

// The value as one line of JSON: keys sorted, no spaces, "/" unescaped;
// "null" when it cannot be written.
std::string json(const JSONValue& value);

// A bound as text: whole numbers without a fraction, others in their shortest exact form.
std::string format(double number);

}  // namespace SettingsSchema

}  // namespace vesk
