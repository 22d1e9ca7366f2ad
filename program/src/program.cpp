// Program entry and dispatch: help and version, the window's options, the command table, the
// error report, and the `run` road with its start again after an update.
#include "program/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/text.h"
#include "client/window/app.h"
#include "client/window/window_command.h"
#include "client/window/common/window_options.h"
#include "host/run/commands.h"
#include "host/setup/hosting.h"
#include "host/setup/install.h"
#include "host/setup/service_command.h"
#include "host/system/logging.h"
#include "host/run/run.h"
#include "host/run/run_options.h"
#include "platform/system/process.h"
#include "program/command_lines.h"
#include "update/version.h"

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;

// Turns the command line into one action and an exit code. program_main answers version and help
// itself, turns away an unknown leading option, and sends the rest down one of two roads: the
// window, or a command found by its word in the tables. Help is always printed before before_road
// is called, so asking for it changes nothing. The command road then sets up logging, leaves the
// terminal if asked to, and runs the entry's function. Both roads end in finish, which turns the
// result into 0, or into an error report and 1.
const std::array<std::string_view, 48> window_option_names = {
    "--link", "--connect", "--host", "--loopback", "--relay", "--name", "--state", "--max-stream", "--window",
    "--fullscreen", "--scale", "--keys", "--system-keys", "--no-clipboard", "--no-capture-for-games",
    "--capture-for-games", "--capture-with-cursor", "--no-sound", "--sound", "--data-saver", "--hdr",
    "--frame-rate", "--bitrate", "--resolution", "--virtual-display", "--no-virtual-display", "--no-gamepads",
    "--gamepads", "--open-tray-after", "--open-menu-after", "--show-quality-after", "--quality-after", "--quality",
    "--screenshot-after", "--screenshot", "--resize-after", "--resize", "--press-after", "--press", "--press-for",
    "--capture-after", "--zoom-after", "--zoom", "--mic-after", "--hdr-off-after", "--close-after",
    "--resume-after", "--exit-after"};


std::string usage_text() {
  static const char* const lines[] = {
      "Usage: varopane [OPTIONS]            open the window, to connect to another computer",
      "       varopane COMMAND [OPTIONS]",
      "",
      "Commands:",
      "  connect [OPTIONS]      the window, as with no command",
      "  run [OPTIONS]          start the host (--pair prints a pairing link and QR code)",
      "  install [--user]       keep the host running: as a system service (administrator), or",
      "                         with --user for you only, from your sign-in on",
      "  uninstall              stop either, and remove what install set up",
      "  check-update [--install] [--channel release|dev]",
      "                         say whether there is a later build, and with --install install it",
      "  update PROGRAM [SIGNATURE-FILE]   hand a signed build to the installed service",
      "  devices                list paired devices",
      "  forget NAME-OR-ID      unpair a device",
      "  privacy [OPTIONS]      what happens to this PC's screens while a client is connected",
      "  wake-key               what this PC's wake key listens on",
      "  tray                   the icon by the clock",
      "  displays | encoders | sound-devices   list monitors, HEVC encoders, playback devices",
      "  mic-setup [--yes]      install a virtual cable for a client's microphone",
      "  version | --version | -V   say which build this is",
      "  help | --help | -h         this list",
      "",
      "Options of the window (with no command, or after connect):",
      "  --host NAME            connect to this paired computer at once",
      "  --connect              connect to the computer used last, at once",
      "  --link LINK            pair with the host a varopane://pair link came from",
      "  --state DIR            where its state is kept (default: ~/.local/state/varopane/client)",
      "  --fullscreen, --scale fit|fill|native, --keys position|shortcuts|literal, --system-keys,",
      "  --no-clipboard, --no-sound, --data-saver, --frame-rate N, --bitrate MBPS, --resolution PERCENT,",
      "  --virtual-display, --no-gamepads, --name NAME, --window X,Y,WxH, --max-stream WxH,",
      "  --loopback, --relay",
      "",
      "The host's options (--pair, --service, --display, --log-file, --mic-device, --input, --no-tray,",
      "...) follow `run`: options alone never start a host."};
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // The line feed goes before each line but the first, so the text ends without one and callers
    // add their own.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string error_report(const varo::Error& error) {
  const auto& chain = error.chain();
  // The first message is the outermost one, and front() needs the chain to hold at least that.
  std::string out = "Error: " + chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // The chain includes the message itself, so more than two entries mean at least two causes. A
    // single cause is only indented.
    bool numbered = chain.size() > 2;
    for (size_t i = 1; i < chain.size(); ++i) {
      std::string prefix;
      std::string indent;
      if (numbered) {
        std::string n = std::to_string(i - 1);
        // Pads the number to five columns, so that with ": " the prefix is seven wide, the same as
        // the indent. Cause 0 gets four spaces before its digit and cause 10 gets three, and the
        // texts line up.
        prefix = std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n + ": ";
        indent = std::string(7, ' ');
      } else {
        prefix = indent = std::string(4, ' ');
      }
      out += "\n" + prefix;
      // Further lines of a cause keep the cause's indent.
      for (char c : chain[i]) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
  }
  return out + "\n";
}

namespace {

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The window gets the hosting controller of the host on this PC, whose thread runs for as long
// as the window holds it.
varo::Status window_road(std::span<const std::string> args) {
  auto hosting = hosting::make_hosting_control(hosting::system_world());
  // run_window gets a way to build the application, not a finished one, because the frame and the
  // parts come from its side. The lambda holds its own copy of the hosting handle and puts it into
  // the world the window is given.
  auto make = [hosting](varoplatform::Frame& creation, varopane::client::AppParts parts) {
    auto world = varopane::client::real_world();
    world.hosting = hosting;
    return std::unique_ptr<varoplatform::WindowApplication>(
        std::make_unique<varopane::client::App>(creation, std::move(parts), std::move(world)));
  };
  return varopane::client::run_window(args, make);
}

const std::vector<CommandEntry>& command_table() {
  // Static, because find_command hands out pointers to these entries. A new command needs its
  // function and its line here, and a mention in usage_text, which is written by hand and not made
  // from this table.
  static const std::vector<CommandEntry> table = {
      {"run", run_command, &run_command_line},
      {"setup", setup_command, &lines::setup},
      {"forget", forget_command, &lines::forget},
      {"install", install_command, &lines::install},
      {"service", host_service::service_command, &service_command_line},
      {"devices", devices_command, &lines::devices},
      {"privacy", privacy_command, &lines::privacy},
      {"wake-key", wake_key_command, &lines::wake_key},
      {"uninstall", uninstall_command, &lines::uninstall},
  };
  return table;
}

namespace {

// The built-in table is searched first, so an entry in more with the same word is never reached. A
// pointer into more is good only as long as the caller's array.
const CommandEntry* find_command(std::string_view word, std::span<const CommandEntry> more) {
  for (const auto& entry : command_table())
    if (entry.word == word) return &entry;
  for (const auto& entry : more)
    if (entry.word == word) return &entry;
  return nullptr;
}

// The error report, and the exit code that goes with it.
int report(const varo::Error& error, int code) {
  std::string text = error_report(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return code;
}

// Runs the chosen road; the exit code comes from its result.
int finish(const varo::Status& result) {
  // Every failure that comes back from a road gives 1; the code 2 is returned only by
  // program_main, for an unknown leading option.
  if (result) return 0;
  return report(result.error(), 1);
}

varo::Error unknown_command(std::string_view word) {
  return varo::Error("unknown command " + varo::quote(word) + "; see the top of program/src/main.cpp");
}

// The words after "version" and "help", which read none.
const varo::cli::Command version_line{"version", {}, 0, {}, {}};
const varo::cli::Command help_line{"help", {}, 0, {}, {}};
// Lets program_main read the arguments before it has checked that the command exists. The result
// goes unused for an unknown word, since both the help and the list of ignored words need an
// entry.
const varo::cli::Command unknown_line{};

// Each word a command ignores, named on standard error before it runs.
void tell_ignored(const varo::cli::Reading& reading) {
  std::string text;
  for (const auto& line : reading.ignored) text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A background host keeps nothing of the terminal it was started from: its log is in host.log
// by now, its streams go to the null device, and it leads a session of its own.
void leave_terminal() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // If the null device cannot be opened the streams stay as they are, and the process still asks
  // for its own session.
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The descriptor can itself be 0, 1 or 2 when the program was started with a stream closed.
    // Closing it then would take away the stream just set up.
    if (null > 2) ::close(null);
  }
  (void)::setsid();
}

// Compares whole words, so "--link" is found but "--link=X" is not, and program_main turns the
// latter away with code 2.
bool is_window_option(std::string_view word) {
  for (auto name : window_option_names)
    if (name == word) return true;
  return false;
}

}  // namespace

int program_main(std::vector<std::string> args, std::span<const CommandEntry> more_commands, BeforeRoad before_road) {
  // What the command keeps for the process (threads, X connections, devices) ends with this,
  // in order, before the program returns.
  varo::ProcessScope scope;
  if (!args.empty()) {
    const std::string& first = args.front();
    // A view into args, not a copy: it must not be used after the erase calls further down, which
    // shift the words.
    std::span<const std::string> rest = std::span<const std::string>(args).subspan(1);
    if (first == "-V" || first == "version" || first == "--version") {
      tell_ignored(varo::cli::read(rest, version_line));
      print_out(varoupdate::feed::version_text() + "\n");
      return 0;
    }
    // "help WORD" is that command's help; "help connect" the window's.
    if (first == "help" && !rest.empty() && rest.front() != "--help" && rest.front() != "-h") {
      // connect has no entry in the command tables, so its help is picked by hand here. Were a
      // table to gain that word, the lookup below would replace this choice.
      const varo::cli::Command* line =
          rest.front() == "connect" ? &varopane::client::window_command_line : nullptr;
      if (const CommandEntry* entry = find_command(rest.front(), more_commands)) line = entry->line;
      if (line) {
        // In "help devices extra" the topic is skipped first, so only "extra" is named as ignored.
        tell_ignored(varo::cli::read(rest.subspan(1), help_line));
        print_out(varo::cli::help_text(*line));
        return 0;
      }
      // An unknown topic is no failure: "help frob" names frob as ignored, drops it, and goes on
      // to the general usage below with exit code 0.
      tell_ignored(
          {false,
           {"varopane help: ignoring " + varo::cli::shown_word(rest.front()) + ", which is no command"}});
      rest = rest.subspan(1);
    }
    if (first == "-h" || first == "/?" || first == "help" || first == "--help") {
      tell_ignored(varo::cli::read(rest, help_line));
      print_out(varoupdate::feed::version_text() + "\n\n" + usage_text() + "\n");
      return 0;
    }
    // Only the first word is judged here. The usage goes to standard error, since it was not asked
    // for, and the return comes before before_road, so a mistyped option leaves the disk alone.
    if (first.starts_with("-") && !is_window_option(first)) {
      std::string text = "varopane: " + first + " is not a command, and not an option of the window.\n\n" +
                         usage_text() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      return 2;
    }
  }
  // A word that begins with "--" is known to be a window option by now, because the check above
  // has returned for the others. An empty first word does not match and ends up as an unknown
  // command.
  if (args.empty() || (args.front().size() >= 2 && args.front().starts_with("--")) || args.front() == "connect") {
    // Only the word connect is removed. A leading option stays in args, because the window has to
    // read it.
    if (!args.empty() && args.front() == "connect") args.erase(args.begin());
    auto reading = varo::cli::read(args, varopane::client::window_command_line);
    if (reading.help) {
      print_out(varo::cli::help_text(varopane::client::window_command_line));
      return 0;
    }
    // Comes after the help check, so a request for help prints the help alone, without a list of
    // ignored words.
    tell_ignored(reading);
    if (before_road) before_road();
    return finish(window_road(args));
  }
  // Copied, not referenced, because the erase on the next line moves the other words over the
  // first one.
  std::string word = args.front();
  args.erase(args.begin());
  const CommandEntry* entry = find_command(word, more_commands);
  auto reading = varo::cli::read(args, entry ? *entry->line : unknown_line);
  if (reading.help && entry) {
    print_out(varo::cli::help_text(*entry->line));
    return 0;
  }
  if (before_road) before_road();
  // An unknown word gives 1, where an unknown option gives 2, and it is turned away only after
  // before_road has run.
  if (!entry) return finish(unknown_command(word));
  tell_ignored(reading);
  // The service refuses what its host must not take before anything is logged.
  if (word == "service") {
    // The name reads the wrong way round: refused is a status that converts to false when the
    // options were turned down, and then carries the reason.
    if (auto refused = reject_service_options(args); !refused) return finish(refused);
  }
  bool background = has_flag(args, "--background");
  // Must come before leave_terminal. Once the streams go to the null device, the log is the place
  // where messages can still be read, and the report that finish writes to standard error is no
  // longer seen.
  setup_logging(word, background, args);
  if (background) leave_terminal();
  // The command runs to its end and an error is reported before scope is destroyed, so the report
  // does not wait for the threads and connections the scope takes down.
  return finish(entry->run(args));
}

}  // namespace varopane::program
