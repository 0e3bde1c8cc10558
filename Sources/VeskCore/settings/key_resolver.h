// KeyResolver: turns the key presses the app may treat as shortcuts, one at a
// time, into what to do: run a command (with the others bound to the same
// keys), wait for the next press of a chord, drop a chord that matched
// nothing, or let the press through to the focused view. Chords of any length
// in the bindings are followed; there is no time-out (the host calls reset).
// A plain value: copies are independent; one value is changed from one
// thread at a time.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "VeskCore/settings/keymap.h"

namespace vesk {

class KeyResolver {
 public:
  struct Outcome {
    struct Command {  // run `id`; `otherwise` are the other commands of the same keys, in binding order
      std::string id;
      std::vector<std::string> otherwise;
      bool operator==(const Command&) const = default;
    };
    struct PassThrough {  // not a shortcut
      bool operator==(const PassThrough&) const = default;
    };
    struct Pending {  // a chord began or went on: wait for the next press
      bool operator==(const Pending&) const = default;
    };
    struct CancelledChord {  // the presses so far matched nothing and were dropped
      bool operator==(const CancelledChord&) const = default;
    };

    std::variant<Command, PassThrough, Pending, CancelledChord> held;
    bool operator==(const Outcome&) const = default;
  };

  // A resolver over the bindings in force, with no chord pending.
  explicit KeyResolver(const std::vector<Keybinding>& bindings = {});

  // Feeds one press. A sequence that begins a longer binding always waits,
  // even when it is bound itself ("cmd+k" in the default keymap); a press
  // that ends a chord matching nothing is not looked up again on its own.
  Outcome handle(const KeyStroke& stroke);

  // Drops any pending chord.
  void reset() { pending_.clear(); }

  bool isPending() const { return !pending_.empty(); }

  // The commands bound to exactly the presses pending so far; empty when idle.
  std::vector<std::string> commandsSoFar() const;

 private:
  using Strokes = std::vector<KeyStroke>;
  std::unordered_map<Strokes, std::vector<std::string>, KeyStrokesHash> exact_;
  std::unordered_set<Strokes, KeyStrokesHash> prefixes_;
  Strokes pending_;
};

}  // namespace vesk
