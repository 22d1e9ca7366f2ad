// `check-update`: which build runs, what the feed offers, and with --install, installing it.
#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "command_options.h"
#include "update/build.h"
#include "update/commands.h"
#include "update/feed.h"
#include "update/update_files.h"

namespace varopane::update {
namespace {

// Carries out one update check from the command line, going from the settings to the manifest, the
// running program's place, the download and the install. Each stage ends the command early when it
// fails or leaves nothing to do. Where the program lies decides both what the release must carry
// and how the text describes the install. Without --install nothing is downloaded beyond the
// manifest stage.
varo::Status check_update(std::span<const std::string> args) {
  std::printf("This is Varo Pane %s (build %llu).\n", std::string(varoupdate::build::version()).c_str(),
              static_cast<unsigned long long>(varoupdate::build::number()));
  const std::string base = option_value(args, "--service").value_or(std::string(varoupdate::build::service_address()));
  std::optional<feed::FeedSettings> settings = feed::FeedSettings::from_env(base);
  if (!settings) {
    std::printf("A developer's build (built without VAROPANE_BUILD) does not update. To try it, set VAROPANE_UPDATE_URL\n"
                "to a service, and VAROPANE_UPDATE_KEY to the public key its manifest is signed with.\n");
    return varo::ok();
  }
  // Applied after the environment was read, so the option wins over VAROPANE_UPDATE_CHANNEL.
  if (std::optional<std::string> channel = option_value(args, "--channel")) {
    if (*channel != "release" && *channel != "dev")
      return varo::fail("--channel is release or dev, not " + varo::shown(*channel));
    settings->channel = *channel;
  }
  std::printf("Looking at %s (%s channel)\n", settings->base_url.c_str(), settings->channel.c_str());
  // Output to a pipe is buffered, so without the flush the line could stay unseen during the slow
  // fetch.
  std::fflush(stdout);

  auto dir = feed::download_dir();
  if (!dir) return std::move(dir).error();
  // The destructor removes the downloads on every return below, failures included. It must outlive
  // the install, which reads files from this folder; the error_code overload keeps a failed
  // removal from throwing.
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{*dir};

  auto found = feed::fetch_manifest(*settings, *dir);
  if (!found) return std::move(found).error();
  // Two layers: the outer result holds a failure, the inner optional is empty when nothing
  // suitable was found, which counts as success.
  if (!*found) {
    std::printf("Nothing newer there: this is up to date.\n");
    return varo::ok();
  }
  const feed::Release& release = **found;
  std::printf("Varo Pane %s (build %llu) is there, and its manifest's signature is good.%s\n", release.version.c_str(),
              static_cast<unsigned long long>(release.build), release.notes.empty() ? "" : (" " + release.notes).c_str());

  auto program = feed::running_program();
  if (!program) return std::move(program).error();
  std::optional<std::filesystem::path> folder;
  // A failure here doesn't end the command; `folder` just stays empty.
  if (auto f = program_folder()) folder = *f;
  const feed::ProgramPlace place = feed::is_program_in(*program, folder);
  // This refusal and the next come before the --install test, so a plain check reports them too,
  // and before the program is downloaded.
  if (place == feed::ProgramPlace::NotProgram)
    return varo::fail(program->string() + " is not an installed " + std::string(feed::kProgramName) + ": it is not replaced");
  if (place == feed::ProgramPlace::InFolder && !release.sig)
    return varo::fail("this release has no service signature: the Varo Pane service would not install it");
  const char* way = place == feed::ProgramPlace::InFolder ? "handed to the Varo Pane service, which checks its signature"
                                                          : "put in this program's place";
  if (!has_flag(args, "--install")) {
    std::printf("With --install it is fetched, checked and %s: %s\n", way, program->c_str());
    return varo::ok();
  }
  auto downloaded = feed::download_program(*settings, release, *dir);
  if (!downloaded) return std::move(downloaded).error();
  std::printf("Fetched, and it is the program the release names. It is %s...\n", way);
  std::fflush(stdout);
  if (varo::Status s = feed::install_through_service(release, *downloaded, *program, folder); !s) return s;
  std::printf("Installed: %s is Varo Pane %s. What is running now goes on as it is until it starts again.\n",
              program->c_str(), release.version.c_str());
  return varo::ok();
}

}  // namespace

void remove_update_leftovers() {
  // Start-up cleanup has no one to report to, so an unknown program path simply skips it.
  auto program = feed::running_program();
  if (!program) return;
  std::optional<std::filesystem::path> folder;
  if (auto f = program_folder()) folder = *f;
  feed::remove_leftovers(*program, folder);
}

varo::Status check_update_command(std::span<const std::string> args) {
  varo::Status s = check_update(args);
  // Flushing here covers all of the returns above, so the printed text is out before the caller
  // handles an error.
  std::fflush(stdout);
  return s;
}

}  // namespace varopane::update
