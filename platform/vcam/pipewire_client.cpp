/*
 * Implements the application's side of the virtual camera: a client that lists video nodes from
 * the PipeWire registry and opens writer streams into a virtual camera's sink node.
 * PipeWireVcamClient keeps one Session, made on first use and made again once its connection
 * reports the daemon gone. The Session binds each Video/Source or Video/Sink node the registry
 * announces and feeds that node's properties into a NodeDirectory, which answers the device and
 * stream queries. openSinkQueue finds a sink stream there and returns a PipeWireSinkQueue that
 * shares the session's connection, so the queue keeps that connection alive even after the session
 * is replaced. Every libpipewire call and every directory access happens under the connection's
 * loop lock, because registry and node callbacks run on the loop thread.
 */
#include "platform/vcam/pipewire_client.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/utils/dict.h>

#include <cstring>
#include <map>

#include "platform/vcam/node_directory.h"
#include "platform/vcam/pipewire_connection.h"
#include "platform/vcam/pipewire_stream.h"

namespace vorlane::vcam {

using detail::PipeWireConnection;
using detail::PipeWireStream;
using detail::StreamState;

namespace {

// Bounds each registry round trip. session() gives up when either of its two round trips runs past
// this, while devices() reads the directory whatever the outcome.
constexpr auto kLookupTimeout = std::chrono::seconds(1);
// How long start() waits for WirePlumber to link the writer and for the format and buffers.
constexpr auto kStartTimeout = std::chrono::milliseconds(1500);

// The only format the writer offers, so start() accepts nothing but BGRA, and enqueue() copies
// rows at 4 bytes a pixel.
constexpr PixelFormat kWriterFormats[] = {PixelFormat::bgra};

// Copies a PipeWire dictionary into a PropertyMap. A null dictionary gives an empty map, and items
// with a null key or value are skipped. When a key repeats, the later value wins.
PropertyMap toPropertyMap(const spa_dict* dict) {
  PropertyMap result;
  if (dict == nullptr) {
    return result;
  }
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) {
      result[item->key] = item->value;
    }
  }
  return result;
}

// True only when media.class is exactly Video/Source or Video/Sink. Nodes of any other class, or
// with no class, are never bound.
bool isVideoDeviceClass(const spa_dict* props) {
  const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  return mediaClass != nullptr && (std::strcmp(mediaClass, "Video/Source") == 0 ||
                                   std::strcmp(mediaClass, "Video/Sink") == 0);
}

// A writer stream into one virtual-camera sink node, chosen by serial. start() must succeed before
// isEmpty() or enqueue() do anything. Every member takes the connection's loop lock, because the
// stream's callbacks (bufferRemoved among them) run on the loop thread and touch held_.
class PipeWireSinkQueue final : public SinkQueue {
 public:
  PipeWireSinkQueue(std::shared_ptr<PipeWireConnection> connection, ObjectId targetSerial)
      : connection_(std::move(connection)), targetSerial_(targetSerial) {}

  // The held buffer is dropped and the stream destroyed under the loop lock, so no stream callback
  // runs while it is torn down.
  ~PipeWireSinkQueue() override {
    PipeWireConnection::Lock lock(*connection_);
    held_ = nullptr;
    stream_.reset();
  }

  // Replaces any earlier stream, then waits up to kStartTimeout for the link and the first
  // buffers. It succeeds only when the negotiated format is BGRA at exactly kFrameWidth by
  // kFrameHeight. Otherwise the stream is destroyed and the error says disconnected, refused,
  // invalidFrame or timedOut.
  Status<VcamError> start() override {
    PipeWireConnection::Lock lock(*connection_);
    if (!connection_->isConnected()) {
      return fail(VcamError::of(VcamErrorKind::disconnected));
    }
    // A buffer pointer from the old stream must never carry over to the new one.
    held_ = nullptr;
    stream_.reset();
    PropertyMap properties{
        {PW_KEY_MEDIA_TYPE, "Video"},
        {PW_KEY_MEDIA_CATEGORY, "Playback"},
        {PW_KEY_NODE_NAME, "vorlane-sink-writer"},
        {PW_KEY_NODE_DESCRIPTION, "Vorlane sink writer"},
        {PW_KEY_TARGET_OBJECT, std::to_string(targetSerial_)},
        // The writer feeds this one sink or nothing: never let the session manager move it to
        // another video sink, and keep other writers off the sink while this one is linked.
        {PW_KEY_NODE_DONT_RECONNECT, "true"},
        {PW_KEY_NODE_EXCLUSIVE, "true"},
    };
    PipeWireStream::Callbacks callbacks;
    // When the stream frees the buffer isEmpty() was holding, forget it, so enqueue() never writes
    // into a freed buffer.
    callbacks.bufferRemoved = [this](pw_buffer* buffer) {
      if (held_ == buffer) {
        held_ = nullptr;
      }
    };
    stream_ = std::make_unique<PipeWireStream>(connection_, "Vorlane sink writer", properties,
                                               std::move(callbacks));
    if (!stream_->valid()) {
      stream_.reset();
      return fail(VcamError::fromErrno(-ENOMEM, "no stream"));
    }
    PipeWireStream::Options options;
    options.output = true;
    options.driver = true;
    // With autoconnect and target.object the session manager does the linking; start() only waits
    // for the result.
    options.autoconnect = true;
    options.formats = kWriterFormats;
    options.minBuffers = 2;
    options.preferredBuffers = 3;
    options.maxBuffers = 8;
    if (int result = stream_->connect(options); result < 0) {
      stream_.reset();
      return fail(VcamError::fromErrno(result, "connect"));
    }
    // The wait ends on connection loss, a stream error, a dropped stream, or the first moment the
    // stream streams with at least one buffer. The checks below tell which of these happened;
    // after a time-out none of them holds.
    connection_->waitUntil(
        [this] {
          return !connection_->isConnected() || stream_->state() == StreamState::error ||
                 stream_->wasDropped() ||
                 (stream_->state() == StreamState::streaming && stream_->bufferCount() > 0);
        },
        kStartTimeout);
    if (stream_->state() == StreamState::streaming && stream_->bufferCount() > 0) {
      auto format = stream_->format();
      // The writer copies fixed-size BGRA rows, so a peer that negotiated any other size or format
      // is refused rather than written into wrongly.
      if (format && format->format == PixelFormat::bgra && format->width == kFrameWidth &&
          format->height == kFrameHeight) {
        return {};
      }
      stream_.reset();
      return fail(VcamError::of(VcamErrorKind::invalidFrame, "format not accepted"));
    }
    // A lost connection takes precedence over a stream error or drop, which takes precedence over
    // a plain time-out.
    VcamError error = !connection_->isConnected() ? VcamError::of(VcamErrorKind::disconnected)
                      : stream_->state() == StreamState::error || stream_->wasDropped()
                          ? VcamError::of(VcamErrorKind::refused, stream_->error())
                          : VcamError::of(VcamErrorKind::timedOut);
    stream_.reset();
    return fail(std::move(error));
  }

  void stop() override {
    PipeWireConnection::Lock lock(*connection_);
    held_ = nullptr;
    stream_.reset();
  }

  size_t capacity() const override {
    PipeWireConnection::Lock lock(*connection_);
    return stream_ ? stream_->bufferCount() : 0;
  }

  // True when a free buffer is ready to be written. The buffer is dequeued ahead of time and kept
  // in held_, so repeated calls take no further buffers and the next enqueue() uses it. False
  // while not streaming or while every buffer is out with the sink.
  bool isEmpty() override {
    PipeWireConnection::Lock lock(*connection_);
    if (!isStreaming()) {
      return false;
    }
    if (held_ == nullptr) {
      held_ = pw_stream_dequeue_buffer(stream_->stream());
    }
    return held_ != nullptr;
  }

  Status<VcamError> enqueue(const PixelBuffer& frame, uint64_t presentationNs) override {
    PipeWireConnection::Lock lock(*connection_);
    if (!isStreaming()) {
      return fail(VcamError::of(VcamErrorKind::notStreaming));
    }
    if (frame.width() != kFrameWidth || frame.height() != kFrameHeight) {
      return fail(VcamError::of(VcamErrorKind::invalidFrame));
    }
    // Uses the buffer isEmpty() already took, or takes one now. held_ is cleared either way
    // because this call consumes it.
    pw_buffer* buffer = held_ != nullptr ? held_ : pw_stream_dequeue_buffer(stream_->stream());
    held_ = nullptr;
    if (buffer == nullptr) {
      return fail(VcamError::of(VcamErrorKind::queueFull));
    }
    spa_data& data = buffer->buffer->datas[0];
    const FrameLayout layout = layoutOf(PixelFormat::bgra, kFrameWidth, kFrameHeight);
    // A buffer that is unmapped or smaller than one BGRA frame cannot hold the copy.
    if (data.data == nullptr || data.maxsize < layout.size) {
      // Nothing can be written into this buffer; send it empty so it comes back.
      data.chunk->offset = 0;
      data.chunk->size = 0;
      stream_->queueAndTrigger(buffer);
      return fail(VcamError::of(VcamErrorKind::invalidFrame, "buffer too small"));
    }
    auto* destination = static_cast<uint8_t*>(data.data);
    // Rows are copied one at a time because the buffer's stride from layoutOf may differ from the
    // packed row. For example, at a width of 1920 each row is 7680 bytes, and row y lands at y *
    // stride.
    const size_t rowBytes = static_cast<size_t>(kFrameWidth) * 4;
    for (int y = 0; y < kFrameHeight; ++y) {
      std::memcpy(destination + layout.stride * static_cast<size_t>(y), frame.row(y), rowBytes);
    }
    data.chunk->offset = 0;
    data.chunk->size = static_cast<uint32_t>(layout.size);
    data.chunk->stride = static_cast<int32_t>(layout.stride);
    data.chunk->flags = 0;
    // When the buffer carries a header metadata block, it is stamped with the caller's
    // presentation time and a per-queue sequence number that starts at 1.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->flags = 0;
      header->offset = 0;
      header->pts = static_cast<int64_t>(presentationNs);
      header->dts_offset = 0;
      header->seq = ++sequence_;
    }
    // Hands the filled buffer back to the stream; a negative result is an errno value.
    if (int result = stream_->queueAndTrigger(buffer); result < 0) {
      return fail(VcamError::fromErrno(result, "queue"));
    }
    return {};
  }

 private:
  // Frames are accepted only when there is a stream, the connection is up and the stream is in the
  // streaming state; a paused or failed stream refuses them.
  bool isStreaming() const {
    return stream_ != nullptr && connection_->isConnected() &&
           stream_->state() == StreamState::streaming;
  }

  std::shared_ptr<PipeWireConnection> connection_;
  ObjectId targetSerial_;
  std::unique_ptr<PipeWireStream> stream_;
  // A free buffer taken out by isEmpty() and not yet filled.
  pw_buffer* held_ = nullptr;
  uint64_t sequence_ = 0;
};

}  // namespace

// One connection to the daemon with its registry view of the video nodes.
struct PipeWireVcamClient::Session {
  // A node proxy bound from the registry, together with the hook of its info listener. The session
  // and id fields let the shared static callback find where to store the node's properties.
  struct BoundNode {
    Session* session = nullptr;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  std::shared_ptr<PipeWireConnection> connection;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  // Bound node proxies by global id. Each entry owns its listener hook, which is removed before
  // its proxy is destroyed.
  std::map<uint32_t, std::unique_ptr<BoundNode>> bound;
  NodeDirectory directory;

  // Proxies and the registry are destroyed under the loop lock, so no callback can reach this
  // Session mid-teardown. The connection is released only after the lock is dropped, because its
  // last reference stops and destroys the loop that the lock belongs to.
  ~Session() {
    {
      PipeWireConnection::Lock lock(*connection);
      for (auto& [id, node] : bound) {
        spa_hook_remove(&node->listener);
        pw_proxy_destroy(node->proxy);
      }
      bound.clear();
      if (registry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      }
    }
    connection.reset();
  }

  // Runs on the loop thread for each new global. Only video source and sink nodes are bound. Their
  // properties reach the directory later, through the info event, not here.
  void onGlobal(uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !isVideoDeviceClass(props)) {
      return;
    }
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (proxy == nullptr) {
      return;
    }
    auto node = std::make_unique<BoundNode>();
    node->session = this;
    node->id = id;
    node->proxy = proxy;
    // One event table is shared by every bound node; the BoundNode passed as data tells the
    // callback which node spoke. Info events without properties leave the directory unchanged.
    static const pw_node_events nodeEvents = [] {
      pw_node_events events{};
      events.version = PW_VERSION_NODE_EVENTS;
      events.info = [](void* data, const pw_node_info* info) {
        auto* bound = static_cast<BoundNode*>(data);
        if (info->props != nullptr) {
          bound->session->directory.put(NodeRecord{bound->id, 0, toPropertyMap(info->props)});
        }
      };
      return events;
    }();
    pw_proxy_add_object_listener(proxy, &node->listener, &nodeEvents, node.get());
    bound[id] = std::move(node);
  }

  // Drops the node from the directory and releases its proxy. For globals that were never bound,
  // such as non-video nodes, only directory.remove runs, and the map lookup finds nothing.
  void onGlobalRemove(uint32_t id) {
    directory.remove(id);
    auto it = bound.find(id);
    if (it != bound.end()) {
      spa_hook_remove(&it->second->listener);
      pw_proxy_destroy(it->second->proxy);
      bound.erase(it);
    }
  }
};

PipeWireVcamClient::PipeWireVcamClient(std::string clientName)
    : clientName_(std::move(clientName)) {}

PipeWireVcamClient::~PipeWireVcamClient() = default;

// Reuses the current session while its connection is up; otherwise it discards the session and
// connects afresh. mutex_ serialises callers so that two threads never build two sessions at once.
// Returns null when no daemon answers or when either initial round trip fails.
std::shared_ptr<PipeWireVcamClient::Session> PipeWireVcamClient::session() {
  std::lock_guard guard(mutex_);
  if (session_ && session_->connection->isConnected()) {
    return session_;
  }
  session_.reset();
  auto connection = PipeWireConnection::open(clientName_);
  if (!connection) {
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  session->connection = connection.value();
  {
    PipeWireConnection::Lock lock(*session->connection);
    session->registry = pw_core_get_registry(session->connection->core(), PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                         const spa_dict* props) {
        static_cast<Session*>(data)->onGlobal(id, type, props);
      };
      events.global_remove = [](void* data, uint32_t id) {
        static_cast<Session*>(data)->onGlobalRemove(id);
      };
      return events;
    }();
    // The listener's data is the Session itself, so the Session must stay at one address while
    // registered; holding it in a shared_ptr guarantees that.
    pw_registry_add_listener(session->registry, &session->registryListener, &registryEvents,
                             session.get());
    // Two round trips: the first delivers the globals (and sends the binds), the second the
    // bound nodes' properties.
    if (!session->connection->roundtrip(kLookupTimeout) ||
        !session->connection->roundtrip(kLookupTimeout)) {
      return nullptr;
    }
  }
  session_ = session;
  return session;
}

std::vector<DeviceSummary> PipeWireVcamClient::devices() {
  auto current = session();
  if (!current) {
    return {};
  }
  // The round trips wait with the loop lock held; the thread-loop wait releases the lock while
  // sleeping, so the loop thread can deliver events.
  PipeWireConnection::Lock lock(*current->connection);
  // Nodes announced since the last look are bound now and described by the second round trip.
  current->connection->roundtrip(kLookupTimeout);
  current->connection->roundtrip(kLookupTimeout);
  return current->directory.devices();
}

std::optional<std::string> PipeWireVcamClient::modelUID(ObjectId device) {
  auto current = session();
  if (!current) {
    return std::nullopt;
  }
  PipeWireConnection::Lock lock(*current->connection);
  return current->directory.modelUID(device);
}

std::optional<std::vector<ObjectId>> PipeWireVcamClient::streams(ObjectId device) {
  auto current = session();
  if (!current) {
    return std::nullopt;
  }
  PipeWireConnection::Lock lock(*current->connection);
  return current->directory.streams(device);
}

Result<std::shared_ptr<SinkQueue>, VcamError> PipeWireVcamClient::openSinkQueue(ObjectId device,
                                                                                ObjectId stream) {
  auto current = session();
  if (!current) {
    return fail(VcamError::of(VcamErrorKind::disconnected));
  }
  PipeWireConnection::Lock lock(*current->connection);
  const NodeRecord* node = current->directory.streamNode(device, stream);
  if (node == nullptr) {
    return fail(VcamError::of(VcamErrorKind::noSuchObject));
  }
  // Only Video/Sink nodes can be written into, so a source stream of the same device is refused
  // here.
  auto it = node->properties.find(PW_KEY_MEDIA_CLASS);
  if (it == node->properties.end() || it->second != "Video/Sink") {
    return fail(VcamError::of(VcamErrorKind::noSuchObject, "not a sink stream"));
  }
  // The queue holds the connection rather than the session, so it keeps working as long as that
  // connection lives. start() must be called before it accepts frames.
  return std::shared_ptr<SinkQueue>(
      std::make_shared<PipeWireSinkQueue>(current->connection, node->serial));
}

}  // namespace vorlane::vcam
