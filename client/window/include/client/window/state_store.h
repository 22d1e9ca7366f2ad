// The client's state folder: this device's identity and the files the window keeps there
// (hosts.json, put-away.json), read and written whole by name. A file is replaced only once its
// new content is complete on disk, and an unreadable one can be moved aside.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/identity/secret.h"

namespace varopane::client {

// Owned by one holder at a time (the window command, then the application), used on its thread.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // This device's 32-byte identity secret, made and stored on first use. One-line error.
  [[nodiscard]] virtual varo::Result<varolink::crypto::Secret<32>> identity() = 0;
  // The file's content, or nothing: for no such file, a file it must not trust (a link,
  // another user's, one others may change) and one it cannot read alike, with no cause told. A
  // file over a state file's size (varo::json::kStateFileBytes) is there whole but is not read:
  // that is the one error, "{path} is larger than N bytes, ...", for the caller to treat as a
  // file it cannot parse.
  [[nodiscard]] virtual varo::Result<std::optional<std::string>> read(std::string_view name) = 0;
  // Through "{name}.tmp" and a rename, owner-only. A file of that name that read() found but did
  // not take is set aside first (as set_aside does), so nothing the user had is replaced unseen.
  // "could not write {name}: {why}".
  [[nodiscard]] virtual varo::Status write(std::string_view name, std::string_view bytes) = 0;
  // Renames it to "{name}.unreadable" (".unreadable.2" and on while that is taken: an earlier
  // one is never replaced) and gives the new name. "could not set {name} aside: {why}".
  [[nodiscard]] virtual varo::Result<std::string> set_aside(std::string_view name) = 0;
};

// The store over one folder.
class FolderStore final : public StateStore {
 public:
  explicit FolderStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  varo::Result<varolink::crypto::Secret<32>> identity() override;
  varo::Result<std::optional<std::string>> read(std::string_view name) override;
  varo::Status write(std::string_view name, std::string_view bytes) override;
  varo::Result<std::string> set_aside(std::string_view name) override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::set<std::string, std::less<>> not_taken_;  // files read() found and did not take
};

// The given folder (`--state`), else the user's "client" state folder; made with its parents.
// The error carries its whole chain as one message.
[[nodiscard]] varo::Result<std::unique_ptr<StateStore>> open_client_store(
    const std::optional<std::filesystem::path>& folder);

}  // namespace varopane::client
