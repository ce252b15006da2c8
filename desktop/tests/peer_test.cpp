// The native WebRTC peer against a second webrtcbin on loopback: the offer
// it makes, the green H.264 picture it receives as whole access units (decoded
// here by ffmpeg), numbered frames that keep their numbers on the way, the
// "ctrl" channel both ways, a remote side that vanishes
// after connecting or before, answers it refuses, and closing that ends every thread it started.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "kavro_desktop/platform/webrtc.h"
#include "support.h"
#include "test_peer.h"

namespace kavro_desktop {
namespace {

namespace fs = std::filesystem;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What the native peer reported, kept for the test's thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<std::string> channel;
  std::vector<std::string> messages;
  std::vector<webrtc::AccessUnit> units;

  template <class F>
  auto with(F fn) {
    std::lock_guard lock(mutex);
    return fn();
  }
  bool has_state(const std::string& s) {
    return with([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

webrtc::Events events_into(Seen& seen) {
  webrtc::Events events;
  events.on_state = [&seen](const std::string& s) { seen.with([&] { seen.states.push_back(s); }); };
  events.on_channel = [&seen](const std::string& s) { seen.with([&] { seen.channel.push_back(s); }); };
  events.on_message = [&seen](const std::string& s) { seen.with([&] { seen.messages.push_back(s); }); };
  events.on_access_unit = [&seen](webrtc::AccessUnit u) {
    seen.with([&] { seen.units.push_back(std::move(u)); });
  };
  return events;
}

std::unique_ptr<webrtc::Peer> make_peer(Seen& seen) {
  webrtc::Options options;
  options.local_addresses = {"127.0.0.1"};
  auto made = webrtc::Peer::create(events_into(seen), options);
  EXPECT_TRUE(made.ok()) << test::error_of(made);
  return made.ok() ? std::move(made).value() : nullptr;
}

std::string make_offer(webrtc::Peer& peer) {
  std::promise<kavro_base::Result<std::string>> result;
  peer.offer(std::chrono::milliseconds(2000),
             [&](kavro_base::Result<std::string> sdp) { result.set_value(std::move(sdp)); });
  auto sdp = result.get_future().get();
  EXPECT_TRUE(sdp.ok()) << test::error_of(sdp);
  return sdp.ok() ? sdp.value() : std::string();
}

kavro_base::Result<void> set_answer(webrtc::Peer& peer, const std::string& sdp) {
  std::promise<kavro_base::Result<void>> result;
  peer.answer(sdp, [&](kavro_base::Result<void> done) { result.set_value(std::move(done)); });
  return result.get_future().get();
}

// The NAL unit types in an Annex B access unit, in order.
std::vector<int> nal_types(const std::string& au) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) out.push_back(au[i + 3] & 0x1f);
  return out;
}

// Where the first slice (NAL unit type 1 or 5) of an Annex B access unit
// starts; its size without one.
std::size_t first_slice(const std::string& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && ((au[i + 3] & 0x1f) == 1 || (au[i + 3] & 0x1f) == 5))
      return i;
  return au.size();
}

// The first picture of the units as they came, decoded by ffmpeg: the colour
// of a pixel at its centre as three bytes of RGB, and its size as ffprobe
// gives it.
std::pair<std::string, std::string> first_picture(const std::vector<webrtc::AccessUnit>& units) {
  test::TempDir dir;
  {
    std::ofstream out(dir.path() / "video.h264", std::ios::binary);
    for (const auto& u : units) out << u.bytes;
  }
  test::make_media("-i " + test::quoted(dir.path() / "video.h264") +
                   " -frames:v 1 -vf crop=2:2:639:359 -f rawvideo -pix_fmt rgb24 " +
                   test::quoted(dir.path() / "pixel.rgb"));
  std::string rgb = test::read_file(dir.path() / "pixel.rgb");
  return {rgb.substr(0, 3), test::probe_values(dir.path() / "video.h264", "stream=width,height")};
}

void expect_green_720p(const std::vector<webrtc::AccessUnit>& units) {
  auto [rgb, size] = first_picture(units);
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_LT(static_cast<unsigned char>(rgb[0]), 40);
  EXPECT_GT(static_cast<unsigned char>(rgb[1]), 200);
  EXPECT_LT(static_cast<unsigned char>(rgb[2]), 40);
  EXPECT_EQ(size, "1280\n720\n");
}

// A native peer connected to `remote`, its reports going to `seen`.
std::unique_ptr<webrtc::Peer> connect_to(test::TestPeer& remote, Seen& seen) {
  auto peer = make_peer(seen);
  if (!peer) return nullptr;
  auto set = set_answer(*peer, remote.answer(make_offer(*peer)));
  EXPECT_TRUE(set.ok()) << test::error_of(set);
  EXPECT_TRUE(test::wait_for([&] { return seen.has_state("connected"); }, std::chrono::seconds(30)));
  return peer;
}

TEST(NativePeer, ReceivesTheGreenPictureAndCarriesCtrlBothWaysAndCloseEndsItsThreads) {
  test::TestPeer remote;
  Seen seen;
  const std::size_t before = thread_count();
  auto peer = make_peer(seen);
  ASSERT_TRUE(peer);

  // The offer: receive-only H.264 video and the data channel, gathered on
  // loopback only, with no STUN or TURN server anywhere.
  std::string offer = make_offer(*peer);
  for (const char* part : {"m=video", "a=recvonly", "H264/90000", "m=application", "webrtc-datachannel",
                           "a=candidate:", "127.0.0.1"})
    EXPECT_TRUE(test::contains(offer, part)) << part << " missing from\n" << offer;
  EXPECT_FALSE(test::contains(offer, "srflx")) << offer;
  EXPECT_FALSE(test::contains(offer, "relay")) << offer;

  std::string answer = remote.answer(offer);
  ASSERT_FALSE(answer.empty());
  auto set = set_answer(*peer, answer);
  ASSERT_TRUE(set.ok()) << test::error_of(set);
  ASSERT_TRUE(test::wait_for([&] { return seen.has_state("connected"); }, std::chrono::seconds(30)));
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return seen.channel.size() == 1; }); },
                             std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.channel.front(); }), "open");
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return seen.units.size() >= 15; }); },
                             std::chrono::seconds(30)));

  // Whole access units: the first is a key frame led by its parameter sets;
  // timestamps grow.
  auto units = seen.with([&] { return seen.units; });
  ASSERT_TRUE(units.front().key);
  auto first = nal_types(units.front().bytes);
  auto at = [&](int type) { return std::find(first.begin(), first.end(), type) - first.begin(); };
  EXPECT_LT(at(7), at(5)) << "the key frame's SPS comes before its IDR slice";
  EXPECT_LT(at(8), at(5)) << "the key frame's PPS comes before its IDR slice";
  EXPECT_LT(at(5), static_cast<long>(first.size()));
  for (std::size_t i = 1; i < units.size(); ++i) {
    EXPECT_GT(units[i].timestamp_us, units[i - 1].timestamp_us);
    // A picture that is no key frame holds only non-IDR slices (after an
    // access unit delimiter).
    auto types = nal_types(units[i].bytes);
    if (!units[i].key) {
      EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](int t) { return t == 1 || t == 9; }));
    }
  }

  // The units as they came decode to a green 1280×720 picture.
  expect_green_720p(units);

  // The "ctrl" channel both ways.
  ASSERT_TRUE(test::wait_for([&] { return remote.channel_open(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(peer->send(R"({"t":"mb","b":1,"down":true})").ok());
  ASSERT_TRUE(test::wait_for([&] { return !remote.messages().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(remote.messages(), std::vector<std::string>{R"(ctrl {"t":"mb","b":1,"down":true})"});
  ASSERT_TRUE(remote.send(R"({"t":"clip","s":"剪贴板"})"));
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return !seen.messages.empty(); }); },
                             std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.messages.front(); }), R"({"t":"clip","s":"剪贴板"})");

  // Closing ends the session's threads; nothing is reported afterwards.
  peer->close();
  remote.drop();
  auto reported = seen.with([&] { return seen.states.size() + seen.units.size(); });
  EXPECT_TRUE(test::wait_for([&] { return thread_count() <= before; }, std::chrono::seconds(60)))
      << thread_count() << " threads, " << before << " before";
  EXPECT_EQ(seen.with([&] { return seen.states.size() + seen.units.size(); }), reported);
  EXPECT_FALSE(peer->send("{}").ok());
}

// The remote side's numbered frames, which the remote-view benchmark times
// by: each access unit that arrives carries its frame number before its
// first slice, the numbers run on without a gap, each was noted leaving the
// payloader, then the sending side, before it arrived, and the stream still
// decodes to the green picture.
TEST(NativePeer, NumberedFramesCarryTheirNumberThroughTheStream) {
  test::TestPeer::Options options;
  options.numbered = true;
  test::TestPeer remote(options);
  Seen seen;
  auto peer = connect_to(remote, seen);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return seen.units.size() >= 45; }); },
                             std::chrono::seconds(30)));
  auto units = seen.with([&] { return seen.units; });
  auto sent = remote.sent_times();
  auto paid = remote.paid_times();
  int last = -1;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::string& au = units[i].bytes;
    const int n = test::frame_number(au);
    ASSERT_GE(n, 0) << "unit " << i << " carries no frame number";
    if (last >= 0) EXPECT_EQ(n, last + 1) << "unit " << i;
    last = n;
    const auto uuid = au.find(std::string(reinterpret_cast<const char*>(test::kFrameUuid), sizeof test::kFrameUuid));
    EXPECT_LT(uuid, first_slice(au)) << "unit " << i << ": the number comes before the first slice";
    ASSERT_TRUE(sent.count(n)) << "frame " << n << " was not noted as sent";
    EXPECT_LE(sent[n], static_cast<std::int64_t>(units[i].arrived_us)) << "frame " << n;
    ASSERT_TRUE(paid.count(n)) << "frame " << n << " was not seen leaving the payloader";
    EXPECT_LE(paid[n], sent[n]) << "frame " << n;
  }
  ASSERT_TRUE(units.front().key);
  expect_green_720p(units);
}

TEST(NativePeer, ReportsTheLossOfARemoteSideThatVanished) {
  test::TestPeer remote;
  Seen seen;
  auto peer = connect_to(remote, seen);
  ASSERT_TRUE(peer);
  remote.drop();
  EXPECT_TRUE(test::wait_for(
      [&] { return seen.has_state("disconnected") || seen.has_state("failed") || seen.has_state("closed"); },
      std::chrono::seconds(30)));
}

TEST(NativePeer, FailsWhenTheAnswersSideIsGoneBeforeConnecting) {
  test::TestPeer remote;
  remote.vanish_after_answer(true);
  Seen seen;
  auto peer = make_peer(seen);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(set_answer(*peer, remote.answer(make_offer(*peer))).ok());
  EXPECT_TRUE(test::wait_for([&] { return seen.has_state("failed"); }, std::chrono::seconds(60)));
  EXPECT_FALSE(seen.has_state("connected"));
}

TEST(NativePeer, RefusesAnswersThatAreNoSessionDescription) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not SDP", "hello"},
      {"no media", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
  };
  Seen seen;
  auto peer = make_peer(seen);
  ASSERT_TRUE(peer);
  make_offer(*peer);
  for (const auto& c : cases) {
    auto set = set_answer(*peer, c.sdp);
    ASSERT_FALSE(set.ok()) << c.name;
    EXPECT_TRUE(test::contains(set.error().chain(), "answer")) << c.name << ": " << set.error().chain();
  }
  peer->close();
  // After closing, every call fails at once and nothing waits.
  EXPECT_FALSE(set_answer(*peer, "v=0").ok());
  std::promise<bool> offered;
  peer->offer(std::chrono::milliseconds(10), [&](auto sdp) { offered.set_value(sdp.ok()); });
  EXPECT_FALSE(offered.get_future().get());
}

}  // namespace
}  // namespace kavro_desktop
