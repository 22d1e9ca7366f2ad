// `finish-update`: the second half of an update the service installed. Started from the
// earlier program (varopane.old), it restarts the service on the new one and watches it; a new
// program that does not keep the service running is moved to varopane.bad and the earlier one
// comes back, the name never lacking a whole program.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "command_options.h"
#include "file_copy.h"
#include "update/feed.h"
#include "update/service_update.h"

namespace varopane::update {
namespace {

constexpr const char* kTarget = "varopane::update";
constexpr std::string_view kRolledBack = "the new program did not keep the service running; the earlier one is back";

// Copies the earlier program to a temporary name, gives the failed one the name varopane.bad,
// then renames the copy over the program's name in one step.
varo::Status put_back(const std::filesystem::path& old_program, const std::filesystem::path& program,
                      const std::filesystem::path& bad) {
  const std::filesystem::path restore = program.parent_path() / "varopane.restore";
  auto failed = [&](std::string cause) {
    ::unlink(restore.c_str());
    return varo::fail(varo::Error(std::move(cause)).context("could not put the earlier program back"));
  };
  auto source = open_plain_file(old_program);
  if (!source) return failed(source.error().text());
  auto copied = copy_hashing(source->fd(), restore, UINT64_MAX);
  if (!copied) return failed(copied.error().text());
  ::unlink(bad.c_str());
  if (::link(program.c_str(), bad.c_str()) != 0 && errno != ENOENT) return failed(std::strerror(errno));
  if (::rename(restore.c_str(), program.c_str()) != 0) return failed(std::strerror(errno));
  sync_folder(program.parent_path());
  return varo::ok();
}

}  // namespace

varo::Status finish_update(varoplatform::ServiceControl& service, const std::filesystem::path& running_old,
                           const std::filesystem::path& outcome_file, const FinishTimes& times) {
  const std::filesystem::path folder = running_old.parent_path();
  const std::filesystem::path program = folder / feed::kProgramName, bad = folder / "varopane.bad";
  auto stopped = service.wait_stopped(times.stop_limit);
  if (!stopped) return std::move(stopped).error();
  if (!*stopped) {
    VARO_ERROR(kTarget, "update: the service did not stop: the new program runs from its next start");
    return varo::ok();
  }
  // Read only now: the updater that started this writes its "installing" record just before it
  // asks the service to stop, so a read at the start could miss it.
  Outcome outcome;
  if (auto text = varo::json::read_file(outcome_file); text && *text) {
    if (auto read = read_outcome(**text)) outcome = *read;
  }
  auto kept = service.start_and_wait_running(times.stay);
  if (!kept) return std::move(kept).error();
  if (*kept) {
    VARO_INFO(kTarget, "update: the service is running the new program (update {})", outcome.seq);
    outcome.state = "installed";
    write_outcome_to(outcome_file, outcome);
    return varo::ok();
  }

  VARO_ERROR(kTarget, "update: the new program did not keep the service running: putting the earlier one back");
  (void)service.stop();
  if (varo::Status back = put_back(running_old, program, bad); !back) {
    VARO_ERROR(kTarget, "update: {}", back.error().text());
    // Never report a rollback that did not happen.
    outcome.state = "rollback-failed";
    outcome.detail = back.error().text();
    write_outcome_to(outcome_file, outcome);
    return back;
  }
  varo::Status started = service.start();
  if (!started) VARO_ERROR(kTarget, "update: {}", started.error().text());
  else VARO_INFO(kTarget, "update: the service is running the earlier program again; the one that did not run is {}", bad.string());
  outcome.state = "rolled-back";
  outcome.detail = std::string(kRolledBack);
  write_outcome_to(outcome_file, outcome);
  return started;
}

varo::Status finish_update_command(std::span<const std::string>) {
  auto running = feed::running_program();
  if (!running) return std::move(running).error();
  if (::geteuid() != 0 || running->filename() != "varopane.old")
    return varo::fail("`finish-update` is for the Varo Pane service to start, after an update (`varopane update`)");
  auto outcome_file = outcome_path();
  if (!outcome_file) return std::move(outcome_file).error();
  auto service = varoplatform::system_service_control();
  return finish_update(*service, *running, *outcome_file, FinishTimes{});
}

}  // namespace varopane::update