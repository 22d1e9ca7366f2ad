// The program's place on this PC: its copy, its menu entry, its start at sign-in, and the
// other running copies that hold its file.
#include "host/setup/placement.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/process.h"

namespace varopane::host::main {

void print_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace fs = std::filesystem;

void remove_and_say(const fs::path& path, const RemovalLines& lines, bool whole_folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  bool gone = whole_folder ? (fs::remove_all(path, ec), !ec) : fs::remove(path, ec) && !ec;
  if (gone) print_line(lines.removed + path.string());
  else print_line(lines.could_not + path.string() + " (" + ec.message() + "): " + lines.instead);
}

namespace {

// The file name of a process's program, without the kernel's " (deleted)" for a replaced file.
std::optional<std::string> program_name_of(const std::string& pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + pid + "/exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  constexpr std::string_view deleted = " (deleted)";
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Writes `text` beside `path` and renames it over `path`.
varo::Status write_replacing(const fs::path& path, const std::string& text, fs::perms mode) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return varo::Error(varoplatform::process::system_text(errno)).context("could not write " + temp.string());
    out << text;
    out.flush();
    if (!out) return varo::Error("the write did not finish").context("could not write " + temp.string());
  }
  std::error_code ec;
  fs::permissions(temp, mode, ec);
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return varo::Error(ec.message()).context("could not put " + path.string() + " in place");
  }
  return varo::ok();
}

}  // namespace

std::optional<Invoker> invoker() {
  if (::geteuid() != 0) return std::nullopt;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(value, &end, 10);
    if (*end || uid == 0 || uid > 0xFFFFFFFEul) continue;
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !*found->pw_dir)
      continue;
    return Invoker{found->pw_uid, found->pw_gid, found->pw_dir, found->pw_name};
  }
  return std::nullopt;
}

namespace {

// A folder below the home of whoever the command is for: under sudo or pkexec the user's own
// (their XDG variables are not what root was given, so the defaults), else the XDG variable or
// HOME's.
std::optional<fs::path> home_based(const char* variable, const char* below_home) {
  if (auto user = invoker()) return user->home / below_home;
  const char* value = std::getenv(variable);
  if (value && fs::path(value).is_absolute()) return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / below_home;
  return std::nullopt;
}

// What root writes in a user's home for them is theirs: the file and the folders above it that
// root made, up to the home.
void give_to_invoker(const fs::path& file) {
  auto user = invoker();
  if (!user) return;
  auto [home_end, file_it] = std::mismatch(user->home.begin(), user->home.end(), file.begin(), file.end());
  if (home_end != user->home.end()) return;  // not below the home
  for (fs::path p = file; p != user->home && p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_uid == 0) (void)::lchown(p.c_str(), user->uid, user->gid);
  }
}

// A string value of a desktop entry: backslashes doubled, line ends as escapes.
std::string string_value(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return out;
}

// A Desktop Entry Exec word: in double quotes, with the quoting rule's escapes ('"', '`', '$'
// and '\' after a backslash), then the string rule's (each backslash doubled), and "%" doubled
// as it is no field code.
std::string desktop_word(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

varo::Result<fs::path> own_program() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return varo::Error(ec.message()).context("could not find this program's own file");
  return path;
}

namespace {

// Whether a process has ended: gone, or only waiting for its parent to reap it.
bool has_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

}  // namespace

void stop_running_copies(std::optional<uint32_t> spare) {
  const std::string self = std::to_string(::getpid());
  std::vector<pid_t> asked;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (!all_digits(entry->d_name) || entry->d_name == self) continue;
    if (spare && entry->d_name == std::to_string(*spare)) continue;
    auto name = program_name_of(entry->d_name);
    if (name && (*name == kProgramName || *name == kEarlierProgramName)) {
      // Asked first: a host that ends by itself takes its pairing picture and its locks with it.
      pid_t pid = pid_t(std::atoi(entry->d_name));
      if (::kill(pid, SIGTERM) == 0) asked.push_back(pid);
    }
  }
  if (proc) ::closedir(proc);
  const auto limit = std::chrono::steady_clock::now() + kGentleEnd;
  while (!asked.empty() && std::chrono::steady_clock::now() < limit) {
    std::erase_if(asked, has_gone);
    if (!asked.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What did not end in time is ended.
  for (pid_t pid : asked) (void)::kill(pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

varo::Status copy_program(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  if (folder.empty() || destination.filename().empty()) return varo::fail("no folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return varo::Error(ec.message()).context("could not create " + folder.string());
  auto running = own_program();
  if (!running) return std::move(running).error();
  if (*running == destination || fs::equivalent(*running, destination, ec)) return varo::ok();
  // A copy beside it, renamed over the old file: a program that runs from there keeps its file.
  const fs::path temp = destination.string() + ".new-copy";
  fs::copy_file(*running, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::perms(0755), ec);
  if (!ec) fs::rename(temp, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return varo::Error(ec.message()).context("could not copy the host to " + destination.string());
  }
  return varo::ok();
}

std::optional<fs::path> applications_dir(bool all_users) {
  if (all_users) {
    const char* share = std::getenv("VAROPANE_SHARE_DIR");
    fs::path base = share && fs::path(share).is_absolute() ? fs::path(share) : fs::path("/usr/local/share");
    return base / "applications";
  }
  auto data = home_based("XDG_DATA_HOME", ".local/share");
  if (!data) return std::nullopt;
  return *data / "applications";
}

std::string desktop_exec(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + desktop_word(w);
  return out;
}

std::optional<std::vector<std::string>> desktop_words(std::string_view exec) {
  // The string rule first: "\s", "\n", "\t", "\r" and "\\"; a backslash before anything else
  // stays for the quoting rule.
  std::string text;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      text += exec[i];
      continue;
    }
    switch (char n = exec[++i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: text += '\\'; text += n;
    }
  }
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) break;
    std::string word;
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i == text.size()) return std::nullopt;  // no closing quote
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\"`$\\").find(text[i + 1]) != std::string::npos) ++i;
        if (text[i] == '%') {
          if (i + 1 < text.size() && text[i + 1] == '%') ++i;
          else return std::nullopt;  // a field code: not one of ours
        }
        word += text[i];
      }
      ++i;
    } else {
      for (; i < text.size() && text[i] != ' '; ++i) {
        if (std::string_view("\"'`$\\<>~|&;*?#()").find(text[i]) != std::string::npos) return std::nullopt;
        if (text[i] == '%') {
          if (i + 1 < text.size() && text[i + 1] == '%') ++i;
          else return std::nullopt;
        }
        word += text[i];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

void create_shortcut(const fs::path& program, bool all_users) {
  std::error_code ec;
  if (auto other = applications_dir(!all_users)) fs::remove(*other / kShortcutName, ec);
  auto folder = applications_dir(all_users);
  if (!folder) return;
  const fs::path file = *folder / kShortcutName;
  std::ostringstream text;
  text << "[Desktop Entry]\nType=Application\nName=Varo Pane\nComment=" << kShortcutComment
       << "\nExec=" << desktop_exec({program.string()}) << "\n";
  if (program.has_parent_path()) text << "Path=" << string_value(program.parent_path().string()) << "\n";
  text << "Terminal=false\nCategories=Network;RemoteAccess;\n";
  fs::create_directories(*folder, ec);
  varo::Status written = ec ? varo::Status(varo::Error(ec.message()).context("could not create " + folder->string()))
                            : write_replacing(file, text.str(), fs::perms(0644));
  if (written) give_to_invoker(file);
  if (written) print_line("  Applications menu: Varo Pane (" + file.string() + ")");
  else print_line("  Could not add Varo Pane to the applications menu: " + written.error().text());
}

void remove_shortcuts() {
  std::error_code ec;
  for (bool all : {true, false}) {
    if (auto folder = applications_dir(all)) fs::remove(*folder / kShortcutName, ec);
  }
}

void remove_old_program(const fs::path& program) {
  const fs::path earlier = program.parent_path() / kEarlierProgramName;
  if (earlier == program) return;
  remove_and_say(earlier, {"  replaces: ", "  Could NOT remove the earlier program "});
}

std::optional<fs::path> start_entry_path() {
  auto config = home_based("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart" / "varopane-host.desktop";
}

varo::Status write_start_entry(const std::vector<std::string>& words) {
  auto path = start_entry_path();
  if (!path) return varo::fail("could not add the startup entry: neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return varo::fail("could not add the startup entry: " + ec.message());
  std::string text = "[Desktop Entry]\nType=Application\nName=Varo Pane Host\nExec=" + desktop_exec(words) +
                     "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  auto written = write_replacing(*path, text, fs::perms(0644));
  if (!written) return varo::fail("could not add the startup entry: " + written.error().text());
  give_to_invoker(*path);
  return varo::ok();
}

std::optional<std::vector<std::string>> read_start_entry() {
  auto path = start_entry_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path);
  for (std::string line; in && std::getline(in, line);) {
    if (line.starts_with("Exec=")) return desktop_words(std::string_view(line).substr(5));
  }
  return std::nullopt;
}

bool remove_start_entry() {
  auto path = start_entry_path();
  std::error_code ec;
  return path && fs::remove(*path, ec) && !ec;
}

}  // namespace varopane::host::main
