// The client's state folder on disk.
#include "client/window/state_store.h"

#include "base/json.h"
#include "platform/core/paths.h"

namespace varopane::client {

varo::Result<varolink::crypto::Secret<32>> FolderStore::identity() {
  auto identity = varoplatform::paths::load_identity({folder_, false});
  if (!identity) return varo::Error(identity.error().text());
  return identity->secret();
}

// A file over the size limit gives an error, while other failures read as no content, so the
// caller can start with nothing saved.
varo::Result<std::optional<std::string>> FolderStore::read(std::string_view name) {
  bool too_large = false;
  auto content = varo::json::read_owned_file(folder_ / std::string(name), varo::json::kStateFileBytes, &too_large);
  if (content) {
    if (auto it = not_taken_.find(name); it != not_taken_.end()) not_taken_.erase(it);
    return std::move(*content);
  }
  // Remembers that the file's content was not taken, so that write moves the file aside before
  // putting a new one in its place.
  not_taken_.emplace(name);
  if (too_large) return varo::Error(content.error().text());
  return std::optional<std::string>();
}

varo::Status FolderStore::write(std::string_view name, std::string_view bytes) {
  if (auto it = not_taken_.find(name); it != not_taken_.end()) {
    // Kept, not replaced; a file that is no longer there needs no keeping.
    const std::filesystem::path path = folder_ / std::string(name);
    auto aside = varo::json::set_aside(path);
    std::error_code ec;
    // symlink_status does not follow links, so a link to nothing still counts as present. A status
    // that can't be read counts as present too, and the write is refused.
    if (!aside && std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
      return varo::Error("could not write " + std::string(name) + ": " + aside.error().text());
    // Reached once the old file is out of the way. After a refusal the mark stays, and the next
    // write tries again.
    not_taken_.erase(it);
  }
  auto s = varo::json::write_file_replacing(folder_ / std::string(name), bytes);
  if (!s) return varo::Error(s.error().text());
  return s;
}

varo::Result<std::string> FolderStore::set_aside(std::string_view name) {
  if (auto it = not_taken_.find(name); it != not_taken_.end()) not_taken_.erase(it);
  auto s = varo::json::set_aside(folder_ / std::string(name));
  if (!s) return varo::Error(s.error().text());
  // Gives the new file name without its folder.
  return s->filename().string();
}

varo::Result<std::unique_ptr<StateStore>> open_client_store(const std::optional<std::filesystem::path>& folder) {
  auto dir = varoplatform::paths::app_data_dir(folder, "client");
  if (!dir) return varo::Error(dir.error().text());
  return std::unique_ptr<StateStore>(std::make_unique<FolderStore>(dir->path));
}

}  // namespace varopane::client
