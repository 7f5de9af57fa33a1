/*
 * Publishes the virtual camera on PipeWire: a source stream that readers see as a camera and a
 * sink stream that the application's writer feeds, both on one connection. Impl holds the two
 * streams and a registry view of links. Link events and stream state changes on the loop thread
 * recompute which writers are linked into the sink and whether each stream runs, and changes are
 * reported to the delegate through the executor. A frame taken from the sink keeps its buffer
 * until it is given back; Impl tracks it so that a removed buffer or a lost connection invalidates
 * it.
 */
#include "platform/vcam/pipewire_host.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/utils/dict.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/base/numbers.h"
#include "platform/vcam/node_directory.h"
#include "platform/vcam/pipewire_connection.h"
#include "platform/vcam/pipewire_stream.h"

namespace vorlane::vcam {

using detail::PipeWireConnection;
using detail::PipeWireStream;
using detail::StreamState;

namespace {

constexpr auto kPublishTimeout = std::chrono::seconds(5);
constexpr PixelFormat kSinkFormats[] = {PixelFormat::bgra};

class PipeWireTakenFrame;

}  // namespace

// Held in a shared_ptr so taken frames and the disconnect handler can refer to it weakly. Its
// callbacks run on the loop thread with the loop lock held.
struct PipeWireVcamHost::Impl : std::enable_shared_from_this<PipeWireVcamHost::Impl> {
  struct Link {
    uint32_t outputNode = 0;
    uint32_t inputNode = 0;
  };

  std::shared_ptr<PipeWireConnection> connection;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::unique_ptr<PipeWireStream> source;
  std::unique_ptr<PipeWireStream> sink;

  std::weak_ptr<VcamHostDelegate> delegate;
  std::shared_ptr<Executor> executor;

  // Every link the registry announced, by link id, whichever nodes it joins; only links ending at
  // the sink become sinkWriters.
  std::map<uint32_t, Link> links;
  // Writers (output nodes) linked into the sink, by link id.
  std::map<uint32_t, WriterId> sinkWriters;
  // The started state last reported to the delegate for each stream, so started and stopped events
  // are posted only on a change.
  bool sourceReported = false;
  bool sinkReported = false;
  uint64_t sourceSequence = 0;
  uint64_t takeSequence = 0;
  // Frames taken from the sink and not yet returned, by buffer.
  std::map<pw_buffer*, PipeWireTakenFrame*> taken;

  // Taken frames are invalidated before the sink goes, so none of them requeues into a destroyed
  // stream. The connection is released after the lock is dropped.
  ~Impl() {
    if (!connection) {
      return;
    }
    {
      PipeWireConnection::Lock lock(*connection);
      invalidateAllTaken();
      source.reset();
      sink.reset();
      if (registry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      }
    }
    connection.reset();
  }

  // Each event is copied into a task for the executor. The delegate is looked up when the task
  // runs, so a delegate that is gone by then gets nothing; without an executor the event is
  // dropped.
  template <class Event>
  void post(Event event) {
    if (!executor) {
      return;
    }
    executor->post([weakDelegate = delegate, event] {
      if (auto strong = weakDelegate.lock()) {
        event(*strong);
      }
    });
  }

  uint32_t sinkNode() const { return sink ? sink->nodeId() : PW_ID_ANY; }

  // Recomputes the writers from the links ending at the sink's node and compares them with the
  // last set. For example, with link 40 from node 55 into the sink, the first call posts
  // sinkWriterArrived(55), and a call after link 40 is removed posts sinkWriterLeft(55). A writer
  // with two links into the sink gets one entry, and one event, per link.
  void refreshSinkWriters() {
    const uint32_t node = sinkNode();
    std::map<uint32_t, WriterId> current;
    if (node != PW_ID_ANY) {
      for (const auto& [id, link] : links) {
        if (link.inputNode == node) {
          current[id] = link.outputNode;
        }
      }
    }
    for (const auto& [id, writer] : sinkWriters) {
      if (!current.contains(id)) {
        WriterId left = writer;
        post([left](VcamHostDelegate& d) { d.sinkWriterLeft(left); });
      }
    }
    for (const auto& [id, writer] : current) {
      if (!sinkWriters.contains(id)) {
        WriterId arrived = writer;
        post([arrived](VcamHostDelegate& d) { d.sinkWriterArrived(arrived); });
      }
    }
    sinkWriters = std::move(current);
    refreshSinkStarted();
  }

  // The sink counts as started while its stream runs and a writer is linked; a writer that goes
  // away without stopping its stream therefore stops the sink too.
  void refreshSinkStarted() {
    const bool started = sink && sink->state() == StreamState::streaming && !sinkWriters.empty();
    if (started == sinkReported) {
      return;
    }
    sinkReported = started;
    if (started) {
      post([](VcamHostDelegate& d) { d.sinkStarted(); });
    } else {
      post([](VcamHostDelegate& d) { d.sinkStopped(); });
    }
  }

  // The source counts as started exactly while its stream is in the streaming state.
  void refreshSourceStarted() {
    const bool started = source && source->state() == StreamState::streaming;
    if (started == sourceReported) {
      return;
    }
    sourceReported = started;
    if (started) {
      post([](VcamHostDelegate& d) { d.sourceStarted(); });
    } else {
      post([](VcamHostDelegate& d) { d.sourceStopped(); });
    }
  }

  // Records every link global whose output and input node ids parse, whether or not it touches the
  // sink; refreshSinkWriters does the filtering. Links with a missing or non-numeric node id are
  // ignored.
  void onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || props == nullptr) {
      return;
    }
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    if (output == nullptr || input == nullptr) {
      return;
    }
    auto outputNode = parseInt64(output);
    auto inputNode = parseInt64(input);
    if (!outputNode || !inputNode) {
      return;
    }
    links[id] = Link{static_cast<uint32_t>(*outputNode), static_cast<uint32_t>(*inputNode)};
    refreshSinkWriters();
  }

  // Only a known link can change the writer set, so removals of other globals do nothing.
  void onGlobalRemove(uint32_t id) {
    if (links.erase(id) > 0) {
      refreshSinkWriters();
    }
  }

  // Runs from the connection's disconnect handler on the loop thread. Taken frames must stop
  // touching buffers that the dead connection no longer backs.
  void onConnectionLost() {
    invalidateAllTaken();
    post([](VcamHostDelegate& d) { d.connectionLost(); });
  }

  void invalidateTaken(pw_buffer* buffer);
  void invalidateAllTaken();
};

namespace {

// A frame handed out by takeFromSink. It holds one sink buffer until giveBack runs, whether
// explicitly, through returnToSink, or on destruction. Host and connection are held weakly, so an
// outstanding frame neither keeps the camera published nor touches a torn-down connection.
class PipeWireTakenFrame final : public TakenFrame {
 public:
  PipeWireTakenFrame(std::shared_ptr<PipeWireVcamHost::Impl> host, pw_buffer* buffer,
                     uint64_t sequence, FrameView view)
      : host_(host),
        connection_(host->connection),
        buffer_(buffer),
        sequence_(sequence),
        view_(view) {}

  ~PipeWireTakenFrame() override { giveBack(); }

  uint64_t sequence() const override { return sequence_; }

  // Runs reader under the loop lock, so the buffer cannot be removed or invalidated while reader
  // looks at it. Returns false when the buffer is already gone or has been returned.
  bool read(const std::function<void(const FrameView&)>& reader) const override {
    auto connection = connection_.lock();
    if (!connection) {
      return false;
    }
    PipeWireConnection::Lock lock(*connection);
    if (buffer_ == nullptr) {
      return false;
    }
    reader(view_);
    return true;
  }

  // Returns the buffer to the writer (once).
  void giveBack() {
    auto connection = connection_.lock();
    if (!connection) {
      return;
    }
    PipeWireConnection::Lock lock(*connection);
    auto host = host_.lock();
    if (buffer_ == nullptr || !host) {
      return;
    }
    host->taken.erase(buffer_);
    if (host->sink && host->sink->valid()) {
      pw_stream_queue_buffer(host->sink->stream(), buffer_);
    }
    buffer_ = nullptr;
  }

  // The buffer is gone (lock held): nothing may touch it any more.
  void invalidate() { buffer_ = nullptr; }

 private:
  std::weak_ptr<PipeWireVcamHost::Impl> host_;
  std::weak_ptr<PipeWireConnection> connection_;
  pw_buffer* buffer_;
  uint64_t sequence_;
  FrameView view_;
};

}  // namespace

// Called from the sink's bufferRemoved callback. The matching frame is cut loose, so its later
// giveBack neither requeues the buffer nor erases a stale entry.
void PipeWireVcamHost::Impl::invalidateTaken(pw_buffer* buffer) {
  auto it = taken.find(buffer);
  if (it != taken.end()) {
    it->second->invalidate();
    taken.erase(it);
  }
}

void PipeWireVcamHost::Impl::invalidateAllTaken() {
  for (auto& [buffer, frame] : taken) {
    frame->invalidate();
  }
  taken.clear();
}

PipeWireVcamHost::PipeWireVcamHost() : impl_(std::make_shared<Impl>()) {}

PipeWireVcamHost::~PipeWireVcamHost() = default;

// Connects, registers the link listener, creates and connects the source and sink, then waits up
// to kPublishTimeout for both to reach paused or streaming. On any failure the connection and
// streams stay in Impl, whose destructor releases them.
Status<VcamError> PipeWireVcamHost::publish(const DeviceDescription& description,
                                            std::weak_ptr<VcamHostDelegate> delegate,
                                            std::shared_ptr<Executor> executor) {
  auto connection = PipeWireConnection::open(description.name + "-camera");
  if (!connection) {
    return fail(connection.error());
  }
  Impl& impl = *impl_;
  impl.connection = connection.value();
  impl.delegate = std::move(delegate);
  impl.executor = std::move(executor);

  PipeWireConnection::Lock lock(*impl.connection);
  std::weak_ptr<Impl> weakImpl = impl_;
  // Installed before the registry and streams exist, so a daemon that dies during publishing
  // already reaches onConnectionLost. The weak pointer keeps the handler from extending Impl's
  // life.
  impl.connection->setDisconnectHandler([weakImpl] {
    if (auto strong = weakImpl.lock()) {
      strong->onConnectionLost();
    }
  });

  impl.registry = pw_core_get_registry(impl.connection->core(), PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict* props) {
      static_cast<Impl*>(data)->onGlobal(id, type, props);
    };
    events.global_remove = [](void* data, uint32_t id) {
      static_cast<Impl*>(data)->onGlobalRemove(id);
    };
    return events;
  }();
  pw_registry_add_listener(impl.registry, &impl.registryListener, &registryEvents, &impl);

  PipeWireStream::Callbacks sourceCallbacks;
  // The callbacks capture Impl by reference; Impl owns both streams, so the callbacks cannot
  // outlive it.
  sourceCallbacks.stateChanged = [&impl](StreamState, StreamState, const std::string&) {
    impl.refreshSourceStarted();
  };
  impl.source = std::make_unique<PipeWireStream>(impl.connection, description.sourceStreamName,
                                                 sourceNodeProperties(description),
                                                 std::move(sourceCallbacks));

  PipeWireStream::Callbacks sinkCallbacks;
  sinkCallbacks.stateChanged = [&impl](StreamState, StreamState, const std::string&) {
    // The node id is known from the first state change on; links seen before count now.
    impl.refreshSinkWriters();
  };
  // A buffer that the sink frees must not stay reachable through a taken frame.
  sinkCallbacks.bufferRemoved = [&impl](pw_buffer* buffer) { impl.invalidateTaken(buffer); };
  impl.sink =
      std::make_unique<PipeWireStream>(impl.connection, description.sinkStreamName,
                                       sinkNodeProperties(description), std::move(sinkCallbacks));
  if (!impl.source->valid() || !impl.sink->valid()) {
    return fail(VcamError::fromErrno(-ENOMEM, "no stream"));
  }

  PipeWireStream::Options sourceOptions;
  sourceOptions.output = true;
  sourceOptions.driver = true;
  sourceOptions.formats = kSourceFormats;
  sourceOptions.minBuffers = 2;
  sourceOptions.preferredBuffers = 4;
  sourceOptions.maxBuffers = 8;
  if (int result = impl.source->connect(sourceOptions); result < 0) {
    return fail(VcamError::fromErrno(result, "source stream"));
  }
  PipeWireStream::Options sinkOptions;
  // The sink is an input and not a driver, unlike the source, which drives its own graph.
  sinkOptions.output = false;
  sinkOptions.formats = kSinkFormats;
  sinkOptions.minBuffers = 2;
  sinkOptions.preferredBuffers = 3;
  sinkOptions.maxBuffers = 8;
  if (int result = impl.sink->connect(sinkOptions); result < 0) {
    return fail(VcamError::fromErrno(result, "sink stream"));
  }

  // Paused counts as ready, so publishing does not wait for a reader or writer to link.
  auto ready = [&impl](const PipeWireStream& stream) {
    return stream.state() == StreamState::paused || stream.state() == StreamState::streaming;
  };
  impl.connection->waitUntil(
      [&] {
        return !impl.connection->isConnected() || impl.source->state() == StreamState::error ||
               impl.sink->state() == StreamState::error ||
               (ready(*impl.source) && ready(*impl.sink));
      },
      kPublishTimeout);
  if (!impl.connection->isConnected()) {
    return fail(VcamError::of(VcamErrorKind::disconnected));
  }
  if (impl.source->state() == StreamState::error) {
    return fail(VcamError::of(VcamErrorKind::refused, "source: " + impl.source->error()));
  }
  if (impl.sink->state() == StreamState::error) {
    return fail(VcamError::of(VcamErrorKind::refused, "sink: " + impl.sink->error()));
  }
  if (!ready(*impl.source) || !ready(*impl.sink)) {
    return fail(VcamError::of(VcamErrorKind::timedOut));
  }
  // Counts the links announced while publishing and posts sinkStarted if a writer is linked and
  // the sink already streams.
  impl.refreshSinkWriters();
  return {};
}

// Converts the frame into the next free source buffer in the negotiated pixel format and stamps it
// with hostTimeNs. The frame's size must equal the negotiated size exactly; convertFrame bridges
// differences in pixel format.
Status<VcamError> PipeWireVcamHost::sendOnSource(const FrameView& frame, uint64_t hostTimeNs) {
  Impl& impl = *impl_;
  if (!impl.connection) {
    return fail(VcamError::of(VcamErrorKind::notStreaming));
  }
  PipeWireConnection::Lock lock(*impl.connection);
  if (!impl.source || impl.source->state() != StreamState::streaming) {
    return fail(VcamError::of(VcamErrorKind::notStreaming));
  }
  auto format = impl.source->format();
  if (!format) {
    return fail(VcamError::of(VcamErrorKind::notStreaming));
  }
  if (frame.width != format->width || frame.height != format->height) {
    return fail(VcamError::of(VcamErrorKind::invalidFrame));
  }
  const FrameLayout layout = layoutOf(format->format, format->width, format->height);
  pw_buffer* buffer = pw_stream_dequeue_buffer(impl.source->stream());
  if (buffer == nullptr) {
    return fail(VcamError::of(VcamErrorKind::queueFull));
  }
  spa_data& data = buffer->buffer->datas[0];
  // If the buffer is unmapped or too small, or the conversion fails, the buffer is still queued,
  // empty and flagged corrupted, so it goes back to the pool. The error is reported only after
  // queueing.
  bool converted = data.data != nullptr && data.maxsize >= layout.size &&
                   convertFrame(frame, format->format,
                                std::span<uint8_t>(static_cast<uint8_t*>(data.data), data.maxsize));
  data.chunk->offset = 0;
  data.chunk->size = converted ? static_cast<uint32_t>(layout.size) : 0;
  data.chunk->stride = static_cast<int32_t>(layout.stride);
  data.chunk->flags = converted ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = static_cast<int64_t>(hostTimeNs);
    header->dts_offset = 0;
    header->seq = ++impl.sourceSequence;
  }
  if (int result = impl.source->queueAndTrigger(buffer); result < 0) {
    return fail(VcamError::fromErrno(result, "queue"));
  }
  if (!converted) {
    return fail(VcamError::of(VcamErrorKind::invalidFrame, "buffer too small"));
  }
  return {};
}

// Returns the newest frame written into the sink. empty means there is nothing to take yet (not
// published, not streaming, or no buffer); none means a buffer arrived with no usable frame;
// failed covers a lost connection or a buffer that cannot be read.
SinkTake PipeWireVcamHost::takeFromSink() {
  Impl& impl = *impl_;
  if (!impl.connection) {
    return SinkTake::empty();
  }
  PipeWireConnection::Lock lock(*impl.connection);
  if (!impl.connection->isConnected()) {
    return SinkTake::failed(VcamError::of(VcamErrorKind::disconnected));
  }
  if (!impl.sink || impl.sink->state() != StreamState::streaming) {
    return SinkTake::empty();
  }
  pw_stream* stream = impl.sink->stream();
  pw_buffer* newest = pw_stream_dequeue_buffer(stream);
  if (newest == nullptr) {
    return SinkTake::empty();
  }
  // Only the newest frame matters; older ones go straight back to the writer.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
    pw_stream_queue_buffer(stream, newest);
    newest = next;
  }
  const spa_data& data = newest->buffer->datas[0];
  auto format = impl.sink->format();
  const uint32_t size = data.chunk != nullptr ? data.chunk->size : 0;
  if (size == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
    pw_stream_queue_buffer(stream, newest);
    return SinkTake::none();
  }
  if (data.data == nullptr || data.maxsize == 0 || !format) {
    pw_stream_queue_buffer(stream, newest);
    return SinkTake::failed(VcamError::of(VcamErrorKind::invalidFrame, "buffer not mapped"));
  }
  const size_t rowBytes = static_cast<size_t>(format->width) * 4;
  // A chunk stride of zero or less is taken to mean tightly packed rows.
  const size_t stride = data.chunk->stride > 0 ? static_cast<size_t>(data.chunk->stride) : rowBytes;
  // The offset is wrapped into the mapped size before the bounds check.
  const size_t offset = data.chunk->offset % data.maxsize;
  // Bytes from the start of the first row to the end of the last row. For example, 1920 x 1080 at
  // stride 7680 needs 7680 * 1079 + 7680 = 8,294,400 bytes, which must fit both the chunk size and
  // the mapping after the offset.
  const size_t needed = stride * static_cast<size_t>(format->height - 1) + rowBytes;
  if (stride < rowBytes || size < needed || offset + needed > data.maxsize) {
    pw_stream_queue_buffer(stream, newest);
    return SinkTake::failed(VcamError::of(VcamErrorKind::invalidFrame, "short buffer"));
  }
  // The writer's own sequence number from the header takes precedence. The local counter is used
  // only when there is no header, though it advances on every take.
  uint64_t sequence = ++impl.takeSequence;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    sequence = header->seq;
  }
  FrameView view{static_cast<const uint8_t*>(data.data) + offset, stride, format->width,
                 format->height};
  // The frame is registered in taken so that a buffer removal or a lost connection can invalidate
  // it. The map holds a raw pointer, which giveBack erases before the frame dies.
  auto frame = std::make_shared<PipeWireTakenFrame>(impl_, newest, sequence, view);
  impl.taken[newest] = frame.get();
  return SinkTake::of(std::move(frame));
}

void PipeWireVcamHost::returnToSink(std::shared_ptr<TakenFrame> frame) {
  // Frames of any other TakenFrame type are ignored.
  if (auto* taken = dynamic_cast<PipeWireTakenFrame*>(frame.get())) {
    taken->giveBack();
  }
}

// Destroys every link from writer into the sink. sinkWriters is not edited here: each link's
// removal comes back as a global_remove event, which updates the set and posts sinkWriterLeft.
void PipeWireVcamHost::refuseSinkWriter(WriterId writer) {
  Impl& impl = *impl_;
  if (!impl.connection) {
    return;
  }
  PipeWireConnection::Lock lock(*impl.connection);
  for (const auto& [linkId, linkedWriter] : impl.sinkWriters) {
    if (linkedWriter == writer && impl.registry != nullptr) {
      pw_registry_destroy(impl.registry, linkId);
    }
  }
}

}  // namespace vorlane::vcam
