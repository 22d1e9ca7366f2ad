// The service's half of updates without an administrator: it polls the drop folder, checks a
// dropped signature file with this PC's update key before it opens the program, installs the
// private copy it hashed (never the dropped file, which its owner may still change), and hands
// over to `finish-update` from the earlier program.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/thread.h"
#include "file_copy.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"
#include "update/feed.h"
#include "update/service_update.h"
#include "update/update_files.h"
#include "update/digest.h"

namespace varopane::update {
namespace {

constexpr const char* kTarget = "varopane::update";
namespace fs = std::filesystem;

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

// Puts the earlier program back after a swap failed half way.
void put_earlier_back(const fs::path& program, const fs::path& old_file) {
  // A rename over the name replaces it in one step: the name never lacks a program.
  if (::rename(old_file.c_str(), program.c_str()) != 0) {
    VARO_ERROR(kTarget, "update: could NOT put the program back at {} ({}); it is {}", program.string(),
               std::strerror(errno), old_file.string());
  }
}

// One poll; true when an update is in place.
bool poll_once(const Watcher& w, std::optional<std::string>& refused) {
  const fs::path sig_path = w.drop_folder / "varopane.sig", dropped = w.drop_folder / "varopane";
  struct stat st {};
  // lstat sees a link itself, even one that leads nowhere. With no signature file there, the
  // remembered refusal is dropped, so the same bytes handed over later are judged afresh.
  if (::lstat(sig_path.c_str(), &st) != 0) {
    refused.reset();
    return false;
  }
  auto clear_drop = [&] {
    remove_quietly(sig_path);
    remove_quietly(dropped);
  };
  std::string bytes;
  {
    auto file = open_plain_file(sig_path);
    if (!file) {
      // Something that is not a plain file is cleared away; after other errors the drop stays for
      // the next poll.
      if (is_not_plain_file(file.error())) clear_drop();
      return false;
    }
    // One byte above the limit is enough to tell: a file of exactly kMaxSignatureFile bytes leaves
    // the buffer one short, while a longer one fills it and is refused by parse as too large.
    bytes.resize(kMaxSignatureFile + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(file->fd(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  // These bytes were refused before and were still there afterwards. Removing them again without
  // judging them spares the log and the outcome file a repeat at each poll.
  if (refused && *refused == bytes) {
    clear_drop();
    return false;
  }

  const std::uint64_t last = load_number(w.state_folder, kSeqFile);
  const fs::path private_dir = w.state_folder / "update", private_copy = private_dir / "varopane";
  // The order matters: the signature is verified before the program is opened, and the copy is
  // hashed before the swap. Early returns leave the cleaning up to the lines after the call.
  auto check_and_install = [&]() -> varo::Result<SignatureFile> {
    auto signed_file = SignatureFile::verify(w.key, bytes, last);
    if (!signed_file) return signed_file.error().to_error();
    std::error_code ec;
    fs::create_directories(private_dir, ec);
    if (ec) return varo::fail(ec.message());
    {
      auto program = open_plain_file(dropped);
      if (!program) return std::move(program).error().context("no program came with the signature file");
      auto copied = copy_hashing(program->fd(), private_copy, kMaxProgram);
      if (!copied) return std::move(copied).error();
      // Tested ahead of the hash, so an oversized program is reported as too large and not as a
      // program with the wrong digest.
      if (copied->too_large) return UpdateError::too_large(kMaxProgram).to_error();
      if (copied->sha256 != signed_file->sha256) return UpdateError::hash().to_error();
    }
    if (varo::Status s = swap_service_program(w, private_copy, *signed_file); !s) return std::move(s).error();
    return *signed_file;
  };
  auto result = check_and_install();
  // Done after success and failure alike: the swap works from its own staging copy, and a drop
  // left in place would be picked up again by the next poll.
  remove_quietly(private_copy);
  clear_drop();
  // The digest of the signature file tells which drop the answer is for; the update command
  // computes the same one and passes over answers to others.
  const std::string signature_file = varoupdate::sha256_hex(varo::as_bytes(bytes));
  if (result) {
    VARO_INFO(kTarget, "update: update {} is in place (SHA-256 {}): the service starts again with it", result->seq,
              result->sha256);
    // Written before stop(), so that whoever waits can learn of the restart before the service
    // goes down.
    write_outcome_to(w.outcome_file, Outcome{signature_file, result->seq, result->sha256, "installing", ""});
    w.stop();
    return true;
  }
  VARO_WARN(kTarget, "update: refused what was dropped in {}: {}", w.drop_folder.string(), result.error().text());
  write_outcome_to(w.outcome_file, Outcome{signature_file, 0, "", "rejected", result.error().text()});
  // A file still there after clear_drop either could not be removed or is a newer one. Remembering
  // the refused bytes keeps the first from being judged again, while a newer one with other bytes
  // is.
  if (::stat(sig_path.c_str(), &st) == 0) refused = bytes;
  else refused.reset();
  return false;
}

}  // namespace

// Works in an order that can be undone: free the old name, make a staging copy, swap, record seq,
// start the finishing step. Once the swap is done, a failure in a later step puts the earlier
// program back from old_file.
varo::Status swap_service_program(const Watcher& w, const fs::path& private_copy,
                                  const SignatureFile& signed_file) {
  const fs::path folder = w.program.parent_path();
  if (folder.empty()) return varo::fail("no folder");
  const fs::path old_file = folder / feed::kOldName, staging = folder / feed::kNewName;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name == feed::kOldName || name.starts_with(std::string(feed::kOldName) + ".")) remove_quietly(e.path());
  }
  if (ec) return varo::fail(ec.message());
  struct stat st {};
  // If the name is still taken after the loop above, its file is moved aside. With seq 7 it gets
  // the suffix ".7", which the loop's prefix test finds at the next swap.
  if (::lstat(old_file.c_str(), &st) == 0) {
    const fs::path aside = folder / (std::string(feed::kOldName) + "." + std::to_string(signed_file.seq));
    if (::rename(old_file.c_str(), aside.c_str()) != 0)
      return varo::fail(varo::Error(std::strerror(errno)).context("the program of the update before is in the way"));
  }

  // Removes the staging file whichever way the function is left; if it has been moved away by
  // then, the unlink finds nothing.
  struct DropStaging {
    fs::path path;
    ~DropStaging() { ::unlink(path.c_str()); }
  } drop_staging{staging};
  {
    auto source = open_plain_file(private_copy);
    if (!source) return std::move(source).error();
    auto copied = copy_hashing(source->fd(), staging, kMaxProgram);
    if (!copied) return std::move(copied).error();
    // Hashed once more while being copied to staging, so the swap rests on the bytes written there
    // and not on the earlier look at the private copy.
    if (copied->sha256 != signed_file.sha256) return UpdateError::hash().to_error();
  }
  if (varo::Status s = replace_keeping_old(w.program, staging, old_file); !s) return s;
  // Without this record the same signed file would pass verify again, so an install that cannot be
  // recorded is undone.
  if (varo::Status s = save_number(w.state_folder, kSeqFile, signed_file.seq); !s) {
    put_earlier_back(w.program, old_file);
    return s;
  }
  if (varo::Status s = w.start_finish(old_file); !s) {
    // The new seq stays written: these signed files are spent, and a build handed over again
    // is signed again.
    put_earlier_back(w.program, old_file);
    return std::move(s).error().context("could not start what finishes the update");
  }
  return varo::ok();
}

void watch_drop_folder(const Watcher& watcher) {
  VARO_INFO(kTarget, "service: installs updates signed with this PC's update key, from {}", watcher.drop_folder.string());
  std::optional<std::string> refused;
  for (;;) {
    // Sleeps first, so a drop already waiting at the start is looked at one interval later.
    if (!varo::ProcessScope::sleep_for(watcher.poll)) return;
    if (watcher.stop_watching != nullptr && watcher.stop_watching->load()) return;
    // True means stop() has been called and the new program is in place, so there is nothing left
    // to watch for.
    if (poll_once(watcher, refused)) return;
  }
}

void start_service_updater(std::function<void()> stop) {
  auto off = [](const std::string& why) { VARO_WARN(kTarget, "service: updates without an administrator are off: {}", why); };
  // The machine's state root is checked to be root's alone before anything in it is trusted.
  auto machine = varoplatform::paths::machine_state_dir("host");
  if (!machine) return off(machine.error().text());
  const fs::path state = machine->path;
  auto key = load_update_key(state);
  if (!key) return off(key.error().text());
  auto drop = drop_folder();
  if (!drop) return off(drop.error().text());
  auto outcome = outcome_path();
  if (!outcome) return off(outcome.error().text());
  // Having no key is an ordinary state and is logged as information; a key that could not be
  // loaded has already ended in a warning above.
  if (!*key) {
    VARO_INFO(kTarget, "service: updates without an administrator are off: this PC has no update key "
                       "(`varopane install --update-key KEY`)");
    return;
  }
  auto program = feed::running_program();
  if (!program) return off(program.error().text());
  // Holds its own values, since the thread goes on after this function has returned.
  Watcher w{*drop, state, *program, *outcome, **key, std::move(stop),
            [](const fs::path& old_program) { return varoplatform::process::start_detached(old_program, {"finish-update"}, true); }};
  // The process's scope joins it; its waits end with the scope.
  if (!varo::ProcessScope::start_thread("varopane-update", [w = std::move(w)] { watch_drop_folder(w); }) &&
      !varo::ProcessScope::ending())
    off("no thread to watch with");
}

}  // namespace varopane::update
