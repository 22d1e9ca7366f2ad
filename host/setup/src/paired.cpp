// paired.json: reading leniently, writing pretty and whole, and never over a file it could not read.
#include "host/setup/paired.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "base/text.h"

namespace varopane::host::main {

// The quoted names are the keys in the stored file, so changing one would stop lists already on
// disk from matching.
VARO_JSON_RECORD(SavedDevice, field("device_id", &SavedDevice::device_id), field("name", &SavedDevice::name),
                 field("paired_at", &SavedDevice::paired_at))

namespace {
std::filesystem::path file_in(const std::filesystem::path& folder, std::string_view file_name) {
  return folder / std::string(file_name);
}
}  // namespace

// Keeps "nothing there" apart from "not readable": an empty optional inside a good result gives an
// empty list, while a failed read or text that does not parse gives an error. Names cut below
// change only the list in memory, until a caller saves it.
varo::Result<std::vector<SavedDevice>> read_paired(const std::filesystem::path& folder, std::string_view file_name) {
  auto path = file_in(folder, file_name);
  auto text = varo::json::read_owned_file(path);
  if (!text) return varo::fail(text.error());
  if (!*text) return std::vector<SavedDevice>{};
  auto list = varo::json::from_text<std::vector<SavedDevice>>(**text, varo::json::state_file_options());
  if (!list) return varo::fail(std::move(list).error().context(path.string() + " is no list of paired devices"));
  // The host stores a peer's name cleaned, at most 32 characters; a longer one was written by hand.
  for (SavedDevice& device : *list)
    if (device.name.size() > kLongestName)
      device.name = std::string(varo::cut_chars(device.name, kLongestName));
  return std::move(*list);
}

// An unreadable file and an empty list look alike here. That does for a count, but a caller that
// means to save should use load_paired_for_writing, which moves the unreadable file aside first.
std::vector<SavedDevice> load_paired(const std::filesystem::path& folder, std::string_view file_name) {
  auto list = read_paired(folder, file_name);
  if (!list) return {};
  return std::move(*list);
}

// Like load_paired, but the reason is logged. The file itself is left where it is.
std::vector<SavedDevice> load_paired_telling(const std::filesystem::path& folder, std::string_view file_name) {
  auto list = read_paired(folder, file_name);
  if (list) return std::move(*list);
  VARO_ERROR("varopane::host", "{} cannot be read, so no device paired before can connect: {}. The host keeps it as {}.unreadable when it next writes the list (a device pairs or is forgotten)",
             file_name, list.error().text(), file_name);
  return {};
}

std::vector<SavedDevice> load_paired_for_writing(const std::filesystem::path& folder, std::optional<varo::Error>& problem,
                                                 std::string_view file_name) {
  // Cleared first, so an old error cannot outlive a good read: after the call, an empty `problem`
  // means the list was read.
  problem.reset();
  auto list = read_paired(folder, file_name);
  if (list) return std::move(*list);
  auto path = file_in(folder, file_name);
  auto aside = varo::json::set_aside(path);
  // The unreadable file is still in its place in this case, so the error carries both reasons: why
  // it could not be moved and why it could not be read.
  if (!aside) {
    problem = std::move(aside).error().context(std::string(file_name) + " cannot be read: " + list.error().text());
    return {};
  }
  problem = std::move(list).error().context(std::string(file_name) + " cannot be read (kept as " +
                                           aside->filename().string() + ")");
  return {};
}

// Exactly the text save_paired writes.
std::string paired_text(const std::vector<SavedDevice>& devices) {
  return varo::json::write_pretty(varo::json::to_value(devices), {varo::json::KeyOrder::AsHeld});
}

varo::Status save_paired(const std::filesystem::path& folder, const std::vector<SavedDevice>& devices,
                         std::string_view file_name) {
  auto written = varo::json::write_file_replacing(file_in(folder, file_name), paired_text(devices));
  // The system's message alone: the callers say what was being written.
  if (!written) return varo::Error(written.error().cause());
  return written;
}

std::optional<int64_t> paired_file_time(const std::filesystem::path& folder, std::string_view file_name) {
  struct stat st {};
  if (::stat(file_in(folder, file_name).c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The seconds are widened before
  // multiplying, so the product is computed in 64 bits.
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace varopane::host::main
