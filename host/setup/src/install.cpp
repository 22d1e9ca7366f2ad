// The `install` command: the host kept running as the system service (root), or with --user
// from the user's sign-in on (under sudo for the user who ran it, as them).
#include "host/setup/install.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/system/administrator.h"
#include "host/setup/cable.h"
#include "host/system/logging.h"
#include "host/setup/paired.h"
#include "host/setup/placement.h"
#include "host/sound/sound.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"
#include "platform/system/user_process.h"
#include "platform/system/service_manager.h"
#include "update/signature_file.h"
#include "update/update_files.h"

namespace varopane::host::main {
namespace {

// The program and its words, as the start at sign-in runs them.
std::vector<std::string> entry_words(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Each element stays one word: desktop_exec later quotes them one by one, so a space in the path
  // or in an option's value needs no care here.
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

namespace fs = std::filesystem;
namespace service = varoplatform::service;
namespace paths = varoplatform::paths;

// For printed messages only: nothing is quoted, so a word that holds a space looks like two in the
// result.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Compares whole words, so `--username` does not count as `--user`.
bool has_word(std::span<const std::string> args, std::string_view word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

// An option's value that is missing or looks like the next option.
bool no_value_at(std::span<const std::string> args, size_t i) {
  // Callers pass the option's index plus one, which may equal args.size(), so the bound is tested
  // before args[i] is read. Only a leading "--" marks an option: "-5" is a value, "--" alone is
  // not.
  return i >= args.size() || (args[i].size() >= 2 && args[i].starts_with("--"));
}

// What the command line asked for. `user`, `with_mic` and `key` steer the installation itself;
// `passed` holds the words that go on to the installed host's own command line.
struct InstallOptions {
  bool user = false;
  bool with_mic = false;
  std::optional<std::string> key;
  std::vector<std::string> passed;
};

// Sorts the words without changing anything on the PC, so a mistake found here costs nothing. With
// {"--user", "--update-key", K, "--x"} it gives user = true, key = K and passed = {"--x"}.
varo::Result<InstallOptions> scan_options(std::span<const std::string> args) {
  InstallOptions o;
  o.user = has_word(args, "--user");
  o.with_mic = has_word(args, "--with-mic");
  // The position is kept, not just the key, so that install_passed_options can drop exactly this
  // option and its value.
  std::optional<size_t> key_at;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--update-key") continue;
    if (no_value_at(args, i + 1)) return varo::fail("--update-key takes a key: an Ed25519 public key in base64 (README shows how to make one)");
    // Decoded only to refuse a bad key before any program is stopped or copied. The text as typed
    // is what is kept, as set_update_key takes it later.
    auto key = varopane::update::update_key_from_base64(args[i + 1]);
    if (!key) return std::move(key).error().context("--update-key");
    o.key = args[i + 1];
    key_at = i;
    break;
  }
  o.passed = install_passed_options(args, key_at);
  return o;
}

const char* kFirewall = "If a firewall asks about this program, allow it: it has to reach the service and the paired devices.";
const char* kEndingCopies = "Every running Varo Pane is ended first, its windows too: they hold the program's file.";

void mic_after_install(bool with_mic);

// Under sudo (or pkexec) the per-user install is the user's who asked: it runs again as them,
// so the program, its entries, its state and the host it starts are theirs, in their home.
varo::Status install_as_invoker(const Invoker& user, std::span<const std::string> args) {
  // The second run uses this same program file from where it lies now, so the user needs the right
  // to execute it there; the error below says so.
  auto program = own_program();
  if (!program) return std::move(program).error();
  print_line("This install is for " + user.name + ", who ran it as root: it runs as " + user.name +
             ", and everything it makes is theirs.");
  // The words as typed are handed on, not the sorted ones: the second run has to see --user again
  // to take the same path. It runs under a uid that is not 0, so invoker() finds nobody there and
  // the install goes on instead of starting itself once more.
  std::vector<std::string> words{"install"};
  words.insert(words.end(), args.begin(), args.end());
  // Either variable may be unset, and a std::string cannot be built from null, so an empty string
  // takes its place.
  const char* display = std::getenv("DISPLAY");
  const char* xauthority = std::getenv("XAUTHORITY");
  auto ran = varoplatform::process::run_as_user(*program, words,
                                                {uint32_t(user.uid), display ? display : "", xauthority ? xauthority : ""});
  // Two different failures: here the program could not be run as the user at all, below it ran and
  // ended with a code other than 0, having printed its own reason.
  if (!ran) {
    return std::move(ran).error().context("could not install for " + user.name + " (they have to be able to run " +
                                          program->string() + ")");
  }
  if (*ran != 0) return varo::fail("the install for " + user.name + " did not finish (what it said is above)");
  return varo::ok();
}

// Everything that can refuse stands before stop_running_copies, so a refused install leaves the
// running host alone. After that the order is copy, menu entry, start entry, start: the later
// steps all name the copied program, so it has to be in place first.
varo::Status install_for_user(const InstallOptions& o, std::span<const std::string> args) {
  // Comes before the other checks because they are made again in the user's own run, where the
  // paths are those of their home.
  if (auto user = invoker()) return install_as_invoker(*user, args);
  if (o.key) {
    return varo::fail(
        "--update-key is for the service: a host installed with --user is yours to replace, with `varopane install "
        "--user` again");
  }
  if (has_word(o.passed, "--auto-approve-pairing")) {
    return varo::fail(
        "an installed host does not take --auto-approve-pairing: a pairing is approved at the host, in the icon's "
        "pairing window");
  }
  if (service::is_installed()) {
    return varo::fail(
        "the host is installed as a system service on this PC already; `varopane uninstall` (as root) removes that "
        "first");
  }
  auto program = paths::user_program_path();
  if (!program) return std::move(program).error();
  print_line(kEndingCopies);
  // No process id is spared, but stop_running_copies skips the calling process itself.
  stop_running_copies(std::nullopt);
  if (auto copied = copy_program(*program); !copied) return copied;
  // Only once the copy has succeeded: if it fails, the program under the earlier name is still
  // there.
  remove_old_program(*program);
  create_shortcut(*program, false);

  // One list serves both the sign-in entry and the start below, so the host runs with the same
  // options now and after the next sign-in. With passed = {"--x"} it is run --background --x. A
  // --background the user typed was dropped from `passed`, so it does not appear twice.
  std::vector<std::string> run_args{"run", "--background"};
  run_args.insert(run_args.end(), o.passed.begin(), o.passed.end());
  if (auto written = write_start_entry(entry_words(*program, run_args)); !written) return written;
  if (auto started = varoplatform::process::start_detached(*program, run_args, true); !started) {
    return std::move(started).context("could not start the host");
  }
  // A missing state folder is no failure at this point, as the host has been started: the count
  // becomes 0 and the log line says there is no folder.
  auto folder = default_host_state_dir(o.passed);
  const size_t paired = folder ? load_paired(*folder).size() : 0;
  print_line("Varo Pane Host is running, and starts whenever you sign in.");
  print_line("  program: " + program->string());
  print_line("  log:     " + (folder ? (*folder / "host.log").string() : std::string("(no state folder)")));
  print_line("  paired devices: " + std::to_string(paired) +
             (paired == 0 ? " (pair one from its icon by the clock: Show Pairing Code)" : ""));
  print_line(kFirewall);
  // The cable is this user's own sound server's: it needs no administrator.
  if (o.with_mic) mic_after_install(true);
  print_line("To stop it for good: varopane uninstall");
  return varo::ok();
}

// The service's options: the passed ones, or when there are none those of the installed service.
varo::Result<std::vector<std::string>> service_options(const InstallOptions& o) {
  // Options are replaced as a whole, never merged: a single passed option discards all the
  // installed ones. --with-mic and --update-key are not in `passed`, so `install --with-mic` alone
  // still keeps the service's options.
  if (!o.passed.empty() || !service::is_installed()) return o.passed;
  auto installed = service::installed_command_line();
  // Going on with an empty list would silently drop the options the service runs with, so this
  // ends the install instead.
  if (!installed) {
    return varo::fail(
        "the Varo Pane service's options could not be read, so nothing was changed: give them again, `varopane "
        "install OPTIONS`");
  }
  // An installed command line may hold words that reject_service_options refuses. They are taken
  // out and reported here, as otherwise a plain `varopane install` would fail over options nobody
  // typed.
  auto split = split_service_options(installed->options);
  if (!split.left_out.empty())
    print_line("Left out of the service's options, as this program does not take them for a service: " +
               joined(split.left_out));
  if (!split.kept.empty()) print_line("The service keeps its options: " + joined(split.kept));
  return split.kept;
}

void print_service_notes(const fs::path& program, bool update_key) {
  if (update_key) {
    print_line("  updates: a later build signed with this PC's update key is installed without an administrator:");
    print_line("           varopane update PROGRAM   (whoever has that key's private half can run programs as root here)");
  } else {
    print_line(
        "  updates: by an administrator, with `varopane install` again, which keeps these options (no update key: see "
        "--update-key)");
  }
  print_line("The service has an identity of its own. Devices paired with a host you ran yourself are NOT");
  print_line("carried over: pair each one again, and remove the old entry for this PC in its app.");
  print_line("To pair a device: Show Pairing Code, in the menu of its icon by the clock (the system asks for an");
  print_line("administrator first). Or from an administrator console:");
  print_line("  \"" + program.string() + "\" run --pair");
  print_line("  (the service stops while that runs; answer y, then Ctrl+C, and the service starts again)");
  // Only looked into: a folder made here would belong to whoever runs install.
  std::error_code ec;
  // With `ec`, a folder that cannot be looked into counts as having no identity, instead of
  // throwing after the service is already installed.
  if (auto own = paths::app_data_path("host"); own && fs::exists(*own / "identity.bin", ec)) {
    print_line("Your earlier identity and paired devices are still in " + own->string() +
               "; the service does not use them.");
    print_line("Delete that folder if you no longer run a host yourself.");
  }
  print_line(kFirewall);
  print_line("To stop it for good, and remove its program and state: varopane uninstall");
}

// The cable is the sound server's of the user the install is for (under sudo or pkexec the
// user's own, not root's).
void mic_after_install(bool with_mic) {
  // By now the host has been installed and started, so a failure here is printed and not returned:
  // the install still counts as done.
  if (with_mic) {
    print_line("");
    cable::MicSetupWorld world;
    world.out = &std::cout;
    const std::vector<std::string> yes{"--yes"};
    auto set = cable::mic_setup_for_user(yes, world);
    // print_line writes through C's stdout and the setup through std::cout. Flushing here keeps
    // the lines in order when they go to a pipe or file.
    std::cout << std::flush;
    if (!set) print_line("The microphone's virtual cable was not set up: " + set.error().text());
    return;
  }
  // Reached from install_service alone, since install_for_user calls this only with true. Anything
  // but a definite true brings the hint.
  if (cable::cable_present() != true)
    print_line("For a phone's microphone, this PC needs a virtual audio cable: `varopane mic-setup` makes one.");
}

// Options and rights are settled before the service is stopped. The copy, state folder, identity
// and update key follow, and the service is registered only when all of them succeeded. The
// sign-in entry is removed before that, so that a host from an earlier --user install does not
// start beside the service.
varo::Status install_service(const InstallOptions& o, std::optional<uint32_t> spare) {
  auto options = service_options(o);
  if (!options) return std::move(options).error();
  // Checked ahead of the administrator rights, so a wrong option is reported even to someone who
  // lacks them.
  if (auto refused = reject_service_options(*options); !refused) return refused;
  if (auto admin = ::varopane::host::service::require_administrator(); !admin) {
    return std::move(admin).context(
        "the host is installed as a system service, so that it also runs on the lock and sign-in screens.\nWithout "
        "administrator rights, `varopane install --user` keeps it running while you are signed in");
  }
  // Stopped through the service manager first: stop_running_copies goes by program name and would
  // otherwise signal the service's process too.
  if (auto stopped = service::stop(); !stopped) return stopped;
  print_line(kEndingCopies);
  // `spare` is the id of one more process to leave running, besides this one.
  stop_running_copies(spare);
  const fs::path program = paths::program_dir() / kProgramName;
  if (auto copied = copy_program(program); !copied) return copied;
  auto folder = paths::machine_state_dir("host");
  if (!folder) return std::move(folder).error();
  auto identity = paths::load_identity(*folder);
  if (!identity) return std::move(identity).error();
  const size_t paired = load_paired(folder->path).size();
  // The result, not o.key, decides which update note is printed at the end, as a run without
  // --update-key has no key to go by.
  auto update_key = varopane::update::set_update_key(folder->path, o.key);
  if (!update_key) return std::move(update_key).error();
  (void)remove_start_entry();
  // The word `service` has to lead, as the command, with the options after it: program service
  // --x.
  std::vector<std::string> line_args{"service"};
  line_args.insert(line_args.end(), options->begin(), options->end());
  if (auto installed = service::install(service::command_line(program, line_args)); !installed) return installed;
  print_line(std::string("Varo Pane Host is running as the system service ") + service::kName +
             ", and starts with the system.");
  print_line("  program: " + program.string());
  // Waits until the service has been registered with the new path, so an install that fails
  // earlier does not take the old program away.
  remove_old_program(program);
  create_shortcut(program, true);
  // The first 8 hex digits, which are 4 bytes of the id, are enough to recognise it by.
  print_line("  state:   " + folder->path.string() + " (identity " + identity->device_id().hex().substr(0, 8) + ")");
  print_line("  paired devices: " + std::to_string(paired));
  print_service_notes(program, *update_key);
  mic_after_install(o.with_mic);
  return varo::ok();
}

}  // namespace

std::vector<std::string> install_passed_options(std::span<const std::string> args, std::optional<size_t> key_at) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The key's value can be any text, so the pair is dropped by position: with key_at = 1, words
    // 1 and 2 go. Without a key only the named words below are dropped.
    if (key_at && (i == *key_at || i == *key_at + 1)) continue;
    if (args[i] == "--user" || args[i] == "--with-mic" || args[i] == "--background") continue;
    out.push_back(args[i]);
  }
  return out;
}

// Sees the options after service_options has chosen them. The table's order decides what is
// reported, not the order typed: `--pair --state DIR` names --state. An option added here also
// belongs in split_service_options, or reinstalling over a service that has it would be refused.
varo::Status reject_service_options(std::span<const std::string> args) {
  const std::string state_root = (paths::program_dir() / "state").string();
  const std::pair<const char*, std::string> refused[] = {
      {"--state", "its state is kept in " + state_root + ", which only administrators can change"},
      {"--log-file", "it logs to host.log in " + state_root + "/host"},
      {"--pair",
       "pair from its icon by the clock (Show Pairing Code), or with `varopane run --pair` from an administrator "
       "console, once it is installed"},
      {"--auto-approve-pairing",
       "a pairing is approved by an administrator, in the icon's pairing window or with `varopane run --pair`"},
      {"--service-pid", "the service sets it itself"},
  };
  for (const auto& [option, reason] : refused) {
    if (has_word(args, option))
      return varo::fail(std::string("a host installed as a service does not take ") + option + ": " + reason);
  }
  return varo::ok();
}

// Words in neither list are kept in their order, so values of kept options stay behind them.
// {"--state", "/a", "--x", "5"} leaves out the first two and keeps the rest.
ServiceOptions split_service_options(std::span<const std::string> options) {
  ServiceOptions out;
  const std::string_view alone[] = {"--yes", "--user", "--pair", "--with-mic", "--background", "--auto-approve-pairing"};
  const std::string_view with_value[] = {"--state", "--log-file", "--update-key", "--service-pid"};
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& word = options[i];
    if (std::find(std::begin(alone), std::end(alone), word) != std::end(alone)) {
      out.left_out.push_back(word);
    } else if (std::find(std::begin(with_value), std::end(with_value), word) != std::end(with_value)) {
      out.left_out.push_back(word);
      // The value goes with its option, or it would be kept as a stray word. In {"--state", "--x"}
      // there is no value, so --x is looked at in its own right and kept.
      if (!no_value_at(options, i + 1)) out.left_out.push_back(options[++i]);
    } else {
      out.kept.push_back(word);
    }
  }
  return out;
}

// The user path gets the raw words as well, for its second run under sudo. `spare` matters only to
// the service path.
varo::Status install(std::span<const std::string> args, std::optional<uint32_t> spare) {
  auto options = scan_options(args);
  if (!options) return std::move(options).error();
  return options->user ? install_for_user(*options, args) : install_service(*options, spare);
}

varo::Status install_command(std::span<const std::string> args) { return install(args, std::nullopt); }

}  // namespace varopane::host::main
