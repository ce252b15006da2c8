// The native WebRTC peer against a second webrtcbin on loopback: the offer
// it makes and the codecs it carries, the green H.264 or VP8 picture it
// receives as whole access units (decoded here by ffmpeg), numbered frames
// that keep their numbers on the way, the "ctrl" channel both ways, key
// frames asked for from a sender that makes them only on request, by PLI or
// by FIR as the answer agreed, a sender that falls silent without the
// connection counting as lost, nor a quiet one whose reports are lost while
// it answers the connectivity checks, a remote side that vanishes after
// connecting or before, one that freezes for a while, one that hangs up,
// transports watched though webrtcbin changes while they are looked for,
// answers it refuses, and closing that the remote side sees and
// that ends every thread it started.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "kavro_desktop/platform/webrtc.h"
#include "support.h"
#include "test_peer.h"

namespace kavro_desktop {
namespace webrtc {
// Called by the native peer with webrtcbin and each element its walk over
// webrtcbin visits.
extern void (*walk_visit_hook)(GstElement* bin, GstElement* element);
// Called by the native peer with each session's webrtcbin as it is made.
extern void (*made_hook)(GstElement* webrtc);
}  // namespace webrtc
namespace {

namespace fs = std::filesystem;

// The process's threads, leaving out the two that a first session starts
// for the whole process and that stay for the rest of it, serving every
// later session: GStreamer's shared system clock ("GstSystemClock", its
// timer thread) and GLib's thread-pool spawner ("pool-spawner", which starts
// the shared pools' workers; a session uses such a pool with GStreamer
// 1.26).
// The pools' workers themselves ("pool-N") are counted: they end once idle.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const std::string name = test::read_file(e.path() / "comm");
    if (name != "GstSystemClock\n" && name != "pool-spawner\n") ++n;
  }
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
  events.on_channel = [&seen](const std::string& s) {
    seen.with([&] { seen.channel.push_back(s); });
  };
  events.on_message = [&seen](const std::string& s) {
    seen.with([&] { seen.messages.push_back(s); });
  };
  events.on_access_unit = [&seen](webrtc::AccessUnit u) {
    seen.with([&] { seen.units.push_back(std::move(u)); });
  };
  return events;
}

std::unique_ptr<webrtc::Peer> make_peer(Seen& seen, std::vector<std::string> codecs = {}) {
  webrtc::Options options;
  options.local_addresses = {"127.0.0.1"};
  options.codecs = std::move(codecs);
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
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 &&
        ((au[i + 3] & 0x1f) == 1 || (au[i + 3] & 0x1f) == 5))
      return i;
  return au.size();
}

void put_le(std::ofstream& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The units as a file ffmpeg reads: H.264 as it came, VP8 in an IVF file.
fs::path stream_file(const test::TempDir& dir, const std::vector<webrtc::AccessUnit>& units) {
  const bool vp8 = !units.empty() && units.front().codec == webrtc::Codec::vp8;
  auto path = dir.path() / (vp8 ? "video.ivf" : "video.h264");
  std::ofstream out(path, std::ios::binary);
  if (vp8) {
    out << "DKIF";
    put_le(out, 0, 2);
    put_le(out, 32, 2);
    out << "VP80";
    put_le(out, 1280, 2);
    put_le(out, 720, 2);
    put_le(out, 30, 4);
    put_le(out, 1, 4);
    put_le(out, units.size(), 4);
    put_le(out, 0, 4);
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (vp8) {
      put_le(out, units[i].bytes.size(), 4);
      put_le(out, i, 8);
    }
    out << units[i].bytes;
  }
  return path;
}

// The first picture of the units as they came, decoded by ffmpeg: the colour
// of a pixel at its centre as three bytes of RGB, and its size as ffprobe
// gives it.
std::pair<std::string, std::string> first_picture(const std::vector<webrtc::AccessUnit>& units) {
  test::TempDir dir;
  auto video = stream_file(dir, units);
  test::make_media("-i " + test::quoted(video) +
                   " -frames:v 1 -vf crop=2:2:639:359 -f rawvideo -pix_fmt rgb24 " +
                   test::quoted(dir.path() / "pixel.rgb"));
  std::string rgb = test::read_file(dir.path() / "pixel.rgb");
  return {rgb.substr(0, 3), test::probe_values(video, "stream=width,height")};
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
std::unique_ptr<webrtc::Peer> connect_to(test::TestPeer& remote, Seen& seen,
                                         std::vector<std::string> codecs = {}) {
  auto peer = make_peer(seen, std::move(codecs));
  if (!peer) return nullptr;
  auto set = set_answer(*peer, remote.answer(make_offer(*peer)));
  EXPECT_TRUE(set.ok()) << test::error_of(set);
  EXPECT_TRUE(
      test::wait_for([&] { return seen.has_state("connected"); }, std::chrono::seconds(30)));
  return peer;
}

// The same once its first picture has arrived.
std::unique_ptr<webrtc::Peer> receiving_from(test::TestPeer& remote, Seen& seen) {
  auto peer = connect_to(remote, seen);
  EXPECT_TRUE(test::wait_for([&] { return seen.with([&] { return !seen.units.empty(); }); },
                             std::chrono::seconds(30)));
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
  for (const char* part : {"m=video", "a=recvonly", "H264/90000", "m=application",
                           "webrtc-datachannel", "a=candidate:", "127.0.0.1"})
    EXPECT_TRUE(test::contains(offer, part)) << part << " missing from\n" << offer;
  EXPECT_FALSE(test::contains(offer, "srflx")) << offer;
  EXPECT_FALSE(test::contains(offer, "relay")) << offer;

  std::string answer = remote.answer(offer);
  ASSERT_FALSE(answer.empty());
  auto set = set_answer(*peer, answer);
  ASSERT_TRUE(set.ok()) << test::error_of(set);
  ASSERT_TRUE(
      test::wait_for([&] { return seen.has_state("connected"); }, std::chrono::seconds(30)));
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

  // Closing ends the session's threads and the remote side sees its data
  // channel close; nothing is reported afterwards.
  EXPECT_FALSE(remote.ended());
  peer->close();
  EXPECT_TRUE(test::wait_for([&] { return remote.ended(); }, std::chrono::seconds(30)));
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
    if (last >= 0) {
      EXPECT_EQ(n, last + 1) << "unit " << i;
    }
    last = n;
    const auto uuid = au.find(
        std::string(reinterpret_cast<const char*>(test::kFrameUuid), sizeof test::kFrameUuid));
    EXPECT_LT(uuid, first_slice(au)) << "unit " << i << ": the number comes before the first slice";
    ASSERT_TRUE(sent.count(n)) << "frame " << n << " was not noted as sent";
    EXPECT_LE(sent[n], static_cast<std::int64_t>(units[i].arrived_us)) << "frame " << n;
    ASSERT_TRUE(paid.count(n)) << "frame " << n << " was not seen leaving the payloader";
    EXPECT_LE(paid[n], sent[n]) << "frame " << n;
  }
  ASSERT_TRUE(units.front().key);
  expect_green_720p(units);
}

// The offer's video: the codecs asked for that this platform can take
// apart, H.264 first and in the order given otherwise, each once; nothing
// usable is an error.
TEST(NativePeer, OffersTheCodecsAskedForWithH264First) {
  struct Case {
    const char* name;
    std::vector<std::string> codecs;
    std::vector<std::string> rtpmap;  // in the offer's order; empty: refused
  };
  const bool av1 = [] {
    GstElementFactory* f = gst_element_factory_find("rtpav1depay");
    if (f) gst_object_unref(f);
    return f != nullptr;
  }();
  const Case cases[] = {
      {"none asked: H.264 constrained baseline", {}, {"H264/90000"}},
      {"H.264 profiles before the others",
       {"vp8", "h264/42e01f", "vp9", "H264/640028", "h264/42E01F", "vp8"},
       {"H264/90000", "H264/90000", "VP8/90000", "VP9/90000"}},
      {"AV1 only where it can be taken apart",
       {"av1", "vp8"},
       av1 ? std::vector<std::string>{"AV1/90000", "VP8/90000"}
           : std::vector<std::string>{"VP8/90000"}},
      {"nothing usable", {"h264/zz", "h264", "theora", "vp8/1"}, {}},
  };
  for (const auto& c : cases) {
    Seen seen;
    webrtc::Options options;
    options.local_addresses = {"127.0.0.1"};
    options.codecs = c.codecs;
    auto made = webrtc::Peer::create(events_into(seen), options);
    if (c.rtpmap.empty()) {
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_TRUE(test::contains(made.error().chain(), "codecs")) << made.error().chain();
      continue;
    }
    ASSERT_TRUE(made.ok()) << c.name << ": " << test::error_of(made);
    std::string offer = make_offer(*made.value());
    std::vector<std::string> rtpmap;
    for (std::size_t at = offer.find("a=rtpmap:"); at != std::string::npos;
         at = offer.find("a=rtpmap:", at + 1)) {
      const std::size_t space = offer.find(' ', at), end = offer.find('\r', at);
      const std::string name = offer.substr(space + 1, end - space - 1);
      if (name.find("/90000") != std::string::npos) rtpmap.push_back(name);
    }
    EXPECT_EQ(rtpmap, c.rtpmap) << c.name << "\n" << offer;
    if (c.codecs.size() > 1 && c.codecs[1] == "h264/42e01f") {
      const auto first = offer.find("profile-level-id=42e01f"),
                 second = offer.find("profile-level-id=640028");
      EXPECT_LT(first, second) << offer;
      EXPECT_NE(second, std::string::npos) << offer;
      EXPECT_TRUE(test::contains(offer, "nack pli")) << offer;
    }
  }
}

// An answer that chose VP8 among the offered codecs: whole VP8 frames, the
// first a key frame, that decode to the green 1280×720 picture.
TEST(NativePeer, ReceivesVp8WhenTheAnswerChoseIt) {
  test::TestPeer::Options options;
  options.codec = "vp8";
  test::TestPeer remote(options);
  Seen seen;
  auto peer = connect_to(remote, seen, {"h264/42e01f", "h264/640028", "vp8", "vp9"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return seen.units.size() >= 15; }); },
                             std::chrono::seconds(30)));
  auto units = seen.with([&] { return seen.units; });
  ASSERT_TRUE(units.front().key);
  for (const auto& u : units) {
    EXPECT_EQ(u.codec, webrtc::Codec::vp8);
    // A VP8 frame tag: bit 0 clear on key frames, which carry the start code.
    EXPECT_EQ(u.key, (u.bytes[0] & 1) == 0);
    if (u.key) {
      EXPECT_EQ(u.bytes.substr(3, 3), std::string("\x9d\x01\x2a", 3));
    }
  }
  expect_green_720p(units);
}

// A sender that makes key frames only at its start and when asked, as
// browsers' encoders do, and whose first key frame was lost: the receiver
// asks for one by itself; later requests bring new key frames, spaced out
// however often they are made.
TEST(NativePeer, AsksForKeyFramesFromASenderThatMakesThemOnlyOnRequest) {
  test::TestPeer::Options options;
  options.key_frames_on_request = true;
  options.lose_first_key_frame = true;
  test::TestPeer remote(options);
  Seen seen;
  auto peer = connect_to(remote, seen);
  ASSERT_TRUE(peer);
  auto keys = [&] {
    return seen.with([&] {
      return std::count_if(seen.units.begin(), seen.units.end(),
                           [](const auto& u) { return u.key; });
    });
  };
  ASSERT_TRUE(test::wait_for([&] { return keys() >= 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(seen.with([&] { return seen.units.front().key; }));
  EXPECT_GE(remote.key_requests(), 1);
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return seen.units.size() >= 30; }); },
                             std::chrono::seconds(30)));
  const auto before = keys();
  const int requests = remote.key_requests();

  // A burst of requests: at most one goes out per interval.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) peer->request_key_frame();
  ASSERT_TRUE(test::wait_for([&] { return keys() > before; }, std::chrono::seconds(30)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto allowed = 2 + elapsed / webrtc::Peer::KEY_FRAME_INTERVAL;
  EXPECT_LE(remote.key_requests() - requests, allowed);
  expect_green_720p(seen.with([&] { return seen.units; }));
}

// Waits until whatever picture was on its way has arrived (no unit for a
// second) and gives the number of units then, or 0 when pictures went on.
std::size_t pictures_stopped(Seen& seen) {
  std::size_t count = 0;
  auto changed = std::chrono::steady_clock::now();
  const bool stopped = test::wait_for([&] {
    const auto n = seen.with([&] { return seen.units.size(); });
    const auto now = std::chrono::steady_clock::now();
    if (n != count) changed = now;
    count = n;
    return now - changed >= std::chrono::seconds(1);
  });
  return stopped ? count : 0;
}

// A sender that sends no picture for 30 s (a still page whose encoder has
// nothing to say) but is alive (its RTCP reports go on) is no loss: the
// connection stays up and the pictures go on when it speaks again.
TEST(NativePeer, StaysConnectedWhileTheSenderIsSilent) {
  test::TestPeer remote;
  Seen seen;
  auto peer = receiving_from(remote, seen);
  ASSERT_TRUE(peer);
  remote.set_silent(true);
  const std::size_t quiet_from = pictures_stopped(seen);
  ASSERT_GT(quiet_from, 0u);
  const auto silent_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < silent_until) {
    ASSERT_EQ(seen.with([&] { return seen.states.back(); }), "connected");
    ASSERT_EQ(seen.with([&] { return seen.units.size(); }), quiet_from)
        << "the sender was to be silent";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  remote.set_silent(false);
  ASSERT_TRUE(test::wait_for(
      [&] { return seen.with([&] { return seen.units.size() >= quiet_from + 15; }); },
      std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.states; }),
            (std::vector<std::string>{"connecting", "connected"}));
}

// Key-frame requests as the sender sees them on the wire: picture loss
// indications where the answer agreed PLI (as a browser's receiver asks,
// even where FIR was agreed too), full intra requests only where the answer
// agreed FIR and not PLI. Both kinds bring key frames.
TEST(NativePeer, AsksForKeyFramesByPliUnlessTheAnswerAgreedOnlyFir) {
  struct Case {
    const char* name;
    bool fir_only;
  };
  for (const Case c : {Case{"PLI and FIR agreed", false}, Case{"only FIR agreed", true}}) {
    test::TestPeer::Options options;
    options.key_frames_on_request = true;
    options.lose_first_key_frame = true;
    options.answer_fir_only = c.fir_only;
    test::TestPeer remote(options);
    Seen seen;
    auto peer = make_peer(seen);
    ASSERT_TRUE(peer);
    const std::string answer = remote.answer(make_offer(*peer));
    EXPECT_EQ(test::contains(answer, "nack pli"), !c.fir_only) << c.name << "\n" << answer;
    EXPECT_TRUE(test::contains(answer, "ccm fir")) << c.name << "\n" << answer;
    ASSERT_TRUE(set_answer(*peer, answer).ok()) << c.name;
    // The first key frame was lost: the receiver's own requests bring one,
    // and one asked for later brings another.
    auto keys = [&] {
      return seen.with([&] {
        return std::count_if(seen.units.begin(), seen.units.end(),
                             [](const auto& u) { return u.key; });
      });
    };
    ASSERT_TRUE(test::wait_for([&] { return keys() >= 1; }, std::chrono::seconds(30))) << c.name;
    peer->request_key_frame();
    ASSERT_TRUE(test::wait_for([&] { return keys() >= 2; }, std::chrono::seconds(30))) << c.name;
    if (c.fir_only) {
      EXPECT_GE(remote.firs(), 1) << c.name;
      EXPECT_EQ(remote.plis(), 0) << c.name;
    } else {
      EXPECT_GE(remote.plis(), 1) << c.name;
      EXPECT_EQ(remote.firs(), 0) << c.name;
    }
  }
}

// The first state after "connected" other than "connected" itself.
std::string loss_state(Seen& seen) {
  return seen.with([&] {
    auto it = std::find(seen.states.begin(), seen.states.end(), "connected");
    it = std::find_if(it, seen.states.end(), [](const auto& s) { return s != "connected"; });
    return it == seen.states.end() ? std::string() : *it;
  });
}

// A remote side that vanishes without a word: nothing comes from it any
// more, and the connection counts as lost long before ICE gives up on its
// pair (25 to 50 s after a remote side goes, reported as "failed").
TEST(NativePeer, ReportsTheLossOfARemoteSideThatVanished) {
  test::TestPeer remote;
  Seen seen;
  auto peer = connect_to(remote, seen);
  ASSERT_TRUE(peer);
  remote.drop();
  EXPECT_TRUE(test::wait_for([&] { return !loss_state(seen).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(loss_state(seen), "disconnected") << "ICE's own failure came first";
}

// Whether the session's watchdog has looked at the connection since this
// call: it judges a loss before it sends a key-frame request in its turn,
// so a request asked for now that reaches the remote side shows it has.
bool watchdog_looked(test::TestPeer& remote, webrtc::Peer& peer) {
  const int plis = remote.plis();
  peer.request_key_frame();
  return test::wait_for([&] { return remote.plis() > plis; }, std::chrono::seconds(30));
}

// A remote side that sends no picture and whose RTCP reports are all lost on
// the way, but that answers the connectivity checks, is alive: it stays
// connected well past the time after which a silent one counts as lost.
TEST(NativePeer, StaysConnectedWithAQuietSenderWhoseReportsAreLostWhileItAnswersChecks) {
  test::TestPeer::Options options;
  options.drop_rtcp = true;
  test::TestPeer remote(options);
  Seen seen;
  auto peer = receiving_from(remote, seen);
  ASSERT_TRUE(peer);
  remote.set_silent(true);
  ASSERT_GT(pictures_stopped(seen), 0u);
  // Nothing but check answers comes for longer than the 8 s after which a
  // remote side that sends nothing is lost.
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < quiet_until) {
    ASSERT_EQ(seen.with([&] { return seen.states.back(); }), "connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(watchdog_looked(remote, *peer));
  EXPECT_EQ(seen.with([&] { return seen.states; }),
            (std::vector<std::string>{"connecting", "connected"}));
}

// A remote side that freezes (sends nothing and answers no connectivity
// check) counts as lost, and as connected again once it thaws: the pictures
// go on in the same session.
TEST(NativePeer, AFrozenRemoteSideIsALossUntilItAnswersAgain) {
  test::TestPeer remote;
  Seen seen;
  auto peer = receiving_from(remote, seen);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return !seen.channel.empty(); }); },
                             std::chrono::seconds(30)));
  remote.set_frozen(true);
  // A message makes the frozen side stop reading at once.
  EXPECT_TRUE(peer->send("{}").ok());
  ASSERT_TRUE(
      test::wait_for([&] { return seen.has_state("disconnected"); }, std::chrono::seconds(60)));
  const auto units = seen.with([&] { return seen.units.size(); });
  remote.set_frozen(false);
  ASSERT_TRUE(
      test::wait_for([&] { return seen.with([&] { return seen.states.back() == "connected"; }); },
                     std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.states; }),
            (std::vector<std::string>{"connecting", "connected", "disconnected", "connected"}));
  EXPECT_TRUE(
      test::wait_for([&] { return seen.with([&] { return seen.units.size() >= units + 15; }); },
                     std::chrono::seconds(30)));
}

// webrtcbin gains an element while the session walks its elements to find
// its ICE transports once connected (as it can around "connected"): the
// walk starts again and the transport is still watched, so the pictures
// that keep coming keep the session connected past the time after which a
// session that hears nothing is lost.
TEST(NativePeer, StaysConnectedWhenWebrtcbinGainsAnElementWhileItsTransportsAreLookedFor) {
  static std::atomic<bool> added{false};
  added = false;
  webrtc::walk_visit_hook = [](GstElement* bin, GstElement*) {
    if (!added.exchange(true))
      gst_bin_add(GST_BIN(bin), gst_element_factory_make("identity", nullptr));
  };
  struct Unhook {
    ~Unhook() { webrtc::walk_visit_hook = nullptr; }
  } unhook;
  test::TestPeer remote;
  Seen seen;
  auto peer = receiving_from(remote, seen);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(test::wait_for([&] { return added.load(); }));
  // Pictures spanning 12 s of the sender's time arrive.
  const auto first = seen.with([&] { return seen.units.back().timestamp_us; });
  ASSERT_TRUE(test::wait_for(
      [&] {
        return seen.with([&] { return seen.units.back().timestamp_us >= first + 12'000'000; });
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(watchdog_looked(remote, *peer));
  EXPECT_EQ(seen.with([&] { return seen.states; }),
            (std::vector<std::string>{"connecting", "connected"}));
}

// A remote side that hangs up (closes its data channel, its pictures still
// coming) is a loss at once: input could no longer reach it.
TEST(NativePeer, ReportsARemoteSideThatHungUpAtOnce) {
  test::TestPeer remote;
  Seen seen;
  auto peer = connect_to(remote, seen);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(test::wait_for([&] { return seen.with([&] { return !seen.channel.empty(); }); },
                             std::chrono::seconds(30)));
  ASSERT_TRUE(remote.hang_up());
  ASSERT_TRUE(
      test::wait_for([&] { return seen.has_state("disconnected"); }, std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.channel; }), (std::vector<std::string>{"open", "closed"}));
  EXPECT_FALSE(peer->send("{}").ok());
  // The pictures that still come do not make it connected again.
  const auto units = seen.with([&] { return seen.units.size(); });
  ASSERT_TRUE(
      test::wait_for([&] { return seen.with([&] { return seen.units.size() >= units + 15; }); },
                     std::chrono::seconds(30)));
  EXPECT_EQ(seen.with([&] { return seen.states.back(); }), "disconnected");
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
    EXPECT_TRUE(test::contains(set.error().chain(), "answer"))
        << c.name << ": " << set.error().chain();
  }
  peer->close();
  // After closing, every call fails at once and nothing waits.
  EXPECT_FALSE(set_answer(*peer, "v=0").ok());
  std::promise<bool> offered;
  peer->offer(std::chrono::milliseconds(10), [&](auto sdp) { offered.set_value(sdp.ok()); });
  EXPECT_FALSE(offered.get_future().get());
}

// Holds up webrtcbin's own thread, where it makes and sets descriptions and
// replies to their promises, from construction until `release`: the reply
// to an offer asked of it waits there.
class HeldThread {
 public:
  explicit HeldThread(GstElement* webrtc) {
    // webrtcbin's thread gets a reference of its own to what the two sides
    // share, dropped when the promise is freed: this object may be gone
    // while that thread is still returning through the wait.
    auto* theirs = new std::shared_ptr<Shared>(shared_);
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(data);
          shared->held.set_value();
          shared->released.wait();
          gst_promise_unref(p);
        },
        theirs, [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    held_ = shared_->held_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  ~HeldThread() { release(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  // Whether webrtcbin's thread reached the hold (within half a minute).
  bool held() const { return held_; }

  void release() {
    if (!released_by_us_.exchange(true)) shared_->release.set_value();
  }

 private:
  struct Shared {
    std::promise<void> held;
    std::future<void> held_seen = held.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool held_ = false;
  std::atomic<bool> released_by_us_{false};
};

TEST(NativePeer, AnOfferOrAnswerThatWebrtcbinNeverRepliesToFailsInTime) {
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  constexpr auto kWait = std::chrono::milliseconds(200);
  static GstElement* made = nullptr;
  webrtc::made_hook = [](GstElement* webrtc) { made = GST_ELEMENT(gst_object_ref(webrtc)); };
  struct Unhook {
    ~Unhook() {
      webrtc::made_hook = nullptr;
      if (made) gst_object_unref(made);
      made = nullptr;
    }
  } unhook;
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answer" : "offer");
    std::promise<std::string> failed;
    Seen seen;
    webrtc::Options options;
    options.local_addresses = {"127.0.0.1"};
    options.describe_limit = kLimit;
    auto created = webrtc::Peer::create(events_into(seen), options);
    ASSERT_TRUE(created.ok()) << test::error_of(created);
    auto peer = std::move(created).value();
    ASSERT_TRUE(made);
    auto note = [&](const auto& result) {
      failed.set_value(result.ok() ? std::string() : result.error().chain());
    };
    if (answer) {
      ASSERT_FALSE(make_offer(*peer).empty());
    }
    HeldThread held(made);
    ASSERT_TRUE(held.held()) << "webrtcbin's thread never ran the held reply";
    const auto asked = std::chrono::steady_clock::now();
    if (answer) {
      peer->answer(
          "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
          note);
    } else {
      peer->offer(kWait, note);
    }
    auto result = failed.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "no answer while webrtcbin's thread is held";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(result.get(),
              answer ? "the answer was not taken in time" : "the offer was not made in time");
    EXPECT_GE(took, answer ? kLimit : kLimit + kWait);
    held.release();
    peer->close();
    gst_object_unref(made);
    made = nullptr;
  }
}

}  // namespace
}  // namespace kavro_desktop
