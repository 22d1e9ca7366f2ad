// Updates through the service: the `update` command that hands a signed program to it, the
// service's watcher of the drop folder that checks and installs it, and `finish-update`, which
// restarts the service on the new program and puts the earlier one back when it does not run.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/system/service_control.h"
#include "update/commands.h"
#include "update/outcome.h"
#include "update/signature_file.h"

namespace varopane::update {

inline constexpr std::uint64_t kMaxProgram = 268435456;  // 256 MiB

// ---- the `update` command -------------------------------------------------------------------

struct UpdateCommandPlaces {
  std::filesystem::path drop_folder;
  std::filesystem::path outcome_file;
  std::chrono::milliseconds answer_limit{120000};
  std::chrono::milliseconds poll{500};
};

// `update PROGRAM [SIGNATURE-FILE]`: checks the form and the program's SHA-256, drops both for
// the service and waits for its answer.
[[nodiscard]] varo::Status run_update_command(std::span<const std::string> args, varoplatform::ServiceControl& service,
                                              const UpdateCommandPlaces& places);

// Copies the program to "varopane" in the drop folder, then writes the signature file under a
// temporary name and renames it to "varopane.sig", never following a link planted there.
[[nodiscard]] varo::Status put_in_drop_folder(const std::filesystem::path& program, const std::filesystem::path& drop,
                                              std::string_view signature_bytes);

// ---- the service's watcher ------------------------------------------------------------------

struct Watcher {
  std::filesystem::path drop_folder;
  std::filesystem::path state_folder;
  std::filesystem::path program;  // the running program's file
  std::filesystem::path outcome_file;
  UpdateKey key{};
  std::function<void()> stop;  // asks the service to stop
  // Starts `finish-update` from the earlier program; a detached start by default.
  std::function<varo::Status(const std::filesystem::path& old_program)> start_finish;
  std::chrono::milliseconds poll{1000};
  // When set, the watcher also returns once this becomes true (its owner's stop request).
  const std::atomic<bool>* stop_watching = nullptr;
};

// Puts the checked private copy in place of the running program: earlier programs of earlier
// updates go, the running one stays as varopane.old, the copy is hashed once more on its way to
// varopane.new and renamed over the program (the name always holds a whole program), the seq is
// written, and `start_finish` runs. A failure after the rename puts the earlier program back;
// once the seq is written it stays, also when `start_finish` fails.
[[nodiscard]] varo::Status swap_service_program(const Watcher& watcher,
                                                const std::filesystem::path& private_copy,
                                                const SignatureFile& signed_file);

// Polls the drop folder until an update is in place (the service is stopping then), or until
// `stop_watching` is raised.
void watch_drop_folder(const Watcher& watcher);

// Starts the watcher thread "varopane-update" when this PC has an update key. Never fails to
// its caller: what keeps it off is logged.
void start_service_updater(std::function<void()> stop);

// ---- finish-update --------------------------------------------------------------------------

struct FinishTimes {
  std::chrono::milliseconds stop_limit{60000};
  std::chrono::milliseconds stay{10000};
};

// Restarts the service on the new program beside `running_old`, or puts the earlier program
// back, and records the answer in `outcome_file`.
[[nodiscard]] varo::Status finish_update(varoplatform::ServiceControl& service, const std::filesystem::path& running_old,
                                         const std::filesystem::path& outcome_file, const FinishTimes& times);

}  // namespace varopane::update