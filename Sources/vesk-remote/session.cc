#include "session.h"

#include <cstring>

#include "io.h"

namespace vesk::remote {

// Stands until the session keeper is built: the job is not offered yet.
int run_session(int, char**) {
  const char* usage = "vesk-remote is part of Vesk\n";
  write_all(2, usage, std::strlen(usage));
  return 64;
}

}  // namespace vesk::remote
