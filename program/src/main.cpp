// The program's entry: the first word of the command line picks the role (program/program.h).
#include <string>
#include <vector>

#include "host/setup/cable.h"
#include "host/run/light.h"
#include "program/program.h"
#include "host/sound/sound.h"
#include "host/run/tool_commands.h"
#include "host/desktop/virtual_display.h"
#include "tray/tray_command.h"
#include "update/commands.h"

namespace {

using varopane::host::main::CodeCommandEntry;
namespace vp = varopane;

const CodeCommandEntry code_commands[] = {
    {"tray", vp::tray::tray_command},
    {"light", vp::host::light::light_command},
    {"update", varopane::update::update_command},
    {"displays", vp::host::tools::displays_command},
    {"encoders", vp::host::tools::encoders_command},
    {"mic-setup", vp::host::cable::mic_setup_command},
    {"hdr-display", vp::host::tools::hdr_display_command},
    {"encode-test", vp::host::tools::encode_test_command},
    {"check-update", varopane::update::check_update_command},
    {"capture-test", vp::host::tools::capture_test_command},
    {"preview-test", vp::host::tools::preview_test_command},
    {"finish-update", varopane::update::finish_update_command},
    {"sound-devices", vp::host::sound::sound_devices_command},
    {"virtual-display", vp::host::virtual_display_command},
};

}  // namespace

int main(int argc, char** argv) {
  varopane::update::remove_update_leftovers();
  std::vector<std::string> args(argv + 1, argv + argc);
  return varopane::host::main::program_main(std::move(args), code_commands);
}
