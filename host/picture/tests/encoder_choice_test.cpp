// Which encoder a stream gets, in the order of preference (hardware on the device's adapter
// reading pictures there, then every encoder through memory, hardware before software), the
// rate-control fallbacks and the codec properties asked for, with simulated transforms.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/picture/encoder.h"
#include "platform/video/sim_encoders.h"
#include "platform/core/sim_graphics.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;
using Prop = vp::CodecProperty;

// Fixture puts only kGpu on the simulated graphics, so a hardware recipe with kOtherGpu belongs to
// an adapter that the stream's device is not on. Such an encoder can be reached only through
// memory.
constexpr vp::Luid kGpu{0, 42};
constexpr vp::Luid kOtherGpu{0, 7};

// The baseline for each test: a test changes just the fields it is about, so the bitrate of
// 40'000'000 and the speed of 50 hold wherever they are not overridden.
EncoderSettings settings(RateControl rc = RateControl::ldvbr) {
  EncoderSettings s;
  s.width = 1280;
  s.height = 720;
  s.frame_rate = 60;
  s.bitrate = 40'000'000;
  s.rate_control = rc;
  s.speed = 50;
  return s;
}

// A hardware recipe that works as it stands and can read pictures on its adapter's device. Tests
// switch on single failures afterwards, so the failure they set is the only reason such an encoder
// is passed over.
vp::SimEncoderRecipe hw(std::string name, vp::Luid luid) {
  vp::SimEncoderRecipe s;
  s.name = std::move(name);
  s.hardware = true;
  s.adapter = luid;
  s.reads_device = true;
  return s;
}

vp::SimEncoderRecipe sw(std::string name) {
  vp::SimEncoderRecipe s;
  s.name = std::move(name);
  return s;
}

// Members are destroyed in reverse order, and a local declared after the fixture goes before all
// of them. Declare the chosen encoder after its Fixture, so that it ends while the registry, cache
// and channel it was set up with still exist.
struct Fixture {
  vp::SimGraphics graphics;
  vp::SimEncoderRegistry registry;
  DeviceCache cache;
  std::shared_ptr<EncoderFigures> figures = std::make_shared<EncoderFigures>();
  varo::Channel<EncoderInput> events;

  Fixture() { graphics.add_adapter("Sim GPU", kGpu); }
  // A failure here is recorded without ending the test, and the caller then gets a null handle.
  // The cache keeps its own reference to the device besides the one returned.
  SharedDeviceHandle device() {
    auto d = gpu::shared_device(cache, graphics, DisplayAdapter{0, "Sim GPU"}, false);
    EXPECT_TRUE(d.ok());
    return d ? *d : nullptr;
  }
  varo::Result<std::unique_ptr<HevcEncoder>> choose(const EncoderSettings& s, SharedDeviceHandle d) {
    return encoder::choose(registry, s, std::move(d), events, figures);
  }
  // One encoder can be activated twice in a single choice, first on the device and then through
  // memory, so the later entry with the name wins. The result is empty if no activated transform
  // has that name.
  std::optional<vp::SimTransformRecord> record_of(const std::string& name) {
    std::optional<vp::SimTransformRecord> last;
    for (auto& h : registry.activated())
      if (auto r = h->record(); r.name == name) last = r;
    return last;
  }
};

// Goes through the requests in order and keeps the last value that was accepted, since a property
// can be asked for more than once. An empty result means the property was either never asked for
// or refused each time.
std::optional<vp::CodecValue> taken(const vp::SimTransformRecord& r, Prop p) {
  std::optional<vp::CodecValue> v;
  for (auto& e : r.properties)
    if (e.property == p && e.taken) v = e.value;
  return v;
}

TEST(EncoderChoice, HardwareOnTheDevicesAdapterReadsPicturesThere) {
  Fixture f;
  // Registered ahead of the matching encoder, so a choice made by registration order alone would
  // pick this one and fail the test.
  f.registry.add(hw("Other GPU Encoder", kOtherGpu));
  f.registry.add(hw("Sim GPU Encoder", kGpu));
  f.registry.add(sw("Software Encoder"));
  varo::log::Capture log;
  auto e = f.choose(settings(), f.device());
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ((*e)->description(), "Sim GPU Encoder (ldvbr, frames on the graphics card)");
  EXPECT_TRUE((*e)->hardware());
  EXPECT_TRUE((*e)->takes_textures());
  ASSERT_EQ(f.registry.activated().size(), 1u) << "the other adapter's encoder is never tried";
  auto r = f.registry.activated()[0]->record();
  EXPECT_TRUE(r.has_device);
  EXPECT_TRUE(r.low_latency_attribute);
  // The messages a streaming transform got, in order.
  EXPECT_EQ(r.messages, (std::vector<vp::TransformMessage>{vp::TransformMessage::flush,
                                                           vp::TransformMessage::begin_streaming,
                                                           vp::TransformMessage::start_of_stream}));
  EXPECT_FALSE(log.contains("encoder: no encoder takes frames"));
}

TEST(EncoderChoice, FallsBackThroughMemoryThenToSoftware) {
  Fixture f;
  auto refusing = hw("Sim GPU Encoder", kGpu);
  // Only the attempt on the device fails: the attempt through memory hands over no device, so the
  // same recipe succeeds there.
  refusing.refuse_device = true;
  f.registry.add(refusing);
  auto broken = hw("Broken Encoder", kOtherGpu);
  broken.fail_activation = true;
  f.registry.add(broken);
  f.registry.add(sw("Software Encoder"));
  varo::log::Capture log;
  auto e = f.choose(settings(), f.device());
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ((*e)->description(), "Sim GPU Encoder (ldvbr)") << "the same encoder again, through memory";
  EXPECT_FALSE((*e)->takes_textures());
  EXPECT_TRUE((*e)->hardware());
  EXPECT_TRUE(log.has("encoder: Sim GPU Encoder does not take frames on Sim GPU: it refused the device: "
                      "the device is not supported"));
  EXPECT_TRUE(log.has("encoder: no encoder takes frames on Sim GPU as they are; they go through memory"));
  // The refused attempt has been shut down, while the encoder now in use adds no second entry to
  // the list.
  EXPECT_EQ(f.registry.shut_down_entries(), std::vector<std::string>{"Sim GPU Encoder"});

  // With the first hardware one unusable through memory too, the next hardware entry, then software.
  Fixture g;
  auto unusable = hw("Sim GPU Encoder", kGpu);
  // Both ways of feeding the encoder need the NV12 input type, so refusing it rules this one out
  // on the device and through memory alike.
  unusable.refused_input = vp::VideoSubtype::nv12;
  g.registry.add(unusable);
  g.registry.add(broken);
  g.registry.add(sw("Software Encoder"));
  varo::log::Capture log2;
  auto s = g.choose(settings(), g.device());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->description(), "Software Encoder (ldvbr)");
  EXPECT_FALSE((*s)->hardware());
  EXPECT_TRUE(log2.has("encoder: Sim GPU Encoder is not usable: the NV12 input type was refused: the type is not "
                       "supported"));
  // The broken encoder sits on the other adapter, yet it is tried here, because the adapter does
  // not matter once pictures go through memory.
  EXPECT_TRUE(log2.has("encoder: Broken Encoder is not usable: activation failed: the class is not registered"));
}

TEST(EncoderChoice, SoftwareOnlySkipsEveryHardwareEncoder) {
  Fixture f;
  f.registry.add(hw("Sim GPU Encoder", kGpu));
  f.registry.add(sw("Software Encoder"));
  auto d = f.device();
  // A weak pointer watches the device without adding to its use count. The test's own handle is
  // moved into choose below, so any reference beyond the cache's would have to be held by the
  // encoder.
  std::weak_ptr<SharedDevice> watch = d;
  auto s = settings();
  s.software = true;
  auto e = f.choose(s, std::move(d));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->description(), "Software Encoder (ldvbr)");
  EXPECT_EQ(f.registry.activated().size(), 1u);
  EXPECT_EQ(watch.use_count(), 1) << "only the cache still holds the device";
}

TEST(EncoderChoice, RefusedRateControlFallsBackToCbr) {
  Fixture f;
  auto recipe = sw("Plain Encoder");
  // Both variable modes are refused, so cbr is what remains whichever of them is tried first.
  recipe.refused_modes = {vp::RateControlMode::peak_constrained_vbr, vp::RateControlMode::low_delay_vbr};
  f.registry.add(recipe);
  varo::log::Capture log;
  auto e = f.choose(settings(RateControl::vbr), nullptr);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->description(), "Plain Encoder (cbr)");
  EXPECT_TRUE(log.has("encoder: Plain Encoder uses rate control cbr"));
  auto r = f.record_of("Plain Encoder");
  ASSERT_TRUE(r);
  // Mode 0 goes with cbr, as mode 4 goes with ldvbr in the next test.
  EXPECT_EQ(taken(*r, Prop::rate_control_mode), vp::CodecValue(uint32_t(0)));
  EXPECT_EQ(taken(*r, Prop::mean_bitrate), vp::CodecValue(uint32_t(40'000'000)));
  EXPECT_FALSE(taken(*r, Prop::max_bitrate)) << "no peak bitrate under cbr";
  EXPECT_FALSE(taken(*r, Prop::buffer_size));
}

TEST(EncoderChoice, PeakAndBufferFollowTheBitrate) {
  struct Case {
    uint32_t bitrate, peak, buffer;
  };
  // The peak is one and a half times the bitrate and the buffer an eighth of it, both rounded
  // down. 40'000'000 gives 60'000'000 and 5'000'000; 3 gives 4 (from 4.5) and 0 (from 0.375). The
  // zero buffer is still sent to the codec, not left out.
  for (auto c : {Case{40'000'000, 60'000'000, 5'000'000}, Case{3, 4, 0}}) {
    Fixture f;
    f.registry.add(sw("Encoder"));
    auto s = settings(RateControl::ldvbr);
    s.bitrate = c.bitrate;
    s.speed = 250;
    varo::log::Capture log;
    ASSERT_TRUE(f.choose(s, nullptr).ok());
    auto r = *f.record_of("Encoder");
    EXPECT_EQ(taken(r, Prop::rate_control_mode), vp::CodecValue(uint32_t(4)));
    EXPECT_EQ(taken(r, Prop::max_bitrate), vp::CodecValue(c.peak));
    EXPECT_EQ(taken(r, Prop::buffer_size), vp::CodecValue(c.buffer));
    EXPECT_EQ(taken(r, Prop::quality_vs_speed), vp::CodecValue(uint32_t(100))) << "250 applies as 100";
    EXPECT_EQ(taken(r, Prop::b_picture_count), vp::CodecValue(uint32_t(0)));
    EXPECT_EQ(taken(r, Prop::gop_size), vp::CodecValue(uint32_t(0xFFFFFFFF)));
    EXPECT_EQ(taken(r, Prop::low_latency), vp::CodecValue(true));
    EXPECT_FALSE(log.contains("uses rate control")) << "the wanted mode was taken";
  }
  Fixture f;
  f.registry.add(sw("Encoder"));
  auto s = settings();
  // Absent is different from zero: with no value, the property is not asked for at all.
  s.speed.reset();
  ASSERT_TRUE(f.choose(s, nullptr).ok());
  EXPECT_FALSE(taken(*f.record_of("Encoder"), Prop::quality_vs_speed)) << "absent speed is left alone";
}

TEST(EncoderChoice, RefusedPropertiesAreLoggedAndSetUpGoesOn) {
  Fixture f;
  auto recipe = sw("Picky Encoder");
  // Neither property is essential, so the encoder is still chosen and each refusal only leaves a
  // log line.
  recipe.refused_properties = {Prop::b_picture_count, Prop::gop_size};
  f.registry.add(recipe);
  varo::log::Capture log;
  auto e = f.choose(settings(), nullptr);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(log.has("encoder: Picky Encoder did not take no B-frames: the parameter is incorrect"));
  // The GOP is asked for twice: before and after the media types.
  EXPECT_EQ(log.count("encoder: Picky Encoder did not take an unlimited GOP: the parameter is incorrect"), 2u);
}

TEST(EncoderChoice, TransformWithoutCodecPropertiesStillWorks) {
  Fixture f;
  auto recipe = sw("Bare Encoder");
  // With no codec properties there is no way to ask for vbr, so the encoder is reported as cbr.
  // Nothing is asked for, so no refusal is logged either.
  recipe.codec_properties = false;
  f.registry.add(recipe);
  varo::log::Capture log;
  auto e = f.choose(settings(RateControl::vbr), nullptr);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->description(), "Bare Encoder (cbr)");
  EXPECT_TRUE(log.has("encoder: Bare Encoder uses rate control cbr"));
  EXPECT_FALSE(log.contains("did not take"));
  EXPECT_TRUE(f.record_of("Bare Encoder")->properties.empty());
}

TEST(EncoderChoice, FailuresNameTheLastEncoder) {
  Fixture none;
  // The hdr flag is what makes the message below say P010; an SDR stream would ask for NV12.
  auto hdr = settings();
  hdr.hdr = true;
  auto e = none.choose(hdr, nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "no HEVC encoder is installed (Media Foundation lists none for P010 to HEVC)");

  Fixture f;
  auto a = sw("First");
  // This refusal counts only because the stream is HDR. The choice then moves on to Second, whose
  // error is the one returned, while First's reason is found only in the log.
  a.refuse_main10 = true;
  auto b = sw("Second");
  b.asynchronous = true;
  b.events_missing = true;
  f.registry.add(a);
  f.registry.add(b);
  varo::log::Capture log;
  e = f.choose(hdr, nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "Second could not be set up: an asynchronous transform without events: no event source");
  EXPECT_TRUE(log.has("encoder: First is not usable: the HEVC Main 10 output type was refused: the type is not supported"));

  Fixture g;
  auto unnamed = sw("x");
  // The name is optional, and messages say "unnamed encoder" in its place.
  unnamed.name.reset();
  unnamed.fail_activation = true;
  g.registry.add(unnamed);
  e = g.choose(settings(), nullptr);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "unnamed encoder could not be set up: activation failed: the class is not registered");
}

TEST(EncoderChoice, Hdr10TypesAskForMain10FromP010) {
  Fixture f;
  f.registry.add(sw("Encoder"));
  auto s = settings();
  s.hdr = true;
  ASSERT_TRUE(f.choose(s, nullptr).ok());
  auto r = *f.record_of("Encoder");
  // Both types are optional in the record, so they are checked before the lines below dereference
  // them.
  ASSERT_TRUE(r.output_type && r.input_type);
  EXPECT_EQ(r.output_type->profile, vp::HevcProfile::main10);
  EXPECT_TRUE(r.output_type->hdr10);
  EXPECT_EQ(r.input_type->subtype, vp::VideoSubtype::p010);
  // The stride is in bytes: P010 stores each sample in 16 bits, so 1280 pixels take 2560 bytes a
  // row.
  EXPECT_EQ(r.input_type->default_stride, 2560u);
  EXPECT_EQ(r.output_type->frame_rate_num, 60u);
  // The output type carries the mean bitrate, not the peak of 60'000'000.
  EXPECT_EQ(r.output_type->average_bitrate, 40'000'000u);
}

}  // namespace
}  // namespace varopane::host
