// Linked into every benchmark program: Vesk's state goes to the folders
// ./dev bench names in the benchmark cache, never to the person's own. A
// program started without them stops before any other code of it runs.
#include <cstdio>
#include <cstdlib>

namespace {

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] == '/';
}

__attribute__((constructor(101))) void stopWithoutOwnState() {
  if (named("VESK_HOME") && named("VESK_CONFIG_HOME")) return;
  std::fputs("run through ./dev bench, which names the folders for Vesk's state (VESK_HOME, VESK_CONFIG_HOME)\n",
             stderr);
  std::_Exit(2);
}

}  // namespace
