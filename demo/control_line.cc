// Writes the control line for a command and its key=value arguments, as the
// vesk program sends it to the app.
#include <cstdio>
#include <string>

#include "VeskCore/core/control_message.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: control_line <cmd> [key=value ...]\n");
    return 2;
  }
  vesk::ControlRequest request{"7", argv[1], {}};
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string value = word.substr(eq + 1);
    // Numbers travel as numbers, everything else as text.
    auto parsed = vesk::JSONValue::decode(value);
    bool number = parsed && parsed->numberValue();
    request.args[word.substr(0, eq)] = number ? *parsed : vesk::JSONValue(value);
  }
  auto line = vesk::ControlCoding::encodeLine(request);
  if (!line) {
    std::fprintf(stderr, "%s\n", line.error().description().c_str());
    return 1;
  }
  std::fwrite(line->data(), 1, line->size(), stdout);
  return 0;
}
