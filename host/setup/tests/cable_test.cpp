// `mic-setup`: the cable among the devices, and the download of a pack from a local HTTP server
// (Beast on loopback) made with bsdtar, whose set-up program is a script that loads a "CABLE
// Input" null sink into a private PulseAudio daemon. Only a pack of the expected SHA-256 runs;
// a console without administrator rights fails before the download and the question.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/setup/cable.h"
#include "platform/sim_sound.h"
#include "testkit/pulse_daemon.h"

namespace varopane::host::cable {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using varoplatform::sound::Flow;
using varoplatform::sound::SimSoundWorld;

TEST(Cable, FindsOneSeveralOrNone) {
  using K = CableSearch::Kind;
  struct Case {
    std::vector<std::string> names;
    CableSearch found;
  } cases[] = {
      {{"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}, {K::one, {"CABLE Input (VB-Audio Virtual Cable)"}}},
      {{"Cable 2 input", "Speakers", "Cable 3 input"}, {K::several, {"Cable 2 input", "Cable 3 input"}}},
      {{"Speakers"}, {K::none, {}}},
  };
  for (auto& c : cases) EXPECT_EQ(find_cable_device(c.names), c.found);
  EXPECT_EQ(recording_name("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_EQ(recording_name("CABLE-A Input Input"), "CABLE-A Output Output");
}

// A loopback HTTP server that serves one file at any path and counts the requests.
class PackServer {
 public:
  explicit PackServer(std::string body)
      : body_(std::move(body)), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) continue;
        requests_ += 1;
        http::response<http::string_body> response(http::status::ok, request.version());
        response.set(http::field::content_type, "application/zip");
        response.body() = body_;
        response.prepare_payload();
        http::write(socket, response, ec);
      }
    });
  }
  ~PackServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect({boost::asio::ip::address_v4::loopback(), acceptor_.local_endpoint().port()}, ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/VBCABLE_Driver_Pack46.zip";
  }
  int requests() const { return requests_; }

 private:
  std::string body_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

// The test pack: a zip (bsdtar) whose set-up program loads a cable into the daemon it is run
// against, and the folder of "system programs" (curl, and bsdtar as tar).
struct TestPack {
  varo::testkit::TempDir dir;
  std::string zip;
  std::string sha256;
  fs::path system;
  fs::path program_dir = dir / "program";

  TestPack() {
    fs::create_directories(dir / "pack");
    fs::create_directories(program_dir);
    {
      std::ofstream setup(dir / "pack" / kSetupProgram);
      setup << "#!/bin/sh\n"
               "[ \"$1 $2\" = \"-i -h\" ] || exit 3\n"
               "pwd > '" << (dir / "ran-in").string() << "'\n"
               "exec pactl load-module module-null-sink sink_name=vbcable rate=48000 "
               "\"sink_properties='device.description=\\\"CABLE Input (VB-Audio Virtual Cable)\\\"'\"\n";
    }
    fs::permissions(dir / "pack" / kSetupProgram, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::add);
    auto made = varo::testkit::run_command("bsdtar -a -cf " + (dir / "pack.zip").string() + " -C " +
                                           (dir / "pack").string() + " " + kSetupProgram);
    EXPECT_EQ(made.code, 0);
    zip = varo::testkit::read_file(dir / "pack.zip");
    sha256 = varo::testkit::run_command("sha256sum " + (dir / "pack.zip").string()).output.substr(0, 64);
    system = dir / "system";
    fs::create_directories(system);
    fs::create_symlink("/usr/bin/curl", system / "curl");
    fs::create_symlink("/usr/bin/bsdtar", system / "tar");
  }
};

std::unique_ptr<varo::testkit::PulseDaemon> speakers_only() {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"speakers", "Speakers (Host)"}}, std::nullopt, &why);
  EXPECT_TRUE(d) << why;
  return d;
}

std::string program_env(const varo::testkit::PulseDaemon& d, const TestPack& pack, const PackServer& server,
                        const std::string& digest) {
  return "PULSE_SERVER='" + d.server() + "' VAROPANE_PROGRAM_DIR='" + pack.program_dir.string() +
         "' VAROPANE_SYSTEM_DIR='" + pack.system.string() +
         "' VAROPANE_VB_CABLE_URL='" + server.url() + "' VAROPANE_VB_CABLE_PAGE=https://cable.example/ " +
         "VAROPANE_VB_CABLE_SHA256=" + digest + " " + VAROPANE_PROGRAM;
}


TEST(MicSetup, InstallsTheCheckedPackAndLeavesNoWorkFolder) {
  TestPack pack;
  PackServer server(pack.zip);
  auto d = speakers_only();
  ASSERT_TRUE(d);
  auto ran = varo::testkit::run_command(program_env(*d, pack, server, pack.sha256) + " mic-setup --yes 2>&1");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("VB-CABLE is installed: CABLE Input (VB-Audio Virtual Cable)\n"
                            "A phone's microphone is played into it. In other programs, choose \"CABLE Output "
                            "(VB-Audio Virtual Cable)\" as the microphone.\n"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("VB-CABLE is donationware."), std::string::npos);
  EXPECT_EQ(server.requests(), 1);
  // The pack was set up in the program folder's work folder (which uninstall clears), and that is
  // gone again.
  EXPECT_EQ(varo::testkit::read_file(pack.dir / "ran-in"), (pack.program_dir / "vb-cable-setup").string() + "\n");
  EXPECT_FALSE(fs::exists(pack.program_dir / "vb-cable-setup"));

  // Run again: the cable is there, nothing is downloaded.
  ran = varo::testkit::run_command(program_env(*d, pack, server, pack.sha256) + " mic-setup 2>&1");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output,
            "There is a virtual audio cable on this PC already: CABLE Input (VB-Audio Virtual Cable)\n"
            "A phone's microphone is played into it. In other programs, choose \"CABLE Output (VB-Audio Virtual "
            "Cable)\" as the microphone.\n");
  EXPECT_EQ(server.requests(), 1);
}

TEST(MicSetup, AnotherPackIsNeverRun) {
  TestPack pack;
  PackServer server(pack.zip);
  auto d = speakers_only();
  ASSERT_TRUE(d);
  std::string wrong(64, '0');
  auto ran = varo::testkit::run_command(program_env(*d, pack, server, wrong) + " mic-setup --yes 2>&1");
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.output.find("Error: what came from VB-Audio is not the package this was written for (SHA-256 " +
                            pack.sha256 + "), so it is not run.\nTo install VB-CABLE yourself: https://cable.example/\n"),
            std::string::npos)
      << ran.output;
  EXPECT_EQ(d->run("pactl list short sinks").output.find("vbcable"), std::string::npos) << "the set-up did not run";
  EXPECT_FALSE(fs::exists(pack.program_dir / "vb-cable-setup"));

  // --check with --yes only checks, in a temporary folder it removes.
  auto before = varo::testkit::run_command("ls -d /tmp/varopane-vb-cable-check-* 2>/dev/null | wc -l").output;
  ran = varo::testkit::run_command(program_env(*d, pack, server, pack.sha256) + " mic-setup --check --yes 2>&1");
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.output, "Downloading " + server.url() + "\nVB-Audio's package is the one expected, with " +
                            kSetupProgram + " in it. Nothing was installed.\n");
  EXPECT_EQ(d->run("pactl list short sinks").output.find("vbcable"), std::string::npos);
  EXPECT_EQ(varo::testkit::run_command("ls -d /tmp/varopane-vb-cable-check-* 2>/dev/null | wc -l").output, before);
}

// The command through its function, on simulated devices without a cable.
struct Run {
  std::string output;
  varo::Status status;
};
Run mic_setup_with(std::vector<std::string> args, const std::string& answer, const PackServer& server,
                   bool administrator, const fs::path& work) {
  auto w = SimSoundWorld::make();
  w->add_device(Flow::playback, {"speakers", "Speakers"});
  w->set_default(Flow::playback, "speakers");
  std::istringstream in(answer);
  std::ostringstream out;
  MicSetupWorld world;
  world.command = [](const std::string& name) { return SystemCommand(name == "tar" ? "/usr/bin/bsdtar" : "/usr/bin/" + name); };
  world.work_folder = work;
  world.administrator = [administrator]() -> varo::Status {
    if (administrator) return varo::ok();
    return varo::fail("this needs administrator rights: open the console with sudo, then try again");
  };
  world.sound = w->backend();
  world.pack.download = server.url();
  world.pack.page = "https://cable.example/";
  world.pack.sha256 = std::string(64, 'f');  // never the pack: a download always stops at the check
  world.in = &in;
  world.out = &out;
  auto status = mic_setup(args, world);
  return {out.str(), std::move(status)};
}

TEST(MicSetup, OnlyAnAdministratorIsAskedAndOnlyYesDownloads) {
  TestPack pack;
  PackServer server(pack.zip);
  varo::testkit::TempDir work;
  auto refused = mic_setup_with({}, "y\n", server, false, work / "setup");
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(),
            "installing a device needs an administrator console: this needs administrator rights: open the console "
            "with sudo, then try again");
  EXPECT_EQ(refused.output.find("[y/N]"), std::string::npos) << "not asked";
  EXPECT_EQ(server.requests(), 0) << "nothing downloaded";

  struct Case {
    std::string answer;
    bool downloads;
  } cases[] = {{"Y\n", true},      {"y\n", true},  {"  yes \n", true}, {"YES\n", false},
               {"Yes\n", false},   {"n\n", false}, {"\n", false},      {"", false}};
  int requests = 0;
  for (auto& c : cases) {
    auto run = mic_setup_with({"--unknown-word"}, c.answer, server, true, work / "setup");
    EXPECT_NE(run.output.find("Download VB-CABLE from VB-Audio (1.3 MB) and install it? [y/N] "), std::string::npos);
    if (c.downloads) {
      ++requests;
      ASSERT_FALSE(run.status) << c.answer;
      EXPECT_TRUE(run.status.error().text().starts_with("what came from VB-Audio is not the package")) << c.answer;
    } else {
      ASSERT_TRUE(run.status) << c.answer;
      EXPECT_TRUE(run.output.ends_with("Not installed. To do it yourself: https://cable.example/\n")) << c.answer;
    }
    EXPECT_EQ(server.requests(), requests) << c.answer;
    EXPECT_FALSE(fs::exists(work / "setup"));
  }
}

TEST(MicSetup, SeveralCablesAskForTheMicDevice) {
  auto w = SimSoundWorld::make();
  w->add_device(Flow::playback, {"a", "Cable 2 input"});
  w->add_device(Flow::playback, {"b", "Cable 3 input"});
  std::ostringstream out;
  MicSetupWorld world;
  world.sound = w->backend();
  world.out = &out;
  world.administrator = [] { return varo::Status(varo::Error("not asked")); };
  ASSERT_TRUE(mic_setup(std::vector<std::string>{"--yes"}, world));
  EXPECT_EQ(out.str(),
            "There are several virtual audio cables on this PC:\n"
            "  Cable 2 input\n"
            "  Cable 3 input\n"
            "Say which one a phone's microphone is played into: start or install the host with\n"
            "  --mic-device NAME   (enough of the name to mean one of them)\n");
}

}  // namespace
}  // namespace varopane::host::cable
