// The personal-change commands as values, and the context they run in.
// The command line builds the actions; running them belongs to the change tools.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace vesk::ChangeTools {

struct Context {
  std::optional<std::string> item;  // the caller's terminal item
  bool echo = false;                // show long build and check output as it runs
  bool operator==(const Context&) const = default;
};

struct Action {
  struct Start {
    std::string sentence;
    std::optional<std::string> surface;  // the part of the screen it concerns
    bool operator==(const Start&) const = default;
  };
  struct Look {  // shell commands to run in the invisible copy before the picture
    std::optional<std::string> commands;
    bool operator==(const Look&) const = default;
  };
  struct List {
    bool json = false;
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::string change;
    bool operator==(const Show&) const = default;
  };
  struct Off {
    std::string change;
    bool build = false;  // build a copy without it
    bool operator==(const Off&) const = default;
  };
  struct On {
    std::string change;
    bool operator==(const On&) const = default;
  };
  struct Revise {
    std::optional<std::string> change;
    bool operator==(const Revise&) const = default;
  };
  struct Share {
    std::string change;
    std::string to;  // file or folder to write
    bool operator==(const Share&) const = default;
  };
  struct ImportShared {  // path of a shared change file
    std::string path;
    bool operator==(const ImportShared&) const = default;
  };
  struct Build {
    bool operator==(const Build&) const = default;
  };
  struct Check {
    bool operator==(const Check&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };

  std::variant<Start, Look, List, Show, Off, On, Revise, Share, ImportShared, Build, Check, Ready, Status, Drop> value;
  bool operator==(const Action&) const = default;
};

}  // namespace vesk::ChangeTools
