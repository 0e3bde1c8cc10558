// The update commands as values. The command line builds them; running them
// belongs to the update tools. Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace vesk::UpdateTools {

struct Action {
  struct Check {
    std::optional<std::string> feed;  // release feed address
    bool operator==(const Check&) const = default;
  };
  struct Prepare {
    std::string app;  // path of an app bundle or zip
    std::optional<std::string> notes;
    bool operator==(const Prepare&) const = default;
  };
  struct Repair {
    std::string change;
    bool operator==(const Repair&) const = default;
  };
  struct Retire {
    std::string change;
    bool operator==(const Retire&) const = default;
  };
  struct LeaveOut {
    std::string change;
    bool operator==(const LeaveOut&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Repaired {
    bool operator==(const Repaired&) const = default;
  };

  std::variant<Check, Prepare, Repair, Retire, LeaveOut, Status, Repaired> value;
  bool operator==(const Action&) const = default;
};

}  // namespace vesk::UpdateTools
