// The vesk program: start-up only.
#include "VeskCore/cli/vesk_program.h"

int main(int argc, char** argv) { return vesk::VeskProgram::main(argc, argv); }
