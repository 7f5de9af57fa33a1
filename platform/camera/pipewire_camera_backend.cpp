/*
 * Lists cameras over PipeWire, reports them coming and going, reads the formats they offer and
 * streams their frames as BGRA pictures. PipeWireCameraBackend::Impl owns one thread loop, context
 * and core connection; registry callbacks fill a map of video-source nodes, whose info events
 * announce devices to observers, and a map from output ports to nodes that enumerateModes uses to
 * ask a port for its formats. The public calls take the loop lock, and most first call
 * ensureConnected, which connects lazily and reconnects after the server went away.
 * PipeWireCameraStream offers the chosen mode, reacts to the negotiated format, and on each
 * process event converts the newest buffer through a FrameConverter into a pooled picture.
 */
#include "platform/camera/pipewire_camera_backend.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/fatal.h"
#include "platform/base/numbers.h"
#include "platform/camera/frame_converter.h"

namespace vorlane {

namespace {

// Two seconds, passed to pw_thread_loop_get_time as a relative timeout, so a roundtrip that gets
// no done event gives up after that long.
constexpr int kRoundtripTimeoutNanos = 2'000'000'000;
// A presentation time further in the past than this is not on our clock; the arrival time is
// used instead.
constexpr uint64_t kMaxPresentationAgeNanos = 1'000'000'000;

// pw_init runs once per process, however many backends create() makes.
void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

uint64_t monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds scaled to nanoseconds plus the nanosecond part, e.g. 3 s and 250 ns give
  // 3,000,000,250.
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// The camera's time stamp when it is plausibly CLOCK_MONOTONIC (V4L2 cameras stamp frames so),
// else the arrival time.
uint64_t presentationTime(std::optional<int64_t> pts) {
  // Example with now at 5,000,000,000: a pts of 4,600,000,000 is 0.4 s old and is kept;
  // 3,500,000,000 is 1.5 s old and now is returned; a pts above now, zero, negative or missing
  // also yields now.
  const uint64_t now = monotonicNanos();
  if (pts && *pts > 0 && static_cast<uint64_t>(*pts) <= now &&
      now - static_cast<uint64_t>(*pts) < kMaxPresentationAgeNanos) {
    return static_cast<uint64_t>(*pts);
  }
  return now;
}

// A null dictionary and a missing key both give an empty string, so callers cannot tell an absent
// property from an empty one.
std::string dictValue(const spa_dict* dict, const char* key) {
  if (dict == nullptr) {
    return {};
  }
  const char* value = spa_dict_lookup(dict, key);
  return value != nullptr ? std::string(value) : std::string();
}

// Holds the thread loop's lock for its scope; the Impl members and the stream's state are only
// touched under it, apart from running_.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// Only the raw formats the converter handles map to a pixel format; MJPEG is a media subtype, not
// a raw video format, so it is never produced here.
std::optional<CameraPixelFormat> fromSpaVideoFormat(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return CameraPixelFormat::bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return CameraPixelFormat::bgra;
    case SPA_VIDEO_FORMAT_I420:
      return CameraPixelFormat::i420;
    case SPA_VIDEO_FORMAT_NV12:
      return CameraPixelFormat::nv12;
    case SPA_VIDEO_FORMAT_YUY2:
      return CameraPixelFormat::yuy2;
    default:
      return std::nullopt;
  }
}

// MJPEG has no raw video format and falls through to UNKNOWN; callers only use this for non-MJPEG
// formats.
uint32_t toSpaVideoFormat(CameraPixelFormat format) {
  switch (format) {
    case CameraPixelFormat::bgrx:
      return SPA_VIDEO_FORMAT_BGRx;
    case CameraPixelFormat::bgra:
      return SPA_VIDEO_FORMAT_BGRA;
    case CameraPixelFormat::i420:
      return SPA_VIDEO_FORMAT_I420;
    case CameraPixelFormat::nv12:
      return SPA_VIDEO_FORMAT_NV12;
    case CameraPixelFormat::yuy2:
      return SPA_VIDEO_FORMAT_YUY2;
    case CameraPixelFormat::mjpeg:
      break;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

// The values of a property that may be a choice: the values a camera offers (an enumeration
// without its default, or the single value), or for ranges min and max.
template <class T>
struct PodValues {
  // Left at None with no values when the pod is unreadable, of another type or empty.
  uint32_t choice = SPA_CHOICE_None;
  std::vector<T> values;
};

// Copies each element out of the pod body, where elements sit child->size bytes apart, then keeps
// the values by choice kind. Example: an Enum of ids [BGRx (default), BGRx, I420] gives [BGRx,
// I420]; a Range of rectangles [640×480 (default), 1×1, 8192×8192] gives [1×1, 8192×8192]; an Enum
// holding only its default keeps that one value. A Range or Step with fewer than three elements
// gives no values.
template <class T>
PodValues<T> podValues(const spa_pod* pod, uint32_t spaType) {
  PodValues<T> result;
  uint32_t count = 0;
  uint32_t choice = SPA_CHOICE_None;
  const spa_pod* child = spa_pod_get_values(pod, &count, &choice);
  // The size check keeps the memcpy below from reading past an element smaller than T.
  if (child == nullptr || child->type != spaType || child->size < sizeof(T) || count == 0) {
    return result;
  }
  std::vector<T> all(count);
  const auto* body = static_cast<const uint8_t*>(SPA_POD_BODY_CONST(child));
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(&all[i], body + static_cast<size_t>(i) * child->size, sizeof(T));
  }
  result.choice = choice;
  switch (choice) {
    case SPA_CHOICE_None:
      result.values = {all[0]};
      break;
    case SPA_CHOICE_Enum:
    case SPA_CHOICE_Flags:
      result.values.assign(count > 1 ? all.begin() + 1 : all.begin(), all.end());
      break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
      if (count >= 3) {
        result.values = {all[1], all[2]};
      }
      break;
    default:
      break;
  }
  return result;
}

// Turns one EnumFormat parameter into the modes it describes.
void appendModes(const spa_pod* param, std::vector<CameraMode>& modes) {
  // Appends one mode per format and size: a fixed or enumerated size list gives format × size
  // modes, while a size range gives a single mode per format spanning min to max. Every mode
  // shares the same rate list and rateIsRange flag.
  if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) {
    return;
  }
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) {
    return;
  }
  std::vector<CameraPixelFormat> formats;
  PodValues<spa_rectangle> sizes;
  PodValues<spa_fraction> rates;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    switch (prop->key) {
      case SPA_FORMAT_VIDEO_format:
        if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
          // Raw formats the converter cannot handle are dropped here; if none remain, no mode is
          // added.
          for (uint32_t id : podValues<uint32_t>(&prop->value, SPA_TYPE_Id).values) {
            if (auto format = fromSpaVideoFormat(id)) {
              formats.push_back(*format);
            }
          }
        }
        break;
      case SPA_FORMAT_VIDEO_size:
        sizes = podValues<spa_rectangle>(&prop->value, SPA_TYPE_Rectangle);
        break;
      case SPA_FORMAT_VIDEO_framerate:
        rates = podValues<spa_fraction>(&prop->value, SPA_TYPE_Fraction);
        break;
      default:
        break;
    }
  }
  // An MJPEG parameter carries no raw format property, so its only format is MJPEG whatever the
  // loop saw.
  if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
    formats = {CameraPixelFormat::mjpeg};
  }
  if (formats.empty() || sizes.values.empty()) {
    return;
  }
  CameraMode base;
  base.rateIsRange = rates.choice == SPA_CHOICE_Range || rates.choice == SPA_CHOICE_Step;
  for (const spa_fraction& rate : rates.values) {
    base.rates.push_back(FrameRate{static_cast<int>(rate.num), static_cast<int>(rate.denom)});
  }
  const bool sizeRange = sizes.choice == SPA_CHOICE_Range || sizes.choice == SPA_CHOICE_Step;
  for (CameraPixelFormat format : formats) {
    CameraMode mode = base;
    mode.format = format;
    if (sizeRange) {
      // A range that podValues could not read fully has no usable bounds and is skipped.
      if (sizes.values.size() < 2) {
        continue;
      }
      mode.minWidth = static_cast<int>(sizes.values[0].width);
      mode.minHeight = static_cast<int>(sizes.values[0].height);
      mode.maxWidth = static_cast<int>(sizes.values[1].width);
      mode.maxHeight = static_cast<int>(sizes.values[1].height);
      modes.push_back(mode);
    } else {
      for (const spa_rectangle& size : sizes.values) {
        mode.minWidth = mode.maxWidth = static_cast<int>(size.width);
        mode.minHeight = mode.maxHeight = static_cast<int>(size.height);
        modes.push_back(mode);
      }
    }
  }
}

// A single id is written as a plain value; several become an Enum whose first element is the
// default, so ids[0] appears twice, once as default and once among the alternatives, matching how
// podValues strips the default.
void addIdChoice(spa_pod_builder* b, uint32_t key, const std::vector<uint32_t>& ids) {
  spa_pod_builder_prop(b, key, 0);
  if (ids.size() == 1) {
    spa_pod_builder_id(b, ids[0]);
    return;
  }
  spa_pod_frame frame;
  spa_pod_builder_push_choice(b, &frame, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(b, ids[0]);  // the default
  for (uint32_t id : ids) {
    spa_pod_builder_id(b, id);
  }
  spa_pod_builder_pop(b, &frame);
}

// The requested size is the default, with any size from 1×1 to 8192×8192 allowed.
void addSizeRange(spa_pod_builder* b, int width, int height) {
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_frame frame;
  spa_pod_builder_push_choice(b, &frame, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(b, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  spa_pod_builder_rectangle(b, 1, 1);
  spa_pod_builder_rectangle(b, 8192, 8192);
  spa_pod_builder_pop(b, &frame);
}

// The requested rate over 1 is the default; any rate from 0/1 to 1000/1 is allowed.
void addRateRange(spa_pod_builder* b, int fps) {
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_frame frame;
  spa_pod_builder_push_choice(b, &frame, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(b, static_cast<uint32_t>(fps), 1);
  spa_pod_builder_fraction(b, 0, 1);
  spa_pod_builder_fraction(b, 1000, 1);
  spa_pod_builder_pop(b, &frame);
}

// Opens a Format object and writes the video media type and the raw or MJPEG subtype; the caller
// adds properties and pops the frame.
void beginVideoFormat(spa_pod_builder* b, spa_pod_frame* frame, bool mjpeg) {
  spa_pod_builder_push_object(b, frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(b, mjpeg ? SPA_MEDIA_SUBTYPE_mjpg : SPA_MEDIA_SUBTYPE_raw);
}

// The formats offered when connecting, best first: the chosen mode exactly, then every raw format
// we convert and MJPEG at any size and rate (defaulting to the request), for cameras whose modes
// could not be read.
std::vector<const spa_pod*> streamFormats(spa_pod_builder* b,
                                          const std::optional<CameraModeChoice>& choice,
                                          const CameraStreamRequest& request) {
  // All pods are built into the caller's builder buffer, so the returned pointers are only valid
  // while that buffer lives.
  std::vector<const spa_pod*> params;
  spa_pod_frame frame;
  // The chosen mode is offered first with fixed values, no choice, so PipeWire picks it when the
  // camera still offers it.
  if (choice) {
    const bool mjpeg = choice->format == CameraPixelFormat::mjpeg;
    beginVideoFormat(b, &frame, mjpeg);
    if (!mjpeg) {
      addIdChoice(b, SPA_FORMAT_VIDEO_format, {toSpaVideoFormat(choice->format)});
    }
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(b, static_cast<uint32_t>(choice->width),
                              static_cast<uint32_t>(choice->height));
    spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(b, static_cast<uint32_t>(choice->rate.numerator),
                             static_cast<uint32_t>(choice->rate.denominator));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame)));
  }
  beginVideoFormat(b, &frame, false);
  addIdChoice(b, SPA_FORMAT_VIDEO_format,
              {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_I420,
               SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_YUY2});
  addSizeRange(b, request.width, request.height);
  addRateRange(b, request.framesPerSecond);
  params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame)));

  beginVideoFormat(b, &frame, true);
  addSizeRange(b, request.width, request.height);
  addRateRange(b, request.framesPerSecond);
  params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame)));
  return params;
}

}  // namespace

class PipeWireCameraStream;

struct PipeWireCameraBackend::Impl {
  struct Node {
    // Back pointer used by the node info callback, which only receives the Node, to reach notify.
    Impl* owner = nullptr;
    uint32_t id = 0;
    // The object serial, used as the stream's target; falls back to the global id when the
    // registry gives none.
    uint64_t serial = 0;
    CameraDevice device;
    // Set once a connected event has been sent for this node, so disconnected is only sent for
    // nodes observers have heard of.
    bool announced = false;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  // Set when the core reports EPIPE; the next ensureConnected tears down and reconnects.
  bool broken = false;
  // True while one thread waits for the initial roundtrips with the lock released; other threads
  // wait for it to clear.
  bool connecting = false;
  // errno from the last failed pw_context_connect, read by accessStatus.
  int lastConnectError = 0;
  // Sequence number of the last done event on the core, compared by roundtrip against the sync it
  // sent.
  int doneSeq = -1;
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::map<uint32_t, uint32_t> outputPortNode;  // port global id → node global id
  std::map<uint64_t, DeviceObserver> observers;
  uint64_t nextToken = 1;
  // Streams with a live pw_stream on this core, destroyed by teardown before the core goes away.
  std::set<PipeWireCameraStream*> streams;

  Impl();
  ~Impl();

  // Everything below runs with the loop lock held.
  bool ensureConnected();
  void teardown();
  bool roundtrip();
  void notify(const CameraDevice& device, DeviceEvent event);
  const Node* findNode(const std::string& uniqueID) const;
  std::vector<CameraMode> enumerateModes(const Node& node);

  static const pw_core_events& coreEvents();
  static const pw_registry_events& registryEvents();
  static const pw_node_events& nodeEvents();
};

// One capture stream for one camera, created by openStream and idle until start. Its callbacks run
// on the PipeWire loop thread.
class PipeWireCameraStream final : public CameraStream {
 public:
  using Impl = PipeWireCameraBackend::Impl;

  PipeWireCameraStream(std::shared_ptr<Impl> impl, std::string uniqueID,
                       std::optional<CameraModeChoice> choice, CameraStreamRequest request,
                       CameraStreamCallbacks callbacks)
      : impl_(std::move(impl)),
        uniqueID_(std::move(uniqueID)),
        choice_(choice),
        request_(request),
        callbacks_(std::move(callbacks)) {}

  // Destroying a running stream stops it first, so the loop never calls back into a freed object.
  ~PipeWireCameraStream() override { stop(); }

  void start() override {
    std::string failure;
    {
      LoopLock lock(impl_->loop);
      // Starting an already started stream does nothing.
      if (stream_ != nullptr) {
        return;
      }
      // Cleared so that fail reports the first error of this run even if the previous run already
      // reported one.
      failed_ = false;
      if (!impl_->ensureConnected()) {
        failure = "PipeWire is not available";
      } else if (const Impl::Node* node = impl_->findNode(uniqueID_)) {
        // Looked up at every start: a camera plugged back in since the last one is a new node
        // with a new serial, and the session manager removes a stream whose target is gone.
        failure = connectLocked(node->serial);
      } else {
        failure = "the camera is not connected";
      }
    }
    // The error callback runs after the loop lock is released.
    if (!failure.empty() && callbacks_.onError) {
      callbacks_.onError(failure);
    }
  }

  void stop() override {
    LoopLock lock(impl_->loop);
    destroyLocked();
  }

  // Read without the loop lock, hence the atomic.
  bool isRunning() const override { return running_.load(); }

  // With the loop lock held: the connection to PipeWire is going away.
  void destroyLocked() {
    // Also called by teardown, for every stream still in streams, when the connection is being
    // dropped; afterwards start can connect the stream again.
    if (stream_ != nullptr) {
      spa_hook_remove(&listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    impl_->streams.erase(this);
    negotiated_ = false;
    running_.store(false);
  }

 private:
  // Returns an empty string on success or a message on failure. TARGET_OBJECT pins the stream to
  // the node with this serial rather than letting the session manager choose a camera.
  std::string connectLocked(uint64_t serial) {
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_NODE_NAME, "vorlane-camera-capture", nullptr);
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, formatUInt(serial).c_str());
    stream_ = pw_stream_new(impl_->core, "Vorlane camera capture", props);
    if (stream_ == nullptr) {
      return std::string("could not create a stream: ") + std::strerror(errno);
    }
    // One event table shared by every stream; the data pointer passed to pw_stream_add_listener
    // picks the stream.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state,
                           const char* error) {
        static_cast<PipeWireCameraStream*>(data)->onStateChanged(old, state, error);
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PipeWireCameraStream*>(data)->onParamChanged(id, param);
      };
      e.process = [](void* data) { static_cast<PipeWireCameraStream*>(data)->onProcess(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    // Registered before connecting so a teardown during the connection still destroys this stream.
    impl_->streams.insert(this);

    // The builder buffer must outlive pw_stream_connect, which reads the pods streamFormats placed
    // in it.
    uint8_t buffer[2048];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    std::vector<const spa_pod*> params = streamFormats(&builder, choice_, request_);
    // MAP_BUFFERS makes data.data a CPU pointer for deliver; DONT_RECONNECT leaves the stream
    // unconnected when its camera goes away, which onStateChanged reports as an error.
    const int result = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT),
        params.data(), static_cast<uint32_t>(params.size()));
    if (result < 0) {
      // Removes the half-made stream and its entry in streams, so a later start can try again.
      destroyLocked();
      return std::string("could not connect the stream: ") + std::strerror(-result);
    }
    running_.store(true);
    return {};
  }

  // running_ drops on every call, but onError fires at most once per start because failed_ stays
  // set until start clears it.
  void fail(const std::string& message) {
    running_.store(false);
    if (failed_) {
      return;
    }
    failed_ = true;
    if (callbacks_.onError) {
      callbacks_.onError(message);
    }
  }

  void onStateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
      fail(error != nullptr && *error != '\0' ? error : "the camera stream failed");
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      fail("the camera stream was disconnected");
    }
  }

  // Reads the negotiated format into format_, width_ and height_, then asks for buffers and the
  // header metadata deliver relies on.
  void onParamChanged(uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || param == nullptr) {
      return;
    }
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video) {
      return;
    }
    // Cleared first so deliver drops frames while the new format is being read or when it turns
    // out unusable.
    negotiated_ = false;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
      spa_video_info_raw info{};
      if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
      }
      auto format = fromSpaVideoFormat(info.format);
      if (!format) {
        fail("the camera offered an unsupported pixel format");
        return;
      }
      format_ = *format;
      width_ = static_cast<int>(info.size.width);
      height_ = static_cast<int>(info.size.height);
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
      spa_video_info_mjpg info{};
      if (spa_format_video_mjpg_parse(param, &info) < 0) {
        return;
      }
      format_ = CameraPixelFormat::mjpeg;
      width_ = static_cast<int>(info.size.width);
      height_ = static_cast<int>(info.size.height);
    } else {
      fail("the camera offered an unsupported format");
      return;
    }
    // A zero size leaves negotiated_ false without reporting an error; frames are ignored until a
    // usable format arrives.
    if (width_ <= 0 || height_ <= 0) {
      return;
    }
    negotiated_ = true;

    uint8_t buffer[512];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* params[2];
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
    {
      spa_pod_frame choice;
      spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
      // Four buffers by default, anywhere from two to sixteen accepted.
      spa_pod_builder_int(&builder, 4);
      spa_pod_builder_int(&builder, 2);
      spa_pod_builder_int(&builder, 16);
      spa_pod_builder_pop(&builder, &choice);
    }
    // Frames are read by the CPU, so buffers must be mappable memory.
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
    {
      spa_pod_frame choice;
      spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Flags, 0);
      spa_pod_builder_int(&builder, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
      spa_pod_builder_pop(&builder, &choice);
    }
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    // The header metadata carries the presentation time and the corrupted flag that deliver
    // checks.
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&builder, SPA_META_Header);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&builder, sizeof(spa_meta_header));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    pw_stream_update_params(stream_, params, 2);
  }

  // Runs on the loop thread when buffers are ready. Every dequeued buffer is queued back, whether
  // or not it was delivered.
  void onProcess() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
      return;
    }
    // When frames queued up, only the newest matters.
    while (pw_buffer* newer = pw_stream_dequeue_buffer(stream_)) {
      pw_stream_queue_buffer(stream_, buffer);
      buffer = newer;
    }
    deliver(buffer->buffer);
    pw_stream_queue_buffer(stream_, buffer);
  }

  // Builds a RawFrame from the buffer's planes, converts it and hands the picture to onFrame; any
  // inconsistency drops the frame silently.
  void deliver(spa_buffer* buffer) {
    if (!negotiated_ || buffer == nullptr || buffer->n_datas < 1) {
      return;
    }
    std::optional<int64_t> pts;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if ((header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) {
        return;
      }
      pts = header->pts;
    }
    // Asked before any conversion, so a consumer that is not ready costs no work.
    if (callbacks_.wantsFrame && !callbacks_.wantsFrame()) {
      return;
    }
    RawFrame raw;
    raw.format = format_;
    raw.width = width_;
    raw.height = height_;
    // At most three planes are read; a fourth or later data block is ignored.
    raw.planeCount = static_cast<int>(std::min<uint32_t>(buffer->n_datas, 3));
    for (int i = 0; i < raw.planeCount; ++i) {
      const spa_data& data = buffer->datas[i];
      if (data.data == nullptr || data.chunk == nullptr ||
          (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
        return;
      }
      const uint32_t offset = data.chunk->offset;
      // An offset at or past the mapping would leave nothing to read.
      if (offset >= data.maxsize) {
        return;
      }
      uint32_t size = data.chunk->size;
      // A missing or oversized chunk size is replaced by the rest of the mapping for raw formats,
      // e.g. maxsize 1000 and offset 200 give 800 bytes, and the converter checks that against the
      // claimed frame size. MJPEG needs its true length, so the frame is dropped instead.
      if (size == 0 || size > data.maxsize - offset) {
        if (format_ == CameraPixelFormat::mjpeg) {
          return;
        }
        size = data.maxsize - offset;
      }
      raw.planes[i] = RawPlane{static_cast<const uint8_t*>(data.data) + offset, size,
                               data.chunk->stride > 0 ? data.chunk->stride : 0};
    }
    const auto size = converter_.outputSize(raw);
    if (!size) {
      return;
    }
    // The pool is replaced whenever the output size changes, e.g. after renegotiation or an MJPEG
    // frame of another size.
    if (!pool_ || pool_->width() != size->first || pool_->height() != size->second) {
      pool_ = PixelBufferPool::create(size->first, size->second, 4);
    }
    std::shared_ptr<PixelBuffer> picture = pool_->acquire();
    if (!converter_.convert(raw, *picture)) {
      return;
    }
    // Stamped only after a successful conversion.
    picture->presentationNs = presentationTime(pts);
    if (callbacks_.onFrame) {
      callbacks_.onFrame(std::move(picture));
    }
  }

  std::shared_ptr<Impl> impl_;
  std::string uniqueID_;
  std::optional<CameraModeChoice> choice_;
  CameraStreamRequest request_;
  CameraStreamCallbacks callbacks_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::atomic<bool> running_{false};
  bool failed_ = false;
  bool negotiated_ = false;
  CameraPixelFormat format_ = CameraPixelFormat::bgrx;
  int width_ = 0;
  int height_ = 0;
  FrameConverter converter_;
  std::shared_ptr<PixelBufferPool> pool_;
};

// The loop thread starts here but nothing connects to the server until the first call needs it.
PipeWireCameraBackend::Impl::Impl() {
  initPipeWireOnce();
  loop = pw_thread_loop_new("vorlane-camera", nullptr);
  VORLANE_CHECK(loop != nullptr, "could not create the PipeWire loop");
  context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  VORLANE_CHECK(context != nullptr, "could not create the PipeWire context");
  VORLANE_CHECK(pw_thread_loop_start(loop) == 0, "could not start the PipeWire loop");
}

PipeWireCameraBackend::Impl::~Impl() {
  {
    // Observers are cleared first so no callback reaches a caller while the backend is being
    // destroyed.
    LoopLock lock(loop);
    observers.clear();
    teardown();
  }
  // The loop thread is stopped before the context it runs is destroyed.
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
}

const pw_core_events& PipeWireCameraBackend::Impl::coreEvents() {
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    // Only the core's own done events count; roundtrip wakes and compares doneSeq with the
    // sequence it is waiting for.
    e.done = [](void* data, uint32_t id, int seq) {
      auto* self = static_cast<Impl*>(data);
      if (id == PW_ID_CORE) {
        self->doneSeq = seq;
        pw_thread_loop_signal(self->loop, false);
      }
    };
    e.error = [](void* data, uint32_t id, int /*seq*/, int res, const char* /*message*/) {
      auto* self = static_cast<Impl*>(data);
      // Only a broken pipe on the core is treated as server loss; other errors are ignored here.
      if (id == PW_ID_CORE && res == -EPIPE) {
        // The server went away: every camera is gone with it. Reconnect at the next call.
        self->broken = true;
        for (auto& [nodeId, node] : self->nodes) {
          if (node->announced) {
            node->announced = false;
            self->notify(node->device, DeviceEvent::disconnected);
          }
        }
        // Wakes a waiting roundtrip, which then sees broken and stops waiting.
        pw_thread_loop_signal(self->loop, false);
      }
    };
    return e;
  }();
  return events;
}

const pw_node_events& PipeWireCameraBackend::Impl::nodeEvents() {
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    // Only events that carry changed properties are used. Fields with values keep them when the
    // new properties lack a name or description, while manufacturer and model are overwritten
    // every time.
    e.info = [](void* data, const pw_node_info* info) {
      auto* node = static_cast<Node*>(data);
      if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) {
        return;
      }
      const spa_dict* props = info->props;
      const std::string name = dictValue(props, PW_KEY_NODE_NAME);
      if (!name.empty()) {
        node->device.uniqueID = name;
      }
      std::string display = dictValue(props, PW_KEY_NODE_DESCRIPTION);
      if (display.empty()) {
        display = dictValue(props, PW_KEY_NODE_NICK);
      }
      if (!display.empty()) {
        node->device.displayName = display;
      }
      node->device.manufacturer = dictValue(props, PW_KEY_DEVICE_VENDOR_NAME);
      node->device.model = dictValue(props, PW_KEY_DEVICE_PRODUCT_NAME);
      if (node->device.model.empty()) {
        // Cameras whose properties give no product name fall back to the V4L2 card name.
        node->device.model = dictValue(props, "api.v4l2.cap.card");
      }
      // A node found without a name is announced as soon as an info event supplies one, and at
      // most once.
      if (!node->announced && !node->device.uniqueID.empty()) {
        node->announced = true;
        node->owner->notify(node->device, DeviceEvent::connected);
      }
    };
    return e;
  }();
  return events;
}

const pw_registry_events& PipeWireCameraBackend::Impl::registryEvents() {
  static const pw_registry_events events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, uint32_t id, uint32_t /*permissions*/, const char* type,
                  uint32_t /*version*/, const spa_dict* props) {
      auto* self = static_cast<Impl*>(data);
      if (type == nullptr) {
        return;
      }
      // Ports and nodes arrive as separate globals; output ports are remembered by node id so
      // enumerateModes can find the ports of a camera.
      if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        if (dictValue(props, PW_KEY_PORT_DIRECTION) == "out") {
          if (auto nodeId = parseInt64(dictValue(props, PW_KEY_NODE_ID))) {
            self->outputPortNode[id] = static_cast<uint32_t>(*nodeId);
          }
        }
        return;
      }
      // Only video sources become camera nodes; every other global is ignored.
      if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 ||
          dictValue(props, PW_KEY_MEDIA_CLASS) != "Video/Source") {
        return;
      }
      auto node = std::make_unique<Node>();
      node->owner = self;
      node->id = id;
      node->serial =
          static_cast<uint64_t>(parseInt64(dictValue(props, PW_KEY_OBJECT_SERIAL)).value_or(id));
      node->device.uniqueID = dictValue(props, PW_KEY_NODE_NAME);
      node->device.displayName = dictValue(props, PW_KEY_NODE_DESCRIPTION);
      if (node->device.displayName.empty()) {
        node->device.displayName = dictValue(props, PW_KEY_NODE_NICK);
      }
      // Binding subscribes to the node's info events, which fill the device fields and announce
      // the camera.
      node->proxy = static_cast<pw_proxy*>(
          pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
      if (node->proxy == nullptr) {
        return;
      }
      pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &nodeEvents(),
                           node.get());
      self->nodes[id] = std::move(node);
    };
    // Ports and nodes share one id space, so any removed id is also erased from outputPortNode.
    e.global_remove = [](void* data, uint32_t id) {
      auto* self = static_cast<Impl*>(data);
      self->outputPortNode.erase(id);
      auto found = self->nodes.find(id);
      if (found == self->nodes.end()) {
        return;
      }
      // The node leaves the map before observers hear of it, so findNode and devices no longer see
      // it from inside the callback.
      std::unique_ptr<Node> node = std::move(found->second);
      self->nodes.erase(found);
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
      if (node->announced) {
        self->notify(node->device, DeviceEvent::disconnected);
      }
    };
    return e;
  }();
  return events;
}

void PipeWireCameraBackend::Impl::notify(const CameraDevice& device, DeviceEvent event) {
  // Devices without a name and the virtual cameras matched by isVorlaneVirtualCamera are never
  // reported.
  if (device.uniqueID.empty() || isVorlaneVirtualCamera(device)) {
    return;
  }
  // Copy: an observer may remove itself.
  auto current = observers;
  for (auto& [token, observer] : current) {
    // Skips observers removed by an earlier observer during this same notification.
    if (observers.count(token) != 0) {
      observer(device, event);
    }
  }
}

bool PipeWireCameraBackend::Impl::ensureConnected() {
  // On the loop thread nothing may wait for a roundtrip, since only that thread delivers the
  // answers, so the current state is reported as is.
  if (pw_thread_loop_in_thread(loop)) {
    return core != nullptr && !broken && !connecting;
  }
  // Another thread is connecting (the lock is released while it waits): wait for its outcome,
  // so that nobody sees a half-filled camera list.
  while (connecting) {
    pw_thread_loop_wait(loop);
  }
  if (core != nullptr && !broken) {
    return true;
  }
  // Drops any stale connection, including its streams and nodes, before connecting again.
  teardown();
  core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) {
    // Kept for accessStatus, which tells a denied connection from other failures.
    lastConnectError = errno;
    return false;
  }
  lastConnectError = 0;
  broken = false;
  pw_core_add_listener(core, &coreListener, &coreEvents(), this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry, &registryListener, &registryEvents(), this);
  // The first round trip lists the globals (and binds the cameras), the second brings the
  // cameras' own properties.
  connecting = true;
  roundtrip();
  roundtrip();
  connecting = false;
  pw_thread_loop_signal(loop, false);
  // A roundtrip that only timed out still counts as connected; only a broken connection fails
  // here.
  return !broken;
}

// Must run with the loop lock held. The stream set is copied first because destroyLocked erases
// each stream from it.
void PipeWireCameraBackend::Impl::teardown() {
  auto current = streams;
  for (PipeWireCameraStream* stream : current) {
    stream->destroyLocked();
  }
  streams.clear();
  for (auto& [id, node] : nodes) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  nodes.clear();
  outputPortNode.clear();
  if (registry != nullptr) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (core != nullptr) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
}

// Sends a sync and waits, with the loop lock released, until the done event with that sequence
// arrives, the connection breaks or two seconds pass. Every event the server sent before the sync
// has been handled by then.
bool PipeWireCameraBackend::Impl::roundtrip() {
  if (core == nullptr || pw_thread_loop_in_thread(loop)) {
    return false;
  }
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, kRoundtripTimeoutNanos);
  while (doneSeq != seq && !broken) {
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) {
      return false;
    }
  }
  return !broken;
}

const PipeWireCameraBackend::Impl::Node* PipeWireCameraBackend::Impl::findNode(
    const std::string& uniqueID) const {
  // Only cameras already announced to observers can be found, and virtual cameras never.
  for (const auto& [id, node] : nodes) {
    if (node->announced && node->device.uniqueID == uniqueID &&
        !isVorlaneVirtualCamera(node->device)) {
      return node.get();
    }
  }
  return nullptr;
}

// Binds each output port of the node in turn, asks for every EnumFormat parameter and waits with a
// roundtrip; the port event callback appends the modes. It stops at the first port that yields
// any.
std::vector<CameraMode> PipeWireCameraBackend::Impl::enumerateModes(const Node& node) {
  std::vector<CameraMode> modes;
  // The lock is released while waiting for answers, so the registry may change meanwhile.
  std::vector<uint32_t> ports;
  for (const auto& [portId, nodeId] : outputPortNode) {
    if (nodeId == node.id) {
      ports.push_back(portId);
    }
  }
  for (uint32_t portId : ports) {
    // Checked on each pass because the connection may have been torn down while the lock was
    // released.
    if (registry == nullptr) {
      break;
    }
    auto* port = static_cast<pw_proxy*>(
        pw_registry_bind(registry, portId, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, 0));
    if (port == nullptr) {
      continue;
    }
    static const pw_port_events events = [] {
      pw_port_events e{};
      e.version = PW_VERSION_PORT_EVENTS;
      e.param = [](void* data, int /*seq*/, uint32_t id, uint32_t /*index*/, uint32_t /*next*/,
                   const spa_pod* param) {
        if (id == SPA_PARAM_EnumFormat) {
          appendModes(param, *static_cast<std::vector<CameraMode>*>(data));
        }
      };
      return e;
    }();
    // The hook lives on this stack frame, so it is removed before the port proxy is destroyed and
    // before the function returns.
    spa_hook listener{};
    pw_port_add_listener(reinterpret_cast<pw_port*>(port), &listener, &events, &modes);
    pw_port_enum_params(reinterpret_cast<pw_port*>(port), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                        nullptr);
    roundtrip();
    spa_hook_remove(&listener);
    pw_proxy_destroy(port);
    if (!modes.empty()) {
      break;
    }
  }
  return modes;
}

std::shared_ptr<PipeWireCameraBackend> PipeWireCameraBackend::shared() {
  // The heap instance is never freed, so it stays usable during static destruction.
  static auto* instance = new std::shared_ptr<PipeWireCameraBackend>(create());
  return *instance;
}

std::shared_ptr<PipeWireCameraBackend> PipeWireCameraBackend::create() {
  return std::shared_ptr<PipeWireCameraBackend>(new PipeWireCameraBackend());
}

PipeWireCameraBackend::PipeWireCameraBackend() : impl_(std::make_shared<Impl>()) {}

PipeWireCameraBackend::~PipeWireCameraBackend() = default;

std::vector<CameraDevice> PipeWireCameraBackend::devices() {
  LoopLock lock(impl_->loop);
  std::vector<CameraDevice> result;
  if (!impl_->ensureConnected()) {
    return result;
  }
  // Lists what the registry events collected during ensureConnected's roundtrips.
  for (const auto& [id, node] : impl_->nodes) {
    if (node->announced && !isVorlaneVirtualCamera(node->device)) {
      result.push_back(node->device);
    }
  }
  return result;
}

int PipeWireCameraBackend::accessStatus() {
  LoopLock lock(impl_->loop);
  if (impl_->ensureConnected()) {
    return camera_access::authorized;
  }
  // Only permission errors count as denied; any other connection failure is still reported as
  // authorized.
  if (impl_->lastConnectError == EACCES || impl_->lastConnectError == EPERM) {
    return camera_access::denied;
  }
  return camera_access::authorized;
}

void PipeWireCameraBackend::requestAccess(std::function<void(bool granted)> answer) {
  // Answers at once on the calling thread; no prompt is shown.
  const bool granted = accessStatus() == camera_access::authorized;
  answer(granted);
}

uint64_t PipeWireCameraBackend::addDeviceObserver(DeviceObserver observer) {
  LoopLock lock(impl_->loop);
  // Connecting here makes registry events, and so device notifications, start. Cameras already
  // announced are not replayed to the new observer.
  impl_->ensureConnected();
  // Tokens start at 1 and only increase, so a removed token is never reused.
  const uint64_t token = impl_->nextToken++;
  impl_->observers[token] = std::move(observer);
  return token;
}

void PipeWireCameraBackend::removeDeviceObserver(uint64_t token) {
  LoopLock lock(impl_->loop);
  impl_->observers.erase(token);
}

Result<std::unique_ptr<CameraStream>, std::string> PipeWireCameraBackend::openStream(
    const std::string& uniqueID, const CameraStreamRequest& request,
    CameraStreamCallbacks callbacks) {
  LoopLock lock(impl_->loop);
  if (!impl_->ensureConnected()) {
    return fail(std::string("PipeWire is not available"));
  }
  const Impl::Node* node = impl_->findNode(uniqueID);
  if (node == nullptr) {
    return fail(std::string("the camera is not connected"));
  }
  // The mode is chosen once here from the camera's enumerated modes; chooseCameraMode decides what
  // an empty list gives. The stream is returned unstarted.
  const std::optional<CameraModeChoice> choice =
      chooseCameraMode(impl_->enumerateModes(*node), request);
  return std::unique_ptr<CameraStream>(std::make_unique<PipeWireCameraStream>(
      impl_, uniqueID, choice, request, std::move(callbacks)));
}

std::vector<CameraMode> PipeWireCameraBackend::modes(const std::string& uniqueID) {
  LoopLock lock(impl_->loop);
  if (!impl_->ensureConnected()) {
    return {};
  }
  const Impl::Node* node = impl_->findNode(uniqueID);
  // Empty when PipeWire is unavailable, the camera is unknown or no port yields modes.
  return node != nullptr ? impl_->enumerateModes(*node) : std::vector<CameraMode>{};
}

}  // namespace vorlane
