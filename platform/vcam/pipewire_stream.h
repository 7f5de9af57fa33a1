#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/vcam/node_directory.h"
#include "platform/vcam/pipewire_connection.h"
#include "platform/vcam/pipewire_format.h"

struct pw_stream;
struct pw_buffer;

// A pw_stream of raw video with the buffer negotiation the virtual camera needs. Create, use and
// destroy it with the connection's lock held; its callbacks run on the loop thread with the lock
// held.
namespace vorlane::vcam::detail {

enum class StreamState { error, unconnected, connecting, paused, streaming };

class PipeWireStream {
 public:
  struct Callbacks {
    std::function<void(StreamState previous, StreamState state, const std::string& error)>
        stateChanged;
    // The buffer is about to be unmapped and freed.
    std::function<void(pw_buffer* buffer)> bufferRemoved;
    // Buffers are ready (input) or wanted (output).
    std::function<void()> process;
  };

  struct Options {
    bool output = true;
    // Drives its graph: frames go out when queued instead of waiting for another node's clock.
    bool driver = false;
    bool autoconnect = false;
    std::span<const PixelFormat> formats;
    int minBuffers = 2;
    int preferredBuffers = 4;
    int maxBuffers = 8;
  };

  PipeWireStream(std::shared_ptr<PipeWireConnection> connection, const std::string& name,
                 const PropertyMap& properties, Callbacks callbacks);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Negative error number on failure.
  int connect(const Options& options);
  // Stops the stream; it can be connected again.
  void disconnect();

  pw_stream* stream() const { return stream_; }
  bool valid() const { return stream_ != nullptr; }
  StreamState state() const { return state_; }
  // True once the stream, after connect(), fell back to unconnected: the daemon or the session
  // manager dropped its node.
  bool wasDropped() const { return dropped_; }
  const std::string& error() const { return error_; }
  // The stream's node, once the daemon created it (PW_ID_ANY before).
  uint32_t nodeId() const;
  std::optional<NegotiatedFormat> format() const { return format_; }
  size_t bufferCount() const { return bufferCount_; }
  bool isDriving() const;

  // Queues a filled buffer and, when this stream drives its graph, starts a cycle so it goes out
  // at once.
  int queueAndTrigger(pw_buffer* buffer);

  // Entry points of the stream's C callbacks (loop thread, lock held).
  void stateChangedThunk(int previous, int state, const char* error);
  void paramChangedThunk(uint32_t id, const spa_pod* param);
  void bufferAddedThunk();
  void bufferRemovedThunk(pw_buffer* buffer);
  void processThunk();

 private:
  struct Listener;

  std::shared_ptr<PipeWireConnection> connection_;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<Listener> listener_;
  Callbacks callbacks_;
  Options options_;
  StreamState state_ = StreamState::unconnected;
  std::string error_;
  std::optional<NegotiatedFormat> format_;
  size_t bufferCount_ = 0;
  bool dropped_ = false;
};

}  // namespace vorlane::vcam::detail
