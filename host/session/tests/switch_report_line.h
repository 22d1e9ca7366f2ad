// Reads a display switch's report line back into its figures, and checks that they add up:
// the stages that come before the new stream is in place fit between the switch's start and
// that moment.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
#include <string>

namespace varopane::host::test {

struct SwitchReportLine {
  uint32_t display = 0;
  double took = 0;
  std::array<double, 8> stages{};  // displays, old capture, old encoder, gpu, encoder, capture, device, duplication
  double first_frame = 0;
  std::string pointer;
};

inline std::optional<SwitchReportLine> parse_switch_report(const std::string& line) {
  static const std::regex re(
      "session: switch to display ([0-9]+) took ([0-9]+) ms \\(displays ([0-9]+), old capture ([0-9]+), old encoder "
      "([0-9]+), gpu ([0-9]+), encoder ([0-9]+), capture ([0-9]+) \\[device ([0-9]+), duplication ([0-9]+)\\], first "
      "frame ([0-9]+)\\); (.*)$");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  SwitchReportLine r;
  r.display = uint32_t(std::stoul(m[1]));
  r.took = std::stod(m[2]);
  for (size_t i = 0; i < 8; ++i) r.stages[i] = std::stod(m[3 + i]);
  r.first_frame = std::stod(m[11]);
  r.pointer = m[12];
  return r;
}

// The display choice, the device, the encoder and the capture's start all end before the new
// stream is put in place, which is `first_frame` before the report: they fit in took minus
// first frame (each figure is rounded, hence the slack).
inline void expect_stages_fit(const SwitchReportLine& r) {
  EXPECT_GE(r.took, r.first_frame);
  double before_in_place = r.stages[0] + r.stages[3] + r.stages[4] + r.stages[5];
  EXPECT_LE(before_in_place, r.took - r.first_frame + 3) << "stages counted more than once?";
  EXPECT_LE(r.stages[6] + r.stages[7], r.stages[5] + 2) << "the capture's own set-up is part of its start";
}

}  // namespace varopane::host::test
