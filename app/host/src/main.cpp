// The program's entry: the first word of the command line picks the role (host/program.h).
#include <string>
#include <vector>

#include "host/cable.h"
#include "host/light.h"
#include "host/program.h"
#include "host/sound.h"
#include "host/tools.h"
#include "host/virtual_display.h"
#include "tray/tray_command.h"
#include "update/commands.h"

namespace {

using varopane::main::CodeCommandEntry;
namespace vp = varopane;

// Maps each command word to the function that serves it and hands both to program_main. main
// clears what an update left behind, turns the arguments into strings and passes them on with this
// table; the result becomes the exit status.
const CodeCommandEntry code_commands[] = {
    {"tray", vp::tray::tray_command},
    {"light", vp::light::light_command},
    {"update", update::update_command},
    {"displays", vp::tools::displays_command},
    {"encoders", vp::tools::encoders_command},
    {"mic-setup", vp::cable::mic_setup_command},
    {"hdr-display", vp::tools::hdr_display_command},
    {"encode-test", vp::tools::encode_test_command},
    {"check-update", update::check_update_command},
    {"capture-test", vp::tools::capture_test_command},
    {"preview-test", vp::tools::preview_test_command},
    {"finish-update", update::finish_update_command},
    {"sound-devices", vp::sound::sound_devices_command},
    {"virtual-display", vp::virtual_display_command},
};

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are read, so leftovers are cleared whichever role is picked.
  update::remove_update_leftovers();
  // Skips argv[0], so the first element is the command word.
  std::vector<std::string> args(argv + 1, argv + argc);
  return varopane::main::program_main(std::move(args), code_commands);
}
