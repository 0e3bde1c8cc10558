// ExternalEditor: the editors outside the app that a file can be opened in,
// from the externalEditors setting: where an editor's program is, which
// arguments open a file at a line in it, and what to call it in the menu.
// Starting the program is the app's. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ExternalEditor {

// The folders searched after those of the search path: /usr/local/bin,
// /opt/homebrew/bin, ~/.local/bin and ~/bin, with the home folder of the
// first use.
const std::vector<std::string>& extraSearchPaths();

// The absolute path of the editor's executable: a name beginning with "/"
// only at that path, any other in each folder of the search path text (empty
// pieces skipped; none counts as empty) and then in extraSearchPaths(). Only
// absolute folders are searched: relative pieces, and the home folders of a
// relative HOME, are skipped. An executable is a regular file we may run.
// Nothing when none is found.
std::optional<std::string> locate(std::string_view name, std::optional<std::string_view> pathEnv);
// The same with other extra folders.
std::optional<std::string> locate(std::string_view name, std::optional<std::string_view> pathEnv,
                                  const std::vector<std::string>& extraFolders);

// The arguments that open `path` in the editor (the program not included):
// editors of the VS Code family get "--goto" and path:line[:col], Zed and
// Sublime Text path:line[:col], any other the path alone. A column without a
// line is not used.
std::vector<std::string> arguments(std::string_view editor, std::string_view path, std::optional<std::int64_t> line,
                                   std::optional<std::int64_t> col);

// The menu name of the first configured editor that is installed ("VS Code",
// "Zed", ... or its capitalised file name); "External Editor" in the
// interface language when none is.
std::string displayName(const std::vector<std::string>& editors, std::optional<std::string_view> pathEnv);

}  // namespace vesk::ExternalEditor
