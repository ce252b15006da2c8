/*
 * Packs RGBA pictures into a Matroska stream of uncompressed YUV pictures with alpha. header comes
 * once at the start, then append_frame adds each picture as a cluster of its own. An element's
 * size stands before its content, so nested parts are built in separate buffers from the inside
 * out and then copied into their parent. picture_bytes and rgba_to_yuva420p must agree on the
 * plane layout, as append_frame reserves space by the first and fills it by the second.
 */
#include "kavro_render/caption/stream.h"

#include <algorithm>
#include <string_view>

namespace kavro_render::caption::stream {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Element ids (written with their marker bits, as they appear in a file).
constexpr std::uint32_t EBML = 0x1A45DFA3, EBML_VERSION = 0x4286, EBML_READ_VERSION = 0x42F7,
                        MAX_ID_LENGTH = 0x42F2, MAX_SIZE_LENGTH = 0x42F3, DOC_TYPE = 0x4282,
                        DOC_TYPE_VERSION = 0x4287, DOC_TYPE_READ_VERSION = 0x4285,
                        SEGMENT = 0x18538067, INFO = 0x1549A966, TIMESTAMP_SCALE = 0x2AD7B1,
                        TRACKS = 0x1654AE6B, TRACK_ENTRY = 0xAE, TRACK_NUMBER = 0xD7,
                        TRACK_UID = 0x73C5, TRACK_TYPE = 0x83, FLAG_LACING = 0x9C, CODEC_ID = 0x86,
                        VIDEO = 0xE0, PIXEL_WIDTH = 0xB0, PIXEL_HEIGHT = 0xBA,
                        COLOUR_SPACE = 0x2EB524, CLUSTER = 0x1F43B675, TIMESTAMP = 0xE7,
                        SIMPLE_BLOCK = 0xA3;

// The id's magnitude gives its length, since the marker bits are already in it: 0x4286 goes out as
// the two bytes 42 86.
void put_id(Bytes& out, std::uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

// A size as a variable-length integer of 8 bytes: any size fits.
void put_size(Bytes& out, std::uint64_t size) {
  // The leading 0x01 announces eight bytes and leaves 56 bits for the value: 300 ends in the bytes
  // 01 2C after five zeros.
  out.push_back(0x01);
  for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
}

void put_bytes(Bytes& out, std::uint32_t id, std::string_view data) {
  put_id(out, id);
  put_size(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void put_uint(Bytes& out, std::uint32_t id, std::uint64_t v) {
  put_id(out, id);
  put_size(out, 8);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_master(Bytes& out, std::uint32_t id, const Bytes& body) {
  put_id(out, id);
  put_size(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// BT.601 limited range in 16-bit fixed point, rounded.
std::uint8_t luma(int r, int g, int b) {
  // Black gives 16. White gives 16 plus 56284 * 255 / 65536, about 219, so 235; the result cannot
  // leave the byte's range.
  return static_cast<std::uint8_t>(((16 << 16) + 16829 * r + 33039 * g + 6416 * b + (1 << 15)) >>
                                   16);
}
// The three weights cancel out, so any grey gives 128; full blue gives 240. cr is built the same
// way for red.
std::uint8_t cb(int r, int g, int b) {
  return static_cast<std::uint8_t>(((128 << 16) - 9714 * r - 19070 * g + 28784 * b + (1 << 15)) >>
                                   16);
}
std::uint8_t cr(int r, int g, int b) {
  return static_cast<std::uint8_t>(((128 << 16) + 28784 * r - 24103 * g - 4681 * b + (1 << 15)) >>
                                   16);
}

}  // namespace

// Two full-size planes (Y and alpha) and two chroma planes whose sides are halved, rounding up: 5
// by 3 needs 2 * 15 + 2 * 3 * 2 = 42 bytes.
std::size_t picture_bytes(std::uint32_t w, std::uint32_t h) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  return 2 * std::size_t{w} * h + 2 * cw * ch;
}

// Writes the planes in the order Y, U, V, A. out must have room for picture_bytes(w, h), and rgba
// must hold w * h * 4 bytes. Colours are converted as given, without regard to alpha.
void rgba_to_yuva420p(std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h,
                      std::uint8_t* out) {
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = y_plane + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + cw * ch;
  std::uint8_t* a_plane = v_plane + cw * ch;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = rgba.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = row + x * 4;
      y_plane[y * w + x] = luma(p[0], p[1], p[2]);
      a_plane[y * w + x] = p[3];
    }
  }
  for (std::size_t cy = 0; cy < ch; ++cy) {
    // With an odd height the last row stands in for the missing one: for h 3 and cy 1, both y0 and
    // y1 are 2. Each block thus still sums four samples, as the division by 4 expects.
    const std::size_t y0 = 2 * cy, y1 = std::min<std::size_t>(y0 + 1, h - 1);
    for (std::size_t cx = 0; cx < cw; ++cx) {
      const std::size_t x0 = 2 * cx, x1 = std::min<std::size_t>(x0 + 1, w - 1);
      int sum[3] = {0, 0, 0};
      for (std::size_t yy : {y0, y1})
        for (std::size_t xx : {x0, x1})
          for (int c = 0; c < 3; ++c) sum[c] += rgba[(yy * w + xx) * 4 + c];
      // The mean of the block, rounded: the colour conversion is linear.
      const int r = (sum[0] + 2) / 4, g = (sum[1] + 2) / 4, b = (sum[2] + 2) / 4;
      u_plane[cy * cw + cx] = cb(r, g, b);
      v_plane[cy * cw + cx] = cr(r, g, b);
    }
  }
}

std::vector<std::uint8_t> header(std::uint32_t w, std::uint32_t h) {
  Bytes out, body;
  put_uint(body, EBML_VERSION, 1);
  put_uint(body, EBML_READ_VERSION, 1);
  put_uint(body, MAX_ID_LENGTH, 4);
  put_uint(body, MAX_SIZE_LENGTH, 8);
  put_bytes(body, DOC_TYPE, "matroska");
  put_uint(body, DOC_TYPE_VERSION, 4);
  put_uint(body, DOC_TYPE_READ_VERSION, 2);
  put_master(out, EBML, body);
  // The segment runs to the end of the stream: its size is "unknown".
  put_id(out, SEGMENT);
  out.push_back(0x01);
  out.insert(out.end(), 7, 0xFF);
  Bytes info;
  // One tick is 1000 nanoseconds, which makes the micros of append_frame valid cluster times as
  // they are.
  put_uint(info, TIMESTAMP_SCALE, 1000);
  put_master(out, INFO, info);
  Bytes video, entry, tracks;
  put_uint(video, PIXEL_WIDTH, w);
  put_uint(video, PIXEL_HEIGHT, h);
  // The raw picture's layout by its four-character code: yuva420p.
  put_bytes(video, COLOUR_SPACE, std::string_view("Y4\x0b\x08", 4));
  put_uint(entry, TRACK_NUMBER, 1);
  put_uint(entry, TRACK_UID, 1);
  put_uint(entry, TRACK_TYPE, 1);
  put_uint(entry, FLAG_LACING, 0);
  put_bytes(entry, CODEC_ID, "V_UNCOMPRESSED");
  put_master(entry, VIDEO, video);
  put_master(tracks, TRACK_ENTRY, entry);
  put_master(out, TRACKS, tracks);
  return out;
}

void append_frame(std::vector<std::uint8_t>& out, std::uint64_t micros,
                  std::span<const std::uint8_t> rgba, std::uint32_t w, std::uint32_t h) {
  // One cluster per frame: its time is the frame's, the block's offset 0.
  const std::size_t picture = picture_bytes(w, h);
  Bytes head;
  put_uint(head, TIMESTAMP, micros);
  put_id(head, SIMPLE_BLOCK);
  // The 4 counts the block's own leading bytes, pushed just below.
  put_size(head, 4 + picture);
  // Track 1, offset 0, a key frame.
  head.insert(head.end(), {0x81, 0x00, 0x00, 0x80});
  put_id(out, CLUSTER);
  // The size must include the picture, which is not written yet; it is converted straight into out
  // afterwards, saving a copy.
  put_size(out, head.size() + picture);
  out.insert(out.end(), head.begin(), head.end());
  // Kept as an index because resize may move the buffer. For the same reason rgba must not point
  // into out.
  const std::size_t at = out.size();
  out.resize(at + picture);
  rgba_to_yuva420p(rgba, w, h, out.data() + at);
}

}  // namespace kavro_render::caption::stream
