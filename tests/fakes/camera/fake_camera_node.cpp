/*
 * Publishes a PipeWire video source node that paces itself. start() initialises PipeWire once and
 * creates a thread loop, context, core connection, timer and output stream. It offers one
 * EnumFormat per size and format pair, then waits under the loop lock until the stream is paused
 * or streaming. When a consumer picks a format, onParamChanged records it, sizes the BGRA scratch
 * picture and answers with buffer and header-meta params. While streaming, the timer triggers
 * process, and onProcess draws into scratch, converts into the dequeued buffer and stamps its
 * header. Width, height and format are written on the loop thread, so other threads read them
 * under the loop lock; the frame counter alone is atomic.
 */
#include "tests/fakes/camera/fake_camera_node.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vorlane::testing {

namespace {

// Reads CLOCK_MONOTONIC as a single nanosecond count, used as the buffer timestamp.
uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// Maps the public format to its SPA video format; the trailing return covers values outside the
// enum.
uint32_t spaFormat(FakeCameraNode::Format format) {
  switch (format) {
    case FakeCameraNode::Format::bgrx:
      return SPA_VIDEO_FORMAT_BGRx;
    case FakeCameraNode::Format::yuy2:
      return SPA_VIDEO_FORMAT_YUY2;
    case FakeCameraNode::Format::i420:
      return SPA_VIDEO_FORMAT_I420;
  }
  return SPA_VIDEO_FORMAT_BGRx;
}

}  // namespace

struct FakeCameraNode::Impl {
  Options options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  // Registration of the stream events; it is removed before the stream is destroyed.
  spa_hook listener{};
  spa_source* timer = nullptr;
  // Last state reported on the loop thread; start() polls it under the loop lock while waiting.
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  // Negotiated format and size stay unknown and 0 × 0 until a Format param arrives.
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  int width = 0;
  int height = 0;
  // Counts finished frames and doubles as the index of the next one; atomic so framesProduced
  // needs no lock.
  std::atomic<uint64_t> frames{0};
  std::shared_ptr<PixelBuffer> scratch;  // the frame in BGRA before conversion

  // Tears down in reverse order: stream, timer and core go under the loop lock while the loop
  // still runs, then the loop is stopped before its context is destroyed, and the loop goes last.
  // Each pointer is checked because start() can give up after any step.
  ~Impl() {
    if (loop != nullptr) {
      pw_thread_loop_lock(loop);
      if (stream != nullptr) {
        spa_hook_remove(&listener);
        pw_stream_destroy(stream);
      }
      if (timer != nullptr) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
      }
      if (core != nullptr) {
        pw_core_disconnect(core);
      }
      pw_thread_loop_unlock(loop);
      pw_thread_loop_stop(loop);
      if (context != nullptr) {
        pw_context_destroy(context);
      }
      pw_thread_loop_destroy(loop);
    }
  }

  // The first expiry comes after 1 ns, then one comes every second divided by framesPerSecond:
  // 33,333,333 ns at 30 fps. With on false both values stay zero, which disarms the timer. start()
  // rejects a framesPerSecond below 1, so the division is defined.
  void armTimer(bool on) {
    timespec value{};
    timespec interval{};
    if (on) {
      value.tv_nsec = 1;
      interval.tv_nsec = 1'000'000'000L / options.framesPerSecond;
    }
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
  }

  // Runs on the loop thread, so frames flow only while streaming; the signal wakes start() in its
  // timed wait.
  void onStateChanged(pw_stream_state newState) {
    state = newState;
    armTimer(newState == PW_STREAM_STATE_STREAMING);
    pw_thread_loop_signal(loop, false);
  }

  // Bytes per row of the first plane: 2 per pixel for YUY2, 1 for the I420 luma plane and 4 for
  // BGRx, so 1280, 640 and 2560 at width 640.
  int stride() const {
    switch (format) {
      case SPA_VIDEO_FORMAT_YUY2:
        return width * 2;
      case SPA_VIDEO_FORMAT_I420:
        return width;
      default:
        return width * 4;
    }
  }

  // I420 adds two chroma planes at half width and half height, rounded up: 641 × 481 gives 308,321
  // luma bytes plus 2 × 321 × 241 = 154,722. Other formats use stride times height.
  size_t frameSize() const {
    if (format == SPA_VIDEO_FORMAT_I420) {
      return static_cast<size_t>(width) * height +
             2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
    }
    return static_cast<size_t>(stride()) * height;
  }

  // Ignores all but a parseable Format param. It records the format and size, reallocates scratch
  // at that size, and answers with two params. One asks for 2 to 8 buffers (4 preferred) of one
  // block each, sized and strided for the format, in plain or fd memory; the other asks for a
  // spa_meta_header per buffer.
  void onParamChanged(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    format = info.format;
    width = static_cast<int>(info.size.width);
    height = static_cast<int>(info.size.height);
    scratch = PixelBuffer::create(width, height);

    // 512 stack bytes hold both params; they are handed to pw_stream_update_params before this
    // frame returns.
    uint8_t buffer[512];
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer, sizeof(buffer));
    const spa_pod* params[2];
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    {
      spa_pod_frame choice;
      // A range choice lists the default, minimum and maximum in that order: 4, 2, 8.
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
      spa_pod_builder_int(&b, 4);
      spa_pod_builder_int(&b, 2);
      spa_pod_builder_int(&b, 8);
      spa_pod_builder_pop(&b, &choice);
    }
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(&b, 1);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(&b, static_cast<int32_t>(frameSize()));
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(&b, stride());
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    {
      spa_pod_frame choice;
      spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
      spa_pod_builder_int(&b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
      spa_pod_builder_pop(&b, &choice);
    }
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_Header);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, sizeof(spa_meta_header));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    pw_stream_update_params(stream, params, 2);
  }

  // Fills scratch at the negotiated size. With a still, it bilinearly scales the picture each
  // frame; otherwise it writes patternPixel for every pixel, so index sets the bar position.
  void drawFrame(uint64_t index) {
    PixelBuffer& picture = *scratch;
    if (options.still) {
      libyuv::ARGBScale(options.still->data(), static_cast<int>(options.still->stride()),
                        options.still->width(), options.still->height(), picture.data(),
                        static_cast<int>(picture.stride()), width, height, libyuv::kFilterBilinear);
      return;
    }
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(picture.row(y));
      for (int x = 0; x < width; ++x) {
        row[x] = patternPixel(index, x, y, width, height);
      }
    }
  }

  // Reached through the timer's pw_stream_trigger_process. Without a free buffer it returns. A
  // buffer that is unmapped, too small for the frame, or that arrives before any format exists
  // goes back unfilled, and the counter does not move.
  void onProcess() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (b == nullptr) {
      return;
    }
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    if (d.data == nullptr || d.maxsize < frameSize() || !scratch) {
      pw_stream_queue_buffer(stream, b);
      return;
    }
    // The index is read before drawing and bumped only after filling, so the drawn pattern and seq
    // agree.
    const uint64_t index = frames.load();
    drawFrame(index);
    auto* out = static_cast<uint8_t*>(d.data);
    const PixelBuffer& picture = *scratch;
    const int src = static_cast<int>(picture.stride());
    switch (format) {
      case SPA_VIDEO_FORMAT_YUY2:
        libyuv::ARGBToYUY2(picture.data(), src, out, stride(), width, height);
        break;
      case SPA_VIDEO_FORMAT_I420: {
        // The I420 planes sit back to back: Y is width × height, then U and V are ceil(w/2) ×
        // ceil(h/2) each, matching frameSize.
        uint8_t* u = out + static_cast<size_t>(width) * height;
        uint8_t* v = u + static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
        libyuv::ARGBToI420(picture.data(), src, out, width, u, (width + 1) / 2, v, (width + 1) / 2,
                           width, height);
        break;
      }
      // BGRx copies rows one at a time, honouring the scratch stride and the output stride
      // separately.
      default:
        for (int y = 0; y < height; ++y) {
          std::memcpy(out + static_cast<size_t>(y) * stride(), picture.row(y),
                      static_cast<size_t>(width) * 4);
        }
        break;
    }
    // The chunk tells the consumer which bytes of the buffer hold the frame.
    d.chunk->offset = 0;
    d.chunk->size = static_cast<uint32_t>(frameSize());
    d.chunk->stride = stride();
    d.chunk->flags = 0;
    // The header is present only if the consumer accepted the Meta param; pts is the monotonic
    // time at queueing and seq the frame index.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->pts = static_cast<int64_t>(monotonicNanos());
      header->flags = 0;
      header->seq = index;
      header->dts_offset = 0;
    }
    frames.fetch_add(1);
    pw_stream_queue_buffer(stream, b);
  }
};

// At width 640 the bar is 80 wide and moves 8 pixels per frame, wrapping: in frame 85, barX is 680
// mod 640 = 40, covering x 40 to 119. The bar itself does not wrap, so near the right edge it is
// cut short. Blue and green run from 0 at the first column or row to 255 at the last.
uint32_t FakeCameraNode::patternPixel(uint64_t frame, int x, int y, int width, int height) {
  // A white bar moving across a background whose blue and green follow the position, so that a
  // consumer can check both motion and geometry.
  const int barWidth = std::max(width / 8, 1);
  const int barX = static_cast<int>((frame * 8) % static_cast<uint64_t>(width));
  if (x >= barX && x < barX + barWidth) {
    return 0xFFFFFFFFu;
  }
  const uint32_t blue = static_cast<uint32_t>(x * 255 / std::max(width - 1, 1));
  const uint32_t green = static_cast<uint32_t>(y * 255 / std::max(height - 1, 1));
  const uint32_t red = 0x40;
  return blue | (green << 8) | (red << 16) | 0xFF000000u;
}

// Returns null on invalid options or any failed step; the Impl is then destroyed, undoing whatever
// was built. pw_init runs once per process.
std::unique_ptr<FakeCameraNode> FakeCameraNode::start(Options options) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.framesPerSecond <= 0 || impl->options.sizes.empty() ||
      impl->options.formats.empty()) {
    return nullptr;
  }
  impl->loop = pw_thread_loop_new("fake-camera", nullptr);
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (impl->context == nullptr || pw_thread_loop_start(impl->loop) != 0) {
    return nullptr;
  }
  // The loop thread already runs, so from here on every PipeWire call is made under the loop lock.
  pw_thread_loop_lock(impl->loop);
  impl->core = pw_context_connect(impl->context, nullptr, 0);
  if (impl->core == nullptr) {
    pw_thread_loop_unlock(impl->loop);
    return nullptr;
  }
  // Callbacks get the raw Impl pointer, which stays valid after impl moves into the node, because
  // teardown removes the listener and timer first.
  Impl* raw = impl.get();
  // Each expiry asks the stream to run process; onStateChanged arms the timer only while
  // streaming.
  impl->timer = pw_loop_add_timer(
      pw_thread_loop_get_loop(impl->loop),
      [](void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        pw_stream_trigger_process(self->stream);
      },
      raw);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
      "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, impl->options.nodeName.c_str(),
      PW_KEY_NODE_DESCRIPTION, impl->options.description.c_str(), nullptr);
  impl->stream = pw_stream_new(impl->core, impl->options.nodeName.c_str(), props);
  // Static, so one event table serves every node; each node's state arrives through the data
  // pointer.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
      static_cast<Impl*>(data)->onStateChanged(state);
    };
    e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      static_cast<Impl*>(data)->onParamChanged(id, param);
    };
    e.process = [](void* data) { static_cast<Impl*>(data)->onProcess(); };
    return e;
  }();
  pw_stream_add_listener(impl->stream, &impl->listener, &events, raw);

  // 4096 bytes must hold one EnumFormat per size and format pair, listed size by size with every
  // format. params points into this buffer, which outlives pw_stream_connect.
  uint8_t buffer[4096];
  spa_pod_builder b;
  spa_pod_builder_init(&b, buffer, sizeof(buffer));
  std::vector<const spa_pod*> params;
  for (const auto& [width, height] : impl->options.sizes) {
    for (Format format : impl->options.formats) {
      spa_pod_frame frame;
      spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
      spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
      spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
      spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
      spa_pod_builder_id(&b, spaFormat(format));
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
      spa_pod_builder_rectangle(&b, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
      spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
      spa_pod_builder_fraction(&b, static_cast<uint32_t>(impl->options.framesPerSecond), 1);
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame)));
    }
  }
  // DRIVER makes this node pace the graph through its own timer; MAP_BUFFERS maps buffer memory so
  // d.data is usable in onProcess.
  const int result = pw_stream_connect(
      impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
      params.data(), static_cast<uint32_t>(params.size()));
  bool ready = result >= 0;
  if (ready) {
    timespec deadline{};
    // The deadline is 5 s ahead on the loop's clock. Each wake rechecks the state, because a
    // signal comes with every state change.
    pw_thread_loop_get_time(impl->loop, &deadline, 5'000'000'000LL);
    while (impl->state != PW_STREAM_STATE_PAUSED && impl->state != PW_STREAM_STATE_STREAMING) {
      if (impl->state == PW_STREAM_STATE_ERROR ||
          pw_thread_loop_timed_wait_full(impl->loop, &deadline) != 0) {
        ready = false;
        break;
      }
    }
  }
  pw_thread_loop_unlock(impl->loop);
  if (!ready) {
    return nullptr;
  }
  return std::unique_ptr<FakeCameraNode>(new FakeCameraNode(std::move(impl)));
}

FakeCameraNode::FakeCameraNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeCameraNode::~FakeCameraNode() = default;

// Atomic read, taken without the loop lock.
uint64_t FakeCameraNode::framesProduced() const {
  return impl_->frames.load();
}

// Locked because onParamChanged writes width and height on the loop thread.
std::pair<int, int> FakeCameraNode::negotiatedSize() const {
  pw_thread_loop_lock(impl_->loop);
  auto size = std::make_pair(impl_->width, impl_->height);
  pw_thread_loop_unlock(impl_->loop);
  return size;
}

}  // namespace vorlane::testing
