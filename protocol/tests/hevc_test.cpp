// HEVC byte-stream routines: splitting, scanning and rebuilding access units, and a real
// x265 stream carried through video frames and decoded by ffmpeg to the same pictures.
#include "protocol/hevc.h"
#include "protocol/video_frame.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varoproto {
namespace {

// Takes ints so that header bytes from hdr and plain literals can stand in one list.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// The splitter yields views, so each is copied into its own Bytes to compare by content.
std::vector<Bytes> units_of(const Bytes& stream) {
  std::vector<Bytes> out;
  for (ByteView u : hevc::split_annex_b(stream)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(Hevc, SplitTable) {
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> units;
  };
  // Zeros ahead of a start code belong to no unit, which is why three- and four-byte codes split
  // alike. Cutting them loses nothing, since a NAL unit does not end in a zero byte. Two codes
  // with nothing between them give no unit, not an empty one.
  const Case cases[] = {
      {"four- and three-byte start codes", B({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x42, 0x01}),
       {B({0x40, 0x01, 0x0C}), B({0x42, 0x01})}},
      {"trailing zeros are cut", B({0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 0}), {B({0x26, 0x01, 0xAF})}},
      {"only start codes and zeros", B({0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}), {}},
      {"bytes before the first start code are dropped", B({7, 8, 9, 0, 0, 1, 0x02, 0x01}), {B({0x02, 0x01})}},
      {"no start code at all", B({1, 2, 3, 4}), {}},
      {"empty input", B({}), {}},
      {"start code at the very end", B({0, 0, 1, 0x02, 0x01, 0, 0, 1}), {B({0x02, 0x01})}},
  };
  for (const Case& c : cases) EXPECT_EQ(units_of(c.stream), c.units) << c.what;
}

// Header bytes of NAL units of a given type (layer 0, temporal id 1).
std::uint8_t hdr(int type) { return static_cast<std::uint8_t>(type << 1); }

// Scanning takes an access unit apart: parameter sets come out bare, the delimiter is dropped, and
// the rest goes into data with lengths in place of start codes.
TEST(Hevc, ScanSortsParameterSetsAndMarksKeyFrames) {
  // The header byte carries the type one bit up, so type 35 is 0x46. The payloads differ from unit
  // to unit, so a swapped or mixed-up unit shows in the comparison.
  const Bytes aud = B({hdr(35), 1, 0x50});
  const Bytes vps = B({hdr(32), 1, 0xAA});
  const Bytes sps = B({hdr(33), 1, 0xBB, 0xBC});
  const Bytes pps = B({hdr(34), 1, 0xCC});
  const Bytes idr = B({hdr(19), 1, 0xDD, 0xDE, 0xDF});
  // Writes four-byte start codes, the form to_annex_b produces, so its output can be compared with
  // this directly.
  auto annex_b = [](std::initializer_list<const Bytes*> units) {
    Bytes out;
    for (const Bytes* u : units) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), u->begin(), u->end());
    }
    return out;
  };
  // Parameter sets out of order in the stream still come out VPS, SPS, PPS.
  const Bytes key_unit = annex_b({&aud, &pps, &vps, &sps, &idr});
  hevc::NalScan scan = hevc::scan_nal_units(key_unit);
  EXPECT_EQ(scan.parameter_sets, (std::vector<Bytes>{vps, sps, pps}));
  // The picture is two header bytes and three of payload, hence the big-endian length 5. Data
  // holds this unit alone, with no trace of the parameter sets.
  Bytes expected_data = B({0, 0, 0, 5});
  expected_data.insert(expected_data.end(), idr.begin(), idr.end());
  EXPECT_EQ(scan.data, expected_data);
  EXPECT_TRUE(scan.key);

  // Rebuilding gives the unit again: parameter sets first, no delimiter, four-byte codes.
  auto rebuilt = hevc::to_annex_b(scan.parameter_sets, scan.data);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(*rebuilt, annex_b({&vps, &sps, &pps, &idr}));

  // Type 1 is an ordinary trailing picture, so the key mark must stay off and no parameter sets
  // appear.
  const Bytes trail = B({hdr(1), 1, 0x11});
  hevc::NalScan plain = hevc::scan_nal_units(annex_b({&trail}));
  EXPECT_TRUE(plain.parameter_sets.empty());
  EXPECT_FALSE(plain.key);
  // Four length bytes and the unit's three make 7.
  EXPECT_EQ(plain.data.size(), 4 + trail.size());
}

// Rebuilding is all or nothing: a broken tail gives no value, not the units read before it.
TEST(Hevc, ToAnnexBRefusesBrokenLengths) {
  const std::vector<Bytes> none;
  struct Case {
    const char* what;
    Bytes data;
    std::optional<Bytes> out;
  };
  // In the stray-byte rows the length 1 takes only 0x26, and the one or three bytes left cannot
  // hold another four-byte length. The huge length must be refused without the position running
  // over.
  const Case cases[] = {
      {"empty data gives the parameter sets alone", B({}), B({})},
      {"a unit of length 0 is a bare start code", B({0, 0, 0, 0}), B({0, 0, 0, 1})},
      {"one unit", B({0, 0, 0, 2, 0x26, 0x01}), B({0, 0, 0, 1, 0x26, 0x01})},
      {"length past the end", B({0, 0, 0, 3, 0x26, 0x01}), std::nullopt},
      {"one stray byte", B({0, 0, 0, 1, 0x26, 0x07}), std::nullopt},
      {"three stray bytes", B({0, 0, 0, 1, 0x26, 0, 0, 0}), std::nullopt},
      {"huge length", B({0xFF, 0xFF, 0xFF, 0xFF, 1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(hevc::to_annex_b(none, c.data), c.out) << c.what;
  // Empty data is no error, and the parameter sets are written in the order given, each behind a
  // four-byte code.
  auto with_sets = hevc::to_annex_b({B({hdr(32), 1}), B({hdr(33), 1})}, B({}));
  EXPECT_EQ(with_sets, B({0, 0, 0, 1, hdr(32), 1, 0, 0, 0, 1, hdr(33), 1}));
}

// Decodes a raw stream with ffmpeg and returns one line per picture with its MD5. Error output is
// folded in, so a decoding complaint becomes an extra line and spoils the comparison.
std::vector<std::string> frame_hashes(const std::filesystem::path& file) {
  auto r = varo::testkit::run_command("ffmpeg -nostdin -v error -f hevc -i '" + file.string() +
                                      "' -f framemd5 - 2>&1");
  EXPECT_EQ(r.code, 0) << r.output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the format's header, not pictures.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// A real encoder's stream, cut into access units, carried as video frames through their
// bytes and rebuilt, decodes to exactly the same pictures.
TEST(Hevc, RealStreamSurvivesVideoFrames) {
  // A missing program fails the test and does not skip it, so the check cannot quietly drop out.
  ASSERT_TRUE(varo::testkit::have_program("x265") && varo::testkit::have_program("ffmpeg"))
      << "x265 or ffmpeg is missing: scripts/install-deps installs them";
  varo::testkit::TempDir dir;
  const auto original = dir / "original.hevc";
  const auto rebuilt_path = dir / "rebuilt.hevc";
  // Three seconds at 30 frames make the 90 pictures expected below. The key interval of 30 and the
  // repeated headers put a key frame with its own parameter sets at 0, 30 and 60.
  auto enc = varo::testkit::run_command(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x180:rate=30 -t 3 -pix_fmt yuv420p -f yuv4mpegpipe - | "
      "x265 --log-level error --preset ultrafast --keyint 30 --repeat-headers --aud --y4m - -o '" +
      original.string() + "' 2>&1");
  ASSERT_EQ(enc.code, 0) << enc.output;

  const std::string text = varo::testkit::read_file(original);
  ASSERT_FALSE(text.empty());
  const Bytes stream(text.begin(), text.end());

  // Access units begin at their delimiters (x265 writes one with --aud).
  std::vector<Bytes> access_units;
  for (ByteView unit : hevc::split_annex_b(stream)) {
    // The second condition opens an access unit for a stream that does not begin with a delimiter,
    // since back() on an empty vector is undefined.
    if (hevc::nal_type(unit[0]) == hevc::kAccessUnitDelimiter || access_units.empty()) access_units.emplace_back();
    Bytes& au = access_units.back();
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), unit.begin(), unit.end());
  }
  ASSERT_EQ(access_units.size(), 90u);

  Bytes rebuilt;
  int keys = 0;
  for (std::size_t i = 0; i < access_units.size(); ++i) {
    hevc::NalScan scan = hevc::scan_nal_units(access_units[i]);
    // Frames are stamped 33,333 µs apart, about 30 a second. The two vectors are moved out of
    // scan, so the checks below read the frame and no longer the scan.
    VideoFrame frame{static_cast<std::uint32_t>(i), 1'700'000'000'000'000ull + i * 33'333, 320, 180, scan.key,
                     std::move(scan.parameter_sets), std::move(scan.data)};
    auto bytes = frame.encode();
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // The rebuilt stream is made from this decoded copy, so the picture comparison at the end also
    // covers the frame's bytes.
    auto back = VideoFrame::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_EQ(*back, frame);
    if (back->key) {
      ++keys;
      // One VPS, one SPS and one PPS, which lets a decoder start at any key frame.
      EXPECT_EQ(back->parameter_sets.size(), 3u) << "frame " << i;
    }
    auto annex_b = hevc::to_annex_b(back->parameter_sets, back->data);
    ASSERT_TRUE(annex_b.has_value());
    rebuilt.insert(rebuilt.end(), annex_b->begin(), annex_b->end());
  }
  EXPECT_EQ(keys, 3);  // one every 30 frames
  EXPECT_TRUE(access_units[0].size() > 0 && hevc::scan_nal_units(access_units[0]).key);
  {
    // The inner scope closes the file, so all bytes are written out before ffmpeg reads it.
    std::ofstream out(rebuilt_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rebuilt.data()), static_cast<std::streamsize>(rebuilt.size()));
  }
  EXPECT_NE(rebuilt.size(), stream.size());  // the delimiters are gone and start codes differ

  const auto want = frame_hashes(original);
  // The count is checked first because two failed decodes could give equally empty lists and pass
  // as the same.
  ASSERT_EQ(want.size(), 90u);
  EXPECT_EQ(frame_hashes(rebuilt_path), want);
}

}  // namespace
}  // namespace varoproto
