// Readable failure messages for references found in terminal text.
#pragma once

#include <ostream>

#include "VeskCore/text/path_candidate.h"
#include "VeskCore/text/path_resolution.h"

namespace vesk {

// googletest finds PrintTo through the namespace of its argument, so it has to stay in vesk. An
// absent line or column prints as "-".
inline void PrintTo(const PathCandidate& c, std::ostream* os) {
  *os << "{\"" << c.path << "\", line " << (c.line ? std::to_string(*c.line) : "-") << ", col "
      << (c.col ? std::to_string(*c.col) : "-") << ", " << c.range.start << ".." << c.range.end << "}";
}

// The folder mark is printed because two results can differ in isDirectory alone.
inline void PrintTo(const ResolvedPath& r, std::ostream* os) {
  *os << "{\"" << r.path << "\"" << (r.isDirectory ? " folder" : "") << ", line "
      << (r.line ? std::to_string(*r.line) : "-") << ", col " << (r.col ? std::to_string(*r.col) : "-") << ", "
      << r.range.start << ".." << r.range.end << "}";
}

}  // namespace vesk
