// The whole program whose host answers "yes" to "am I the system account", for the tests of the
// service host's branches on a machine where no service started it. Only tests build it.
#include "host/system/system_account.h"
#include "program/program.h"

int main(int argc, char** argv) {
  varopane::host::main::simulate_local_system(true);
  return varopane::program::whole_program_main(argc, argv);
}
