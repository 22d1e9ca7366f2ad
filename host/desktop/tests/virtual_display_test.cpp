// The virtual display: the driver's settings file, the tools' answers, and the whole road through
// the program with the stand-in driver adding a RandR monitor to a private X server.
#include "host/desktop/virtual_display.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "host/system/system_command.h"
#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

namespace varopane::host {
namespace {

namespace fs = std::filesystem;
using varo::testkit::read_file;
using varo::testkit::run_command;

const fs::path kData = fs::path(VARO_SOURCE_DIR) / "host/desktop/tests/data";
const fs::path kStandIns = fs::path(VARO_BINARY_DIR) / "system";
const std::string kProgram = std::string(VARO_BINARY_DIR) + "/program/varopane";

// Each call puts its entry on a line of its own right after "<resolutions>" and takes only the
// old entry away: the line feed and indent the call before put in front of it stay, one pair a
// call, as the rest of the file does.
TEST(VirtualDisplaySettings, EachSizeLeavesOneEntryAndKeepsTheWhiteSpaceBeforeIt) {
  // The comment marks the entry as the program's own; this is how a later call finds the one to
  // replace and leaves the driver's other sizes alone.
  const std::string entry = "<!-- Varo Pane: the client's size -->";
  // A line feed and eight spaces, nine bytes in all.
  const std::string lead = "\n        ";
  std::string text = read_file(kData / "vdd_settings.xml");
  ASSERT_FALSE(text.empty());
  auto once = virtual_display::rewrite_settings(text, 1280, 720, 60);
  ASSERT_TRUE(once.ok()) << once.error().text();
  EXPECT_NE(once->find("<count>1</count>"), std::string::npos);
  EXPECT_NE(once->find("<resolutions>" + lead + entry +
                       "<resolution><width>1280</width><height>720</height><refresh_rate>60</refresh_rate></resolution>" +
                       lead + "<resolution>"),
            std::string::npos)
      << *once;
  auto twice = virtual_display::rewrite_settings(*once, 1024, 600, 60);
  ASSERT_TRUE(twice.ok());
  // Compared byte for byte, so stray white space counts as a difference too.
  EXPECT_EQ(*twice, read_file(kData / "vdd_settings.after_two_sizes.xml"));
  // The same size as before is not a special case: the entry is still taken out and put in again.
  auto thrice = virtual_display::rewrite_settings(*twice, 1024, 600, 60);
  ASSERT_TRUE(thrice.ok());
  // The old and new entries are equally long, so the text grows by just the nine bytes in front of
  // the new one.
  EXPECT_EQ(thrice->size(), twice->size() + lead.size());
  // Three pairs follow the entry: two left behind by the first two calls and the one that stood
  // before the file's first resolution from the start.
  EXPECT_NE(thrice->find("</resolution>" + lead + lead + lead + "<resolution>"), std::string::npos) << *thrice;
  // Moves past each hit before searching again; without that step the loop would find the same
  // entry for ever.
  size_t entries = 0;
  for (size_t at = 0; (at = thrice->find(entry, at)) != std::string::npos; at += entry.size()) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(VirtualDisplaySettings, MissingTagsChangeNothing) {
  // The marker with a resolution that never closes: the end of the old entry cannot be found, so
  // it cannot be taken out.
  const std::string entry = "<!-- Varo Pane: the client's size --><resolution><width>1";
  // In turn: no count, a count that is not closed, an old entry that is cut off, and no list of
  // resolutions. Each gives the same error and no text, so there is nothing half changed to write
  // back.
  for (std::string bad : {std::string("<resolutions></resolutions>"), std::string("<count>2<resolutions>"),
                          "<count>2</count><resolutions>" + entry, std::string("<count>2</count>")}) {
    auto r = virtual_display::rewrite_settings(bad, 800, 600, 60);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "the driver's settings are not as expected");
  }
}

// A description belongs to the last instance id before it. In the first case that gives B, trimmed
// of its spaces, and the later C is not reached. A description ahead of any id has no instance,
// and the name has to match whole, so "Driver 2" is another device.
TEST(VirtualDisplayTools, TheDriverInADeviceListing) {
  struct Case {
    std::string listing;
    std::optional<std::string> instance;
  } cases[] = {
      {"Instance ID: A\r\nDevice Description: Other\r\nInstance ID:  B \r\nDevice Description:  Virtual Display "
       "Driver\r\nInstance ID: C\nDevice Description: Virtual Display Driver\n",
       "B"},
      {"Device Description: Virtual Display Driver\nInstance ID: A\n", std::nullopt},
      {"Instance ID: A\nDevice Description: Virtual Display Driver 2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(virtual_display::device_in_listing(c.listing), c.instance) << c.listing;
}

// The folder is what follows the value's name and type, with the white space around it removed. A
// type word that appears twice in a row is skipped both times, and a value with nothing after its
// type counts as no folder.
TEST(VirtualDisplayTools, TheFolderInARegistryAnswer) {
  struct Case {
    std::string answer;
    std::optional<std::string> folder;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\X\r\n    VDDPATH    REG_SZ    D:\\Drivers\\VDD\r\n", "D:\\Drivers\\VDD"},
      {"VDDPATH REG_SZ D:\\Drivers\\VDD", "D:\\Drivers\\VDD"},
      {"VDDPATH\tREG_SZREG_SZ\t/opt/vdd  ", "/opt/vdd"},
      {"    VDDPATH    REG_SZ    \r\n", std::nullopt},
      {"ERROR: The system was unable to find the specified registry key or value.", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(virtual_display::folder_in_reg_answer(c.answer), c.folder) << c.answer;
}

// A system folder of the test's own: the stand-in tools (or scripts in their place) and the
// driver's folder with its settings file.
class DriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(system_);
    fs::create_directories(driver_);
    // A copy, because the program rewrites the file and the test data has to stay as it is.
    fs::copy_file(kData / "vdd_settings.xml", driver_ / "vdd_settings.xml");
    std::ofstream(system_ / "virtual-display-driver.conf")
        << "instance=ROOT\\DISPLAY\\0000\nfolder=" << driver_.string() << "\nmonitor=VDDMonitor\n";
    // Kept as a string of its own, since the pointer from getenv may no longer be good after
    // setenv.
    const char* old = getenv(main::kSystemDirVariable);
    if (old) saved_ = old;
    setenv(main::kSystemDirVariable, system_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, not left behind empty.
    if (saved_) setenv(main::kSystemDirVariable, saved_->c_str(), 1);
    else unsetenv(main::kSystemDirVariable);
  }
  // Not part of SetUp: one test needs the folder without tools, and others put a script at the
  // name `pnputil`.
  void use_stand_ins() {
    fs::create_symlink(kStandIns / "pnputil", system_ / "pnputil");
    fs::create_symlink(kStandIns / "reg", system_ / "reg");
  }
  // A pnputil that lists the driver, notes every call and exits with `code` for the verbs.
  void recording_pnputil(int code) {
    auto p = system_ / "pnputil";
    // Each call appends its arguments as one line. The listing exits with 0 whatever `code` is, so
    // that find() still succeeds when the verbs are to fail. The four backslashes become two in
    // the script and one after the shell's printf, which would otherwise take \0000 for an octal
    // escape.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir_ / "calls").string()
                     << "\nif [ \"$1\" = /enum-devices ]; then printf 'Instance ID: ROOT\\\\DISPLAY\\\\0000\\n"
                        "Device Description: Virtual Display Driver\\n'; exit 0; fi\necho refused here\nexit "
                     << code << "\n";
    chmod(p.c_str(), 0755);
    fs::create_symlink(kStandIns / "reg", system_ / "reg");
  }
  // Empty when no call was made, since the script creates the file on its first one.
  std::string calls() { return read_file(dir_ / "calls"); }

  // Has to stay ahead of the two paths below, which are built from it in the order of declaration.
  varo::testkit::TempDir dir_;
  fs::path system_ = dir_ / "system";
  fs::path driver_ = dir_ / "VDD";
  std::optional<std::string> saved_;
};

TEST_F(DriverFolder, FindReadsTheInstanceAndTheFolder) {
  use_stand_ins();
  auto found = DriverVirtualDisplay::find(tools::ToolPlatform{});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance_id(), "ROOT\\DISPLAY\\0000");
  EXPECT_EQ(found->folder(), driver_);
  // Without its settings file the driver is not usable.
  fs::remove(driver_ / "vdd_settings.xml");
  // The tools still name the driver and its folder, so the missing file alone makes the
  // difference.
  EXPECT_FALSE(DriverVirtualDisplay::find(tools::ToolPlatform{}));
}

TEST_F(DriverFolder, NoSystemToolsNoDriver) {
  EXPECT_FALSE(DriverVirtualDisplay::find(tools::ToolPlatform{}));
}

TEST_F(DriverFolder, RemoveLeftoverActsOnlyOnTheMarker) {
  recording_pnputil(0);
  auto found = DriverVirtualDisplay::find(tools::ToolPlatform{});
  ASSERT_TRUE(found);
  // find() has listed the devices and left a line in the log. It is cleared so that what follows
  // shows only the calls of remove_leftover().
  fs::remove(dir_ / "calls");
  found->remove_leftover();
  EXPECT_EQ(calls(), "");  // no marker: no process

  // An empty file is enough: its presence says that a display was left switched on.
  std::ofstream(driver_ / virtual_display::kMarkerFile).close();
  found->remove_leftover();
  // One call, and the marker goes once it has succeeded.
  EXPECT_EQ(calls(), "/disable-device ROOT\\DISPLAY\\0000\n");
  EXPECT_FALSE(fs::exists(driver_ / virtual_display::kMarkerFile));
}

TEST_F(DriverFolder, ARefusedDisableKeepsTheMarker) {
  recording_pnputil(1);
  auto found = DriverVirtualDisplay::find(tools::ToolPlatform{});
  ASSERT_TRUE(found);
  std::ofstream(driver_ / virtual_display::kMarkerFile).close();
  found->remove_leftover();
  // The device may still be on, so the marker stays and a later attempt can find it.
  EXPECT_TRUE(fs::exists(driver_ / virtual_display::kMarkerFile));
  auto off = found->switch_off();
  ASSERT_FALSE(off.ok());
  // The error is made of the command as it was run and what the tool printed, so both can be read
  // from the one line.
  EXPECT_EQ(off.error().text(), "pnputil /disable-device ROOT\\DISPLAY\\0000: refused here");
  EXPECT_TRUE(fs::exists(driver_ / virtual_display::kMarkerFile));
}

// The marker cannot be made (a folder stands at its name): the system's reason alone, and the
// driver's device is not touched.
TEST_F(DriverFolder, AMarkerThatCannotBeMadeEndsWithTheSystemsReason) {
  recording_pnputil(0);
  auto found = DriverVirtualDisplay::find(tools::ToolPlatform{});
  ASSERT_TRUE(found);
  // Opening a folder for writing fails with EISDIR, which gives the test a reason it can predict.
  fs::create_directory(driver_ / virtual_display::kMarkerFile);
  fs::remove(dir_ / "calls");
  auto shown = found->show_size(1280, 720, 60);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().text(), std::strerror(EISDIR));
  // The marker is made before the device is touched, so that a display never goes on without a
  // trace for remove_leftover() to find.
  EXPECT_EQ(calls(), "");
}

TEST_F(DriverFolder, TheProgramAddsReshapesAndRemovesTheMonitor) {
  use_stand_ins();
  std::string why;
  // The two monitors take 2560 of the 3840 pixels, which leaves exactly 1280 for the virtual one.
  auto x = varo::testkit::Xvfb::start(3840, 1080, &why);
  ASSERT_TRUE(x) << why;
  ASSERT_TRUE(varo::testkit::set_monitors(x->display(), {{"left", 0, 0, 1280, 720, true}, {"right", 1280, 0, 1280, 720}},
                                          &why))
      << why;
  // Each command is a process of its own, so what one leaves for the next is on disk or in the X
  // server. Leak detection is off because its report would change the output and the exit code
  // compared below.
  auto run = [&](const std::string& words) {
    return run_command("DISPLAY=" + x->display() + " ASAN_OPTIONS=detect_leaks=0 " + main::kSystemDirVariable + "=" +
                       system_.string() + " " + kProgram + " " + words);
  };
  auto on = run("virtual-display 1280x720");
  ASSERT_EQ(on.code, 0) << on.output;
  // The new monitor starts where the right one ends, at 1280 + 1280 = 2560, and gets the next
  // number, 3.
  EXPECT_EQ(on.output, "3 VDDMonitor: 1280x720 px at (2560, 0), 100 %\n");
  EXPECT_TRUE(fs::exists(driver_ / virtual_display::kMarkerFile));
  auto listed = run("displays");
  EXPECT_NE(listed.output.find("  3  VDDMonitor                   1280x720 px at (2560, 0)"), std::string::npos)
      << listed.output;

  auto reshaped = run("virtual-display 1024x600");
  ASSERT_EQ(reshaped.code, 0) << reshaped.output;
  EXPECT_EQ(reshaped.output, "3 VDDMonitor: 1024x600 px at (2560, 0), 100 %\n");
  // The same two sizes in the same order as in the test of the settings text, so the same expected
  // file serves here.
  EXPECT_EQ(read_file(driver_ / "vdd_settings.xml"), read_file(kData / "vdd_settings.after_two_sizes.xml"));
  // No working copy may stay beside the settings.
  EXPECT_FALSE(fs::exists(driver_ / "vdd_settings.xml.varopane"));

  // Beyond the screen the monitor could not be captured: the driver refuses it.
  auto too_big = run("virtual-display 1600x900");
  EXPECT_EQ(too_big.code, 1);
  EXPECT_TRUE(too_big.output.starts_with("Error: pnputil /enable-device ROOT\\DISPLAY\\0000: ")) << too_big.output;

  auto off = run("virtual-display off");
  ASSERT_EQ(off.code, 0) << off.output;
  EXPECT_FALSE(fs::exists(driver_ / virtual_display::kMarkerFile));
  // The marker being gone is not proof enough; the list of displays shows that the monitor itself
  // has left the X server.
  EXPECT_EQ(run("displays").output.find("VDDMonitor"), std::string::npos);

  // No words at all, a width without a height after the x, and a width alone: each gets the usage
  // line and nothing else.
  for (const char* bad : {"", "1920x", "1920"})
    EXPECT_EQ(run(std::string("virtual-display ") + bad).output, "Error: virtual-display WIDTHxHEIGHT | off\n") << bad;
}

TEST(VirtualDisplayProgram, WithoutADriverTheProgramSaysSo) {
  auto r = run_command(std::string(main::kSystemDirVariable) + "= ASAN_OPTIONS=detect_leaks=0 " + kProgram +
                       " virtual-display 1280x720");
  EXPECT_EQ(r.code, 1);
  // The whole output is compared, so a further line beside the message would fail the test.
  EXPECT_EQ(r.output, "Error: no Virtual Display Driver, or not allowed to change devices (run as administrator)\n");
}

}  // namespace
}  // namespace varopane::host
