// Each command's options and words, as the program checks them and as their help lists them.
#include "program/command_lines.h"

#include <cstdint>
#include <vector>

#include "host/run/run_options.h"

namespace varopane::program::lines {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

using varo::cli::Command;
using varo::cli::flag;
using varo::cli::Option;
using varo::cli::required_text;
using varo::cli::text;

// Describes the commands as constant data: for each one its word, the words it takes, how many,
// its help text and its options. The option lists come first, because the command objects in the
// second half refer to them. program_main reads the arguments against these objects before it runs
// a command, and prints the help from them. The functions that carry the commands out are joined
// to them elsewhere, in the command tables. The --state option is kept on its own because several
// commands share it with the same wording.
constexpr Option state =
    text("--state", "DIR", "the host's state folder (default: this user's, or the service's)");

// Used by both devices and forget, so an option added here is accepted by both commands.
constexpr Option devices_options[] = {state};
constexpr Option wake_key_options[] = {
    state, text("--service", "URL", "the signalling service (default https://signal.varopane.net)"),
    flag("--ask", "ask the wake keys listening for this PC to wake it")};
// None of these is needed: without them the command shows the settings, and with them it changes
// those that are given.
constexpr Option privacy_options[] = {
    state,
    text("--cover-screens", "on|off", "cover this PC's screens while a client is connected"),
    text("--lock-when-ended", "on|off", "lock this PC when a session ends"),
    text("--idle-minutes", "N", "end a session after this many idle minutes (0: never)"),
};

// install passes the host's options on to the service it sets up, so it takes them all.
const std::vector<Option>& install_options() {
  // Built once, on the first call, and kept until the program ends, so later calls return the same
  // list.
  static const std::vector<Option> options = [] {
    // The options of install itself go in first, so that they win over an option of the host with
    // the same name and lead the list.
    std::vector<Option> o = {
        flag("--user", "keep the host running for you only, from your sign-in on (no administrator)"),
        flag("--with-mic", "also install a virtual cable for a client's microphone"),
        required_text("--update-key", "KEY", "the Ed25519 public key (base64) that signs this PC's updates"),
        flag("--yes", "answer yes to the questions on the way"),
    };
    for (const auto& option : run_command_line.options) {
      bool own = false;
      // Compares with everything gathered so far, not just with install's four. An option name
      // that the host's table held twice would therefore also be added once.
      for (const auto& mine : o) own = own || mine.name == option.name;
      if (!own) o.push_back(option);
    }
    return o;
  }();
  return options;
}

// Three of these, --cover-screens, --lock-when-ended and --idle-minutes, also stand in
// privacy_options with other help texts. A change to the name or the values of one has to be made
// in both lists.
constexpr Option tray_options[] = {
    flag("--pairing", "open the pairing window at once"),
    text("--forget", "DEVICE-ID", "forget a paired device (as an administrator)"),
    text("--cover-screens", "on|off", "change the privacy setting (as an administrator)"),
    text("--lock-when-ended", "on|off", "change the privacy setting (as an administrator)"),
    text("--idle-minutes", "N", "change the privacy setting (as an administrator)"),
    text("--state", "DIR", "the host's state folder, whose identity names its pipe without --pipe"),
    text("--pipe", "NAME", "the control pipe of the host this icon belongs to", true),
    text("--host-pid", "PID", "the host's process id: the icon ends with it", true),
    text("--choose", "LABEL", "the host list's choice", true),
    text("--render", "DIR", "draw the icon's panes into DIR and end (tests)", true),
    text("--scale", "N", "with --render: the scale", true),
};

// --check only reports, while --yes goes ahead without the question; with neither, the user is
// asked.
constexpr Option mic_setup_options[] = {
    flag("--yes", "make it without asking"),
    flag("--check", "only say where the cable would go"),
};
// For --out the requirement stands in the help words; the entry itself is made with text, like the
// optional ones around it.
constexpr Option encode_test_options[] = {
    text("--out", "FILE", "where the HEVC stream goes (required)"),
    text("--frames", "N", "how many pictures"),
    text("--fps", "N", "frames a second"),
    text("--size", "WxH", "the picture size"),
    text("--bitrate", "BPS", "the bitrate"),
    text("--bitrate-at", "FRAME:BPS", "change the bitrate at a frame"),
    text("--keyframe-at", "FRAME", "ask for a key frame at a frame"),
    text("--rate-control", "cbr|vbr|ldvbr", "the encoder's rate control"),
    text("--speed", "N", "the encoder's quality against speed"),
    text("--input", "FILE", "pictures from this file in place of the test pattern"),
    flag("--software-encoder", "the software encoder"),
    flag("--hdr", "10-bit HDR"),
    flag("--still", "the same picture every frame"),
};
// Option names belong to their command: --service is the update feed here, but the signalling
// service in wake_key_options.
constexpr Option check_update_options[] = {
    flag("--install", "install the later build"),
    text("--channel", "release|dev", "which builds to look at"),
    text("--service", "URL", "the update feed's address"),
};
// Takes a width alone, where encode-test takes a full WxH, because the picture comes from a
// display that has a shape already. --rate-control and --speed repeat the encode-test entries word
// for word, so change them together.
constexpr Option capture_test_options[] = {
    text("--out", "FILE", "where the HEVC stream goes (required)"),
    text("--seconds", "S", "how long"),
    text("--width", "N", "the stream's width"),
    text("--display", "N", "which display (see displays)"),
    text("--rate-control", "cbr|vbr|ldvbr", "the encoder's rate control"),
    text("--speed", "N", "the encoder's quality against speed"),
    flag("--hdr", "10-bit HDR"),
};
constexpr Option preview_test_options[] = {
    text("--out-dir", "DIR", "where the pictures go (required)"),
    text("--width", "N", "the pictures' width"),
};

}  // namespace

// A const object at namespace scope is private to its file unless an extern declaration comes
// before it. The header included above supplies that for each command, so a new one needs a line
// there as well as an entry in a command table. The number is the most words the command takes,
// not the least: setup runs with no PID or with one.
const Command setup{
    "setup", "[PID]", 1, "Set this PC up to host (the window's \"Host this PC\" starts it).", {}};
// The initialiser calls install_options(), so the merged list is made together with this object
// and not when a command line is read.
const Command install{
    "install",
    {},
    0,
    "Keep the host running: as the system service (administrator), or with --user for you only.\n"
    "The host's own options (see `varopane run --help`) are passed on to it.",
    install_options()};
// No words and no options: whatever is typed after such a command is named as ignored, and the
// command still runs.
const Command uninstall{
    "uninstall", {}, 0, "Stop the host that install set up, and remove what it set up.", {}};
const Command devices{"devices", {}, 0, "List the devices paired with this PC's host.", devices_options};
// The one word may be a name or an id, and telling them apart is left to the command. Its options
// are those of devices, so both can be pointed at the same state folder.
const Command forget{"forget", "NAME-OR-ID", 1, "Unpair a device: it can no longer connect.",
                     devices_options, false, true};
const Command wake_key{"wake-key",
                       {},
                       0,
                       "Say what this PC's wake key listens on; with --ask, ask it to wake this PC.",
                       wake_key_options};
const Command privacy{
    "privacy",
    {},
    0,
    "Show, or with options change, what the running host does to this PC's screens while a\n"
    "client is connected.",
    privacy_options};
const Command tray{"tray", {}, 0, "The host's icon by the clock.", tray_options, true};
// SIZE_MAX sets no limit, as any number of points may follow the display.
const Command light{
    "light", "DISPLAY [X,Y ...]", SIZE_MAX, "Light points on a display (a capture check).", {}};
// Two words at most, and only the first is needed: the signature's path is worked out from the
// program's when it is left out.
const Command update{
    "update",
    "PROGRAM [SIGNATURE-FILE]",
    2,
    "Hand a signed build to the installed service (SIGNATURE-FILE: PROGRAM.sig when left out).",
    {}};
const Command displays{"displays", {}, 0, "List this PC's monitors.", {}};
const Command encoders{"encoders", {}, 0, "List this PC's HEVC encoders.", {}};
const Command mic_setup{
    "mic-setup", {}, 0, "Make the virtual cable a client's microphone plays into.", mic_setup_options};
const Command hdr_display{"hdr-display", "ID on|off", 2, "Switch a display's HDR on or off.", {}};
const Command encode_test{
    "encode-test", {}, 0, "Encode the test pattern into an HEVC file.", encode_test_options};
const Command check_update{"check-update",
                           {},
                           0,
                           "Say whether there is a later build; with --install, install it.",
                           check_update_options};
const Command capture_test{
    "capture-test", {}, 0, "Capture a display and encode it into an HEVC file.", capture_test_options};
const Command preview_test{
    "preview-test", {}, 0, "Write the displays' previews as pictures.", preview_test_options};
const Command finish_update{
    "finish-update", {}, 0, "The second half of an update: the service starts it.", {}};
const Command sound_devices{"sound-devices", {}, 0, "List the playback devices (for --mic-device).", {}};
// One word with two forms, a size such as 1920x1080 or the word off; the table only counts it and
// leaves the reading to the command.
const Command virtual_display{
    "virtual-display", "WIDTHxHEIGHT|off", 1, "Give the virtual display a size, or switch it off.", {}};

}  // namespace varopane::program::lines
