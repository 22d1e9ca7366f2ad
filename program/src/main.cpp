// The program's entry: the first word of the command line picks the role (program/program.h).
// Its command words: run, setup, forget, install, service, devices, privacy, wake-key and
// uninstall (the command table in program/src/program.cpp), and those of the table in
// program/src/whole_program.cpp; with no word, a window option or `connect` it opens the window.
#include "program/program.h"

int main(int argc, char** argv) { return varopane::program::whole_program_main(argc, argv); }
