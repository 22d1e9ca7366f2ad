// `update PROGRAM [SIGNATURE-FILE]`: any user hands a signed program to the service through its
// drop folder and waits for the answer in update-result.json. It never sees the update key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "command_options.h"
#include "file_copy.h"
#include "update/digest.h"
#include "update/service_update.h"
#include "update/update_files.h"

namespace varopane::update {
namespace {

constexpr std::string_view kUsage = "update PROGRAM [SIGNATURE-FILE] (PROGRAM.sig when left out)";
constexpr std::string_view kNotThisWay =
    "this PC does not take updates this way: an administrator runs `varopane install --update-key KEY` once "
    "(README.md, \"Updates without an administrator\")";

// Reads at most `most` bytes; none with the system's error.
varo::Result<std::string> read_at_most(const std::filesystem::path& path, std::size_t most) {
  OpenFile f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) return varo::fail(std::strerror(errno));
  // Sized up front and cut to what was read. A result of exactly `most` bytes may be just the
  // start of a longer file, so callers ask for one byte more than they allow.
  std::string out(most, '\0');
  std::size_t got = 0;
  while (got < most) {
    const ssize_t n = ::read(f.fd(), out.data() + got, most - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return varo::fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Reads from the descriptor's present position to the end, so it needs a freshly opened one. A
// program of exactly kMaxProgram bytes is accepted; one byte more ends the reading with TooLarge.
varo::Result<std::string, UpdateError> hash_program(int fd) {
  varoupdate::Sha256 digest;
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UpdateError::io(std::strerror(errno));
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    if (count > kMaxProgram) return UpdateError::too_large(kMaxProgram);
    digest.update(varo::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  return varoupdate::hex_digest(digest.finish());
}

// Writes into the shared drop folder without following a link someone planted there.
varo::Status write_new(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  // If the name is taken again after the unlink, O_EXCL makes this fail instead of writing into a
  // file someone else made.
  OpenFile f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.fd() < 0) return varo::fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return varo::fail(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return varo::ok();
}

}  // namespace

varo::Status put_in_drop_folder(const std::filesystem::path& program, const std::filesystem::path& drop,
                                std::string_view signature_bytes) {
  // The steps sit in a lambda so that a failure in any of them gets the same context at the end.
  auto put = [&]() -> varo::Status {
    auto source = open_plain_file(program);
    if (!source) return std::move(source).error();
    const std::filesystem::path target = drop / "varopane";
    ::unlink(target.c_str());
    // No limit is set here: run_update_command has already refused a program above kMaxProgram,
    // and the service applies that limit again to what it finds.
    auto copied = copy_hashing(source->fd(), target, UINT64_MAX);
    if (!copied) return std::move(copied).error();
    // The signature file gets its name last: the service never sees it without its program.
    const std::filesystem::path tmp = drop / "varopane.sig.tmp", sig = drop / "varopane.sig";
    if (varo::Status s = write_new(tmp, signature_bytes); !s) return s;
    if (::rename(tmp.c_str(), sig.c_str()) != 0) return varo::fail(std::strerror(errno));
    return varo::ok();
  };
  return put().context("could not put the update in " + drop.string());
}

varo::Status run_update_command(std::span<const std::string> args, varoplatform::ServiceControl& service,
                                const UpdateCommandPlaces& places) {
  if (args.empty() || args[0].starts_with("--")) return varo::fail(std::string(kUsage));
  const std::filesystem::path program = args[0];
  const std::filesystem::path sig_path = args.size() > 1 ? std::filesystem::path(args[1]) : std::filesystem::path(args[0] + ".sig");

  // One byte more than allowed is read, so that parse can tell a file that is too long from one
  // that just fits.
  auto sig_bytes = read_at_most(sig_path, kMaxSignatureFile + 1);
  if (!sig_bytes)
    return std::move(sig_bytes).error().context("could not read the signature file " +
                                                varo::shown(sig_path.string()));
  // The form here and the digest below are checked before the handover, so a mix-up of files is
  // told at once. Whether the signature is by the right key is for the service to say.
  auto parsed = SignatureFile::parse(*sig_bytes);
  if (!parsed) return parsed.error().to_error().context(varo::shown(sig_path.string()));

  OpenFile file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return varo::system_error("could not read " + varo::shown(program.string()), errno);
  auto sha = hash_program(file.fd());
  if (!sha) return sha.error().to_error();
  if (*sha != parsed->sha256)
    return UpdateError::hash().to_error().context(varo::shown(program.string()) + " is not the program " +
                                                  varo::shown(sig_path.string()) + " was made for");

  struct stat st {};
  // stat follows links, so a link to a folder is accepted as the drop folder. A missing service
  // and a missing folder get the same advice.
  if (!service.is_installed() || ::stat(places.drop_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return varo::fail(std::string(kNotThisWay));

  std::optional<std::string> old_answer;
  // The same signature file handed over twice has the same digest, so the digest alone would also
  // accept the answer to the earlier try. The text is read here, before the drop, so that the loop
  // can pass over it.
  if (auto old = varo::json::read_file(places.outcome_file); old && *old) old_answer = **old;

  ::unlink((places.drop_folder / "varopane.sig").c_str());
  // The earlier signature file is unlinked before the program is replaced. Otherwise a poll during
  // the copy could judge that signature against a half-written program.
  if (varo::Status s = put_in_drop_folder(program, places.drop_folder, *sig_bytes); !s) return s;
  std::printf("Update %llu; handed to the Varo Pane service. Waiting for its answer...\n",
              static_cast<unsigned long long>(parsed->seq));
  // Output to a pipe is buffered, and without this the line could stay unseen during the wait.
  std::fflush(stdout);

  // Answers are matched by this digest, which the service computes over the bytes it read from the
  // drop folder. A file too long for the service to read whole has been refused by parse above, so
  // both sides hash the same bytes.
  const std::string signature_file = varoupdate::sha256_hex(varo::as_bytes(*sig_bytes));
  const auto start = std::chrono::steady_clock::now();
  bool installing = false;
  // A steady clock is not moved when the system time is set. The limit covers the judging and the
  // restart together; an "installing" answer does not renew it.
  while (std::chrono::steady_clock::now() - start < places.answer_limit) {
    std::this_thread::sleep_for(places.poll);
    auto bytes = varo::json::read_file(places.outcome_file);
    // A file that is missing or cannot be read counts as no answer yet, and the wait goes on.
    if (!bytes || !*bytes || **bytes == old_answer) continue;
    auto answer = read_outcome(**bytes);
    // The outcome file is shared by those who hand in updates, so it may hold the answer to
    // another drop.
    if (!answer || answer->signature_file != signature_file) continue;
    if (answer->state == "installing") {
      // The same "installing" answer is read at each turn until the next one replaces it; the flag
      // keeps the message to a single line.
      if (!installing) std::printf("The signature is this PC's update key's. The service is starting again with the new program...\n");
      std::fflush(stdout);
      installing = true;
      continue;
    }
    if (answer->state == "installed") {
      std::printf("Installed: the Varo Pane service is running update %llu (SHA-256 %s).\n",
                  static_cast<unsigned long long>(answer->seq), answer->sha256.c_str());
      return varo::ok();
    }
    if (answer->state == "rolled-back") {
      // The folder is looked up just for the hint, so when that fails a general phrase stands in
      // and the rollback is still reported.
      auto folder = machine_state_dir();
      return varo::fail(answer->detail + " (see host.log in " + (folder ? folder->string() : std::string("the host's state folder")) +
                        ", as an administrator)");
    }
    // Reached by "rejected", which the service writes for a refused drop, and by a state this
    // command does not know.
    return varo::fail("the service did not install it: " + answer->detail);
  }
  // The flag tells the two timeouts apart: here the update was accepted but no later answer came,
  // while below there was no answer to this drop.
  if (installing) return varo::fail("the service has not said that it is running again: see `systemctl status varopane-host`");
  return varo::fail("no answer from the Varo Pane service: is it running (`systemctl status varopane-host`), and installed "
                    "with an update key?");
}

// Finds the real places and the system's service control and leaves the work to
// run_update_command, which takes them as parameters and so can also run with others.
varo::Status update_command(std::span<const std::string> args) {
  auto drop = drop_folder();
  if (!drop) return std::move(drop).error();
  auto outcome = outcome_path();
  if (!outcome) return std::move(outcome).error();
  auto service = varoplatform::system_service_control();
  varo::Status s = run_update_command(args, *service, UpdateCommandPlaces{*drop, *outcome});
  std::fflush(stdout);
  return s;
}

}  // namespace varopane::update
