// The one standardisation of file paths used when references are resolved:
// a leading "~" expanded, repeated "/" and "." components removed, ".." of an
// absolute path resolved lexically, no trailing "/". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// path standardised, with "~" and "~/..." expanded against home. ".." never
// climbs above "/"; in a relative path ".." components are kept.
std::string standardizedPath(std::string_view path, std::string_view home);

}  // namespace vesk
