// The tools program beside vesk (libexec/vesk/vesk-tools): start-up only.
#include "VeskCore/cli/tools_program.h"

int main(int argc, char** argv) { return vesk::ToolsProgram::main(argc, argv); }
