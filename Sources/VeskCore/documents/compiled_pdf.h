// The PDF a TeX tool chain built from a TeX file: one of the same base name
// beside it or in the usual build folders beside it and one level up, the
// most recently modified. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::CompiledPDF {

// The path of the PDF built from the TeX file at texPath (as built from that
// path), or nothing when no candidate exists.
std::optional<std::string> find(std::string_view texPath);

}  // namespace vesk::CompiledPDF
