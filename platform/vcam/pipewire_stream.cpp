/*
 * Wraps a pw_stream for raw video. A single static event table forwards every C callback to this
 * object's thunks through the user data pointer. The thunks cache the state, error, negotiated
 * format, buffer count and drop flag. They answer a new format with buffer parameters, call the
 * optional user callbacks, and signal the connection. connect() builds the format offers and flags
 * from Options and keeps the Options for later negotiation. disconnect() and the destructor drain
 * the data loop first.
 */
#include "platform/vcam/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <array>
#include <cerrno>

namespace vorlane::vcam::detail {

struct PipeWireStream::Listener {
  // Registered by address, so it must stay in place until spa_hook_remove.
  spa_hook hook{};
};

namespace {

StreamState toState(int state) {
  switch (static_cast<pw_stream_state>(state)) {
    case PW_STREAM_STATE_ERROR:
      return StreamState::error;
    case PW_STREAM_STATE_UNCONNECTED:
      return StreamState::unconnected;
    case PW_STREAM_STATE_CONNECTING:
      return StreamState::connecting;
    case PW_STREAM_STATE_PAUSED:
      return StreamState::paused;
    case PW_STREAM_STATE_STREAMING:
      return StreamState::streaming;
  }
  // Values outside the known states are treated as error.
  return StreamState::error;
}

const pw_stream_events& streamEvents() {
  // Built once and shared by all streams; the data pointer picks the stream.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state previous, pw_stream_state state,
                         const char* error) {
      static_cast<PipeWireStream*>(data)->stateChangedThunk(previous, state, error);
    };
    e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      static_cast<PipeWireStream*>(data)->paramChangedThunk(id, param);
    };
    // Only counts buffers; the buffer itself is not needed here.
    e.add_buffer = [](void* data, pw_buffer*) {
      static_cast<PipeWireStream*>(data)->bufferAddedThunk();
    };
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
      static_cast<PipeWireStream*>(data)->bufferRemovedThunk(buffer);
    };
    e.process = [](void* data) { static_cast<PipeWireStream*>(data)->processThunk(); };
    return e;
  }();
  return events;
}

}  // namespace

PipeWireStream::PipeWireStream(std::shared_ptr<PipeWireConnection> connection,
                               const std::string& name, const PropertyMap& properties,
                               Callbacks callbacks)
    : connection_(std::move(connection)),
      listener_(std::make_unique<Listener>()),
      callbacks_(std::move(callbacks)) {
  stream_ = pw_stream_new(connection_->core(), name.c_str(), makeProperties(properties));
  if (stream_ != nullptr) {
    pw_stream_add_listener(stream_, &listener_->hook, &streamEvents(), this);
  }
}

PipeWireStream::~PipeWireStream() {
  if (stream_ == nullptr) {
    return;
  }
  // A process trigger still queued on the data loop must not run after the stream is gone.
  connection_->drainDataLoop();
  // Removed first, so no event raised while disconnecting reaches this object.
  spa_hook_remove(&listener_->hook);
  pw_stream_disconnect(stream_);
  pw_stream_destroy(stream_);
}

int PipeWireStream::connect(const Options& options) {
  if (stream_ == nullptr) {
    return -ENOMEM;
  }
  // Kept because paramChangedThunk later reads the buffer counts from it.
  options_ = options;
  // Cleared so that wasDropped() reflects only this connection.
  dropped_ = false;
  // The offers in params point into this storage, so it must live until pw_stream_connect returns.
  std::array<uint8_t, 4096> storage{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
  std::vector<const spa_pod*> params = buildFormatOffers(builder, options.formats);
  // Mapped buffers give a usable data pointer, which readers rely on.
  int flags = PW_STREAM_FLAG_MAP_BUFFERS;
  if (options.driver) {
    flags |= PW_STREAM_FLAG_DRIVER;
  }
  if (options.autoconnect) {
    flags |= PW_STREAM_FLAG_AUTOCONNECT;
  }
  return pw_stream_connect(stream_, options.output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                           PW_ID_ANY, static_cast<pw_stream_flags>(flags), params.data(),
                           static_cast<uint32_t>(params.size()));
}

void PipeWireStream::disconnect() {
  if (stream_ == nullptr) {
    return;
  }
  connection_->drainDataLoop();
  pw_stream_disconnect(stream_);
  dropped_ = false;
}

uint32_t PipeWireStream::nodeId() const {
  return stream_ == nullptr ? PW_ID_ANY : pw_stream_get_node_id(stream_);
}

bool PipeWireStream::isDriving() const {
  return stream_ != nullptr && pw_stream_is_driving(stream_);
}

int PipeWireStream::queueAndTrigger(pw_buffer* buffer) {
  int result = pw_stream_queue_buffer(stream_, buffer);
  if (result < 0) {
    return result;
  }
  // A stream that does not drive the graph waits for the graph's driver to start the cycle.
  if (pw_stream_is_driving(stream_)) {
    pw_stream_trigger_process(stream_);
  }
  return 0;
}

void PipeWireStream::stateChangedThunk(int previous, int state, const char* error) {
  StreamState before = toState(previous);
  state_ = toState(state);
  // Set only when the stream enters unconnected from another state: streaming to unconnected sets
  // it, but unconnected to unconnected does not.
  if (state_ == StreamState::unconnected && before != StreamState::unconnected) {
    dropped_ = true;
  }
  error_ = error != nullptr ? error : "";
  // Leaving paused or streaming clears the format, except on error, where the last format stays
  // readable.
  if (state_ != StreamState::paused && state_ != StreamState::streaming) {
    if (state_ != StreamState::error) {
      format_.reset();
    }
  }
  if (callbacks_.stateChanged) {
    callbacks_.stateChanged(before, state_, error_);
  }
  connection_->signal();
}

void PipeWireStream::paramChangedThunk(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format) {
    return;
  }
  // An unparseable format leaves format_ empty and sends no buffer parameters.
  format_ = parseFormat(param);
  if (!format_) {
    return;
  }
  std::array<uint8_t, 1024> storage{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), storage.size());
  // Buffer sizes follow the negotiated format; counts come from the options (2, 4 and 8 by
  // default).
  std::vector<const spa_pod*> params = buildBufferParams(
      builder, *format_, options_.minBuffers, options_.preferredBuffers, options_.maxBuffers);
  pw_stream_update_params(stream_, params.data(), static_cast<uint32_t>(params.size()));
  connection_->signal();
}

void PipeWireStream::bufferAddedThunk() {
  ++bufferCount_;
  connection_->signal();
}

void PipeWireStream::bufferRemovedThunk(pw_buffer* buffer) {
  // Guards against going below zero if a removal arrives without a matching add.
  if (bufferCount_ > 0) {
    --bufferCount_;
  }
  if (callbacks_.bufferRemoved) {
    callbacks_.bufferRemoved(buffer);
  }
}

void PipeWireStream::processThunk() {
  if (callbacks_.process) {
    callbacks_.process();
  }
}

}  // namespace vorlane::vcam::detail
