// A stream over bytes in memory for scheme answers. WebKit reads an answer
// 8 KiB at a time and sends each read to the web process as one message;
// a message of more than 4 KiB travels in a shared memory segment of its
// own, mapped and unmapped for each message, which is what a large answer
// then spends most of its time on. Reads here give at most a little under
// 4 KiB, so that every message travels inline. They also complete inside
// the call for a run of reads (bounded, so the chain of callbacks stays
// shallow), instead of waiting one turn of the main loop each.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace kavro_desktop::platform::detail {
namespace {

// Bytes per read: a message's data and its header within 4 KiB.
constexpr gsize kReadSize = 4096 - 256;
// Reads completed at once before one waits for the loop (about 1 MiB).
constexpr unsigned kReadsPerTurn = 256;

struct ByteStream {
  GInputStream parent;
  GBytes* bytes;  // owned ref
  gsize offset;
  unsigned reads_this_turn;
};

struct ByteStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(ByteStream, byte_stream, G_TYPE_INPUT_STREAM)

ByteStream* as_byte_stream(gpointer p) { return reinterpret_cast<ByteStream*>(p); }

gssize take(ByteStream* self, void* buffer, gsize count) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
  gsize n = std::min({count, kReadSize, size - self->offset});
  if (n > 0) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

gssize byte_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                        GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  return take(as_byte_stream(stream), buffer, count);
}

void byte_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                            GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* self = as_byte_stream(stream);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // A GTask always completes on a later turn of the loop; this result type
  // can complete now.
  GSimpleAsyncResult* result = g_simple_async_result_new(
      G_OBJECT(stream), callback, data, reinterpret_cast<gpointer>(byte_stream_read_async));
  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(cancellable, &error))
    g_simple_async_result_take_error(result, error);
  else
    g_simple_async_result_set_op_res_gssize(result, take(self, buffer, count));
  if (self->reads_this_turn < kReadsPerTurn) {
    ++self->reads_this_turn;
    g_simple_async_result_complete(result);
  } else {
    self->reads_this_turn = 0;
    g_simple_async_result_complete_in_idle(result);
  }
  g_object_unref(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

gssize byte_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* simple = G_SIMPLE_ASYNC_RESULT(result);
  if (g_simple_async_result_propagate_error(simple, error)) return -1;
  return g_simple_async_result_get_op_res_gssize(simple);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void byte_stream_finalize(GObject* object) {
  g_bytes_unref(as_byte_stream(object)->bytes);
  G_OBJECT_CLASS(byte_stream_parent_class)->finalize(object);
}

void byte_stream_class_init(ByteStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = byte_stream_finalize;
  auto* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = byte_stream_read;
  stream->read_async = byte_stream_read_async;
  stream->read_finish = byte_stream_read_finish;
}

void byte_stream_init(ByteStream* self) {
  self->bytes = nullptr;
  self->offset = 0;
  // The first read waits for the loop: an answer never completes inside
  // the call that hands it over.
  self->reads_this_turn = kReadsPerTurn;
}

}  // namespace

GInputStream* byte_stream_new(GBytes* bytes) {
  auto* self = as_byte_stream(g_object_new(byte_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(self);
}

}  // namespace kavro_desktop::platform::detail
