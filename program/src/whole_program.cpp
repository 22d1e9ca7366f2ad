// The whole program as it is built: program_main with the commands of the modules beside the
// host's (the tray, updates, the display, encoder and sound tools), in the table below.
#include <string>
#include <vector>

#include "host/setup/cable.h"
#include "host/run/light.h"
#include "program/command_lines.h"
#include "program/program.h"
#include "host/sound/sound.h"
#include "host/run/tool_commands.h"
#include "host/desktop/virtual_display.h"
#include "tray/tray_command.h"
#include "update/commands.h"

namespace {

using varopane::program::CommandEntry;
namespace vp = varopane;
namespace lines = varopane::program::lines;

// Each row ties the word typed on the command line to the function that runs it and to the address
// of that command's entry in lines, so a new command needs all three. The rows run from the
// shortest word to the longest. The array has static storage, so pointers into it stay valid for
// the whole run.
const CommandEntry more_commands[] = {
    {"tray", vp::tray::tray_command, &lines::tray},
    {"light", vp::host::light::light_command, &lines::light},
    {"update", varopane::update::update_command, &lines::update},
    {"displays", vp::host::tools::displays_command, &lines::displays},
    {"encoders", vp::host::tools::encoders_command, &lines::encoders},
    {"mic-setup", vp::host::cable::mic_setup_command, &lines::mic_setup},
    {"hdr-display", vp::host::tools::hdr_display_command, &lines::hdr_display},
    {"encode-test", vp::host::tools::encode_test_command, &lines::encode_test},
    {"check-update", varopane::update::check_update_command, &lines::check_update},
    {"capture-test", vp::host::tools::capture_test_command, &lines::capture_test},
    {"preview-test", vp::host::tools::preview_test_command, &lines::preview_test},
    {"finish-update", varopane::update::finish_update_command, &lines::finish_update},
    {"sound-devices", vp::host::sound::sound_devices_command, &lines::sound_devices},
    {"virtual-display", vp::host::virtual_display_command, &lines::virtual_display},
};

}  // namespace

namespace varopane::program {

int whole_program_main(int argc, char** argv) {
  // Skips argv[0], the program's own name: "varopane privacy --state dir" gives {"privacy",
  // "--state", "dir"}, and the bare name gives an empty list. argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  // remove_update_leftovers is handed over uncalled, so program_main decides whether and when it
  // runs; its result is returned unchanged.
  return program_main(std::move(args), more_commands, varopane::update::remove_update_leftovers);
}

}  // namespace varopane::program
