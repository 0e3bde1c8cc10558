// Whether the developer toolchain that compiles the app's source is installed.
// Stateless; any thread (it may run xcode-select).
#pragma once

#include <optional>
#include <string>

namespace vesk::CompilerTools {

// The compiler looked for under the developer folder.
inline constexpr const char* compilerName = "c++";

// True when `developerDirectory` + "/usr/bin/" + compilerName, or
// `developerDirectory` + "/Toolchains/XcodeDefault.xctoolchain/usr/bin/" +
// compilerName, is an executable file; an empty folder gives false. Without a
// folder: false while developer tools are pretended missing; else the folder
// that /usr/bin/xcode-select -p prints, or, where there is no xcode-select
// (Linux), the system root.
bool areHere(const std::optional<std::string>& developerDirectory = std::nullopt);

}  // namespace vesk::CompilerTools
