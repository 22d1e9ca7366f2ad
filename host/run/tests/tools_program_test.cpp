// The maintenance commands through the built `varopane` program, on a private X server whose
// screen is split into two monitors with room to the right for a third.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

namespace varopane::host {
namespace {

using varo::testkit::run_command;
namespace fs = std::filesystem;

const std::string kProgram = std::string(VARO_BINARY_DIR) + "/program/varopane";

class ProgramOnSplitScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(3840, 1080, &why);
    ASSERT_TRUE(x_) << why;
    ASSERT_TRUE(varo::testkit::set_monitors(x_->display(), {{"left", 0, 0, 1280, 720, true}, {"right", 1280, 0, 1280, 720}},
                                            &why))
        << why;
  }
  // The program's output (both streams) and exit code.
  varo::testkit::CommandResult run(const std::string& words) {
    return run_command("DISPLAY=" + x_->display() + " ASAN_OPTIONS=detect_leaks=0 " + kProgram + " " + words);
  }
  std::string probe(const std::string& what) { return run_command("ffprobe -v error " + what).output; }

  std::unique_ptr<varo::testkit::Xvfb> x_;
  varo::testkit::TempDir dir_;
};

TEST_F(ProgramOnSplitScreen, DisplaysListsBothMonitorsInTheTemplate) {
  auto r = run("displays");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output,
            "  1  left                         1280x720 px at (0, 0), 100 %, 1280x720 pt, 60 Hz, primary\n"
            "     \\\\.\\DISPLAY1 on CPU (adapter 0, output 0)\n"
            "  2  right                        1280x720 px at (1280, 0), 100 %, 1280x720 pt, 60 Hz\n"
            "     \\\\.\\DISPLAY2 on CPU (adapter 0, output 1)\n");
}

TEST_F(ProgramOnSplitScreen, HdrIsRefusedOnX) {
  auto r = run("hdr-display 1 on");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "Error: the X server did not switch HDR on on \\\\.\\DISPLAY1 (50)\n");
  auto usage = run("hdr-display 1 ON");
  EXPECT_EQ(usage.output, "Error: hdr-display ID on|off\n");
  auto unknown = run("hdr-display 9 off");
  EXPECT_EQ(unknown.output, "Error: no display 9\n");
}

// On a machine without a GPU (as ours): libx265, and why each GPU encoder was left out.
TEST_F(ProgramOnSplitScreen, EncodersListsLibx265AndWhyEachGpuEncoderIsAbsent) {
  std::error_code ec;
  bool render_nodes = false;
  for (auto& e : fs::directory_iterator("/dev/dri", ec))
    render_nodes = render_nodes || e.path().filename().string().starts_with("renderD");
  bool nvidia = varo::testkit::run_command("ldconfig -p | grep -q libnvidia-encode.so.1").code == 0;
  if (render_nodes || nvidia) GTEST_SKIP() << "this machine has a GPU's render node or NVIDIA's encoder library";
  auto r = run("encoders");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output,
            "software x265 HEVC encoder\n"
            "left out hevc_vaapi: no render node in /dev/dri\n"
            "left out hevc_nvenc: the NVIDIA encoder library (libnvidia-encode.so.1) was not found\n"
            "adapter 0:00000001 CPU: no hardware HEVC encoder\n");
}

TEST_F(ProgramOnSplitScreen, EncodeTestWritesTheFramesAndKeyFramesAsked) {
  auto out = dir_ / "t.hevc";
  auto r = run("encode-test --out " + out.string() +
               " --frames 120 --fps 60 --size 640x360 --keyframe-at 60 --bitrate-at 60:2000000");
  ASSERT_EQ(r.code, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "encoder: x265 HEVC encoder (ldvbr) (software), 640x360 @60 fps, 8000 kbps");
  // The pictures go in at 60 a second whatever the encoder does: one that falls behind (the
  // sanitized build on a busy machine) drops what overtook a picture it had not taken, so fewer
  // frames may come out. The key frames asked for still come: the first, and one at picture 60
  // or, when that was dropped, at the next picture encoded.
  std::getline(lines, line);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(frames out: (\d+) of 120; keyframes at \[0, (\d+)\])"))) << line;
  const int frames = std::stoi(m[1]), second_key = std::stoi(m[2]);
  EXPECT_GE(frames, 2);
  EXPECT_LE(frames, 120);
  EXPECT_GE(second_key, 1);
  EXPECT_LE(second_key, 60);
  EXPECT_LT(second_key, frames);
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("average ") && line.find(" kbps; encode mean ") != std::string::npos) << line;
  // The encoder's own time: libx265 takes more than a tenth of a millisecond for a picture.
  auto mean_at = line.find("encode mean ");
  ASSERT_NE(mean_at, std::string::npos);
  EXPECT_GT(std::strtod(line.c_str() + mean_at + 12, nullptr), 0.1) << line;
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("before frame 60: ") && line.find(" kbps; after: ") != std::string::npos) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "wrote " + out.string());

  // The file holds exactly the frames counted, key frames where the summary says.
  EXPECT_EQ(probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                  out.string()),
            std::to_string(frames) + "\n");
  std::string keys = probe("-select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + out.string());
  std::vector<int> key_at;
  std::istringstream k(keys);
  for (int i = 0; std::getline(k, line); ++i)
    if (line == "1") key_at.push_back(i);
  EXPECT_EQ(key_at, (std::vector<int>{0, second_key}));
}

TEST_F(ProgramOnSplitScreen, EncodeTestOfAStillScreenSummarisesTheIdleFrames) {
  auto out = dir_ / "still.hevc";
  auto r = run("encode-test --out " + out.string() + " --frames 4 --size 320x192 --still");
  ASSERT_EQ(r.code, 0) << r.output;
  // Two pictures a second; an encoder that took longer than half a second over one would drop
  // the next, so the count is what the file holds.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(frames out: (\d) of 4; first \d+ bytes; )"))) << r.output;
  EXPECT_GE(std::stoi(m[1]), 2);
  EXPECT_NE(r.output.find("an idle screen at two frames a second: "), std::string::npos) << r.output;
  EXPECT_EQ(probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                  out.string()),
            m[1].str() + "\n");
}

TEST_F(ProgramOnSplitScreen, EncodeTestOfNoFramesSaysSo) {
  auto r = run("encode-test --out " + (dir_ / "none.hevc").string() + " --frames 0 --size 320x192");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("frames out: 0 of 0; keyframes at []\naverage 0 kbps; encode mean 0.0 ms, worst 0.0 ms\n"),
            std::string::npos)
      << r.output;
}

TEST_F(ProgramOnSplitScreen, EncodeTestOptionErrors) {
  struct Case {
    std::string words, error;
    int code = 1;
  } cases[] = {
      {"--frames 3", "--out FILE is required"},
      // An option that is the last word is absent, and named as ignored before the tool runs.
      {"--frames 3 --out", "varopane encode-test: ignoring --out, which has no value after it\nError: --out FILE is required"},
      {"--out X --size 640", "--size is WxH"},
      {"--out X --size 64ax360", "invalid digit found in string"},
      {"--out X --bitrate-at 60", "--bitrate-at is FRAME:BPS"},
      {"--out X --frames -1", "invalid digit found in string"},
      {"--out X --fps 0", "--fps must be at least 1"},
      {"--out X --bitrate 99999999999", "number too large to fit in target type"},
      {"--out " + (dir_ / "no/such/dir/t.hevc").string(),
       "could not create " + (dir_ / "no/such/dir/t.hevc").string() + "\n\nCaused by:\n    No such file or directory"},
  };
  for (auto& c : cases) {
    auto r = run("encode-test " + c.words);
    EXPECT_EQ(r.code, c.code) << c.words;
    EXPECT_EQ(r.output, (c.error.starts_with("varopane ") ? "" : "Error: ") + c.error + "\n") << c.words;
  }
}

TEST_F(ProgramOnSplitScreen, CaptureTestWritesAStreamThatDecodes) {
  auto out = dir_ / "c.hevc";
  auto r = run("capture-test --seconds 1 --width 640 --display 2 --out " + out.string());
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("display 2 (right) 1280x720 -> 640x360, encoder x265 HEVC encoder (ldvbr)\n")) << r.output;
  EXPECT_NE(r.output.find("capture-to-encoded"), std::string::npos);
  std::string frames = probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
                             "-of csv=p=0 " + out.string());
  EXPECT_TRUE(frames.starts_with("640,360,")) << frames;
  EXPECT_GE(std::atoi(frames.substr(8).c_str()), 1) << frames;
  EXPECT_EQ(run("capture-test --out x --display 7").output, "Error: no display 7\n");
}

TEST_F(ProgramOnSplitScreen, PreviewTestWritesOneJpegPerDisplay) {
  auto r = run("preview-test --out-dir " + dir_.path().string());
  ASSERT_EQ(r.code, 0) << r.output;
  for (int id : {1, 2}) {
    auto path = dir_ / ("display-" + std::to_string(id) + ".jpg");
    EXPECT_NE(r.output.find("display " + std::to_string(id) + ": 320x180, "), std::string::npos) << r.output;
    std::string jpeg = varo::testkit::read_file(path);
    ASSERT_FALSE(jpeg.empty()) << path;
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                  &space),
              0);
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    EXPECT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), w, 0, h,
                            TJPF_RGB, 0),
              0);
    tjDestroy(tj);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
  }
  EXPECT_EQ(run("preview-test").output, "Error: --out-dir DIR is required\n");
}

TEST_F(ProgramOnSplitScreen, LightReadsAWhiteRootAsEightyNits) {
  ASSERT_EQ(run_command("DISPLAY=" + x_->display() + " xsetroot -solid white").code, 0);
  auto r = run("light 1 10,10 1280,5");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output,
            "1 left: HDR off, SDR white unknown\n"
            "desktop image: 1280x720, 8-bit (SDR)\n"
            "(10, 10): 80 nits (red 80, green 80, blue 80)\n"
            "(1280, 5): not on this display\n"
            "brightest: 80 nits at (0, 0)\n");
}

}  // namespace
}  // namespace varopane::host