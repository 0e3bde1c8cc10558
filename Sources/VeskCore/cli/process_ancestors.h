// The argument lists of the processes above this one, read from the system's
// process table. Any thread.
#pragma once

#include <string>
#include <vector>

namespace vesk {

// One argument list per ancestor, nearest first (the parent, its parent, ...),
// at most 16, stopping at process 1. A process whose arguments cannot be read
// adds nothing; one whose parent cannot be found ends the list.
std::vector<std::vector<std::string>> processAncestors();

// The same walk starting from the process pid instead of this one's parent.
std::vector<std::vector<std::string>> processAncestorsFrom(int pid);

}  // namespace vesk
