// Process entry: wires the machine from the environment, then runs the program.
#include "pc/pc.h"

int main(int argc, char** argv) { return program_main(argc, argv); }
