#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/vcam/node_directory.h"
#include "platform/vcam/vcam_types.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_properties;

// One connection to the PipeWire daemon with its own loop thread. Every call into libpipewire
// for objects of this connection happens with the loop locked (Lock), from any thread; the
// loop's own callbacks run with the lock held.
namespace vorlane::vcam::detail {

class PipeWireConnection {
 public:
  // Connects, naming the client `clientName`. Fails with `disconnected` when no daemon answers.
  static Result<std::shared_ptr<PipeWireConnection>, VcamError> open(const std::string& clientName);
  ~PipeWireConnection();
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  // Holds the loop lock (recursive) for its lifetime.
  class Lock {
   public:
    explicit Lock(const PipeWireConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  pw_thread_loop* threadLoop() const { return loop_; }
  pw_loop* loop() const;
  pw_core* core() const { return core_; }
  pw_context* context() const { return context_; }

  // Waits (lock held) until the daemon has handled everything sent before, so that every event
  // it sent before is delivered. False on time-out or when the connection is gone.
  bool roundtrip(std::chrono::milliseconds timeout);
  // Waits (lock held) until `done` holds, re-checking whenever the loop signals; false on
  // time-out. Callbacks that change what `done` reads call signal().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes waitUntil (lock held, from a loop callback).
  void signal();
  // Runs every piece of work already queued for the realtime data loop, so that nothing queued
  // there (a process trigger, say) can run after a stream is torn down. Lock held.
  void drainDataLoop();

  // False once the daemon went away.
  bool isConnected() const { return connected_; }
  // Called on the loop thread when the daemon goes away. Set it before anything can fail.
  void setDisconnectHandler(std::function<void()> handler) { onDisconnect_ = std::move(handler); }

 private:
  PipeWireConnection() = default;
  Status<VcamError> connectLocked(const std::string& clientName);
  struct CoreListener;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<CoreListener> listener_;
  bool connected_ = false;
  int pendingSync_ = -1;
  bool syncDone_ = false;
  std::function<void()> onDisconnect_;
};

// A PipeWire property list holding the given properties; owned by the caller.
pw_properties* makeProperties(const PropertyMap& properties);

}  // namespace vorlane::vcam::detail
