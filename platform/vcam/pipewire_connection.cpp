/*
 * Owns one PipeWire client connection: a thread loop, a context on it and a core proxy, made in
 * that order by open() and freed in reverse by the destructor. Core events (done and error) arrive
 * on the loop thread, update pendingSync_, syncDone_ and connected_, and then wake waiters through
 * signal(). roundtrip() and waitUntil() are how callers on other threads block for those changes
 * while holding Lock. The disconnect handler runs from the error event at most once, when the core
 * reports a broken pipe.
 */
#include "platform/vcam/pipewire_connection.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <mutex>

#include "platform/base/fatal.h"

namespace vorlane::vcam::detail {

struct PipeWireConnection::CoreListener {
  spa_hook hook{};
};

namespace {

// pw_init must run before any other libpipewire call; call_once runs it a single time even when
// several threads open connections at once.
void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Does nothing; invoking it with block set is only a way to wait until the data loop has run
// everything queued before it.
int noWork(spa_loop*, bool, uint32_t, const void*, size_t, void*) {
  return 0;
}

}  // namespace

// The result is a new property list that the caller must hand on or free; an empty map gives an
// empty list.
pw_properties* makeProperties(const PropertyMap& properties) {
  pw_properties* result = pw_properties_new(nullptr, nullptr);
  for (const auto& [key, value] : properties) {
    pw_properties_set(result, key.c_str(), value.c_str());
  }
  return result;
}

// Each failure returns early. The shared_ptr then runs the destructor, which frees only what was
// already made, because the remaining members are still null.
Result<std::shared_ptr<PipeWireConnection>, VcamError> PipeWireConnection::open(
    const std::string& clientName) {
  initPipeWireOnce();
  std::shared_ptr<PipeWireConnection> connection(new PipeWireConnection());
  connection->loop_ = pw_thread_loop_new(clientName.c_str(), nullptr);
  if (connection->loop_ == nullptr) {
    return fail(VcamError::fromErrno(-errno, "no loop"));
  }
  connection->context_ = pw_context_new(pw_thread_loop_get_loop(connection->loop_), nullptr, 0);
  if (connection->context_ == nullptr) {
    return fail(VcamError::fromErrno(-errno, "no context"));
  }
  if (pw_thread_loop_start(connection->loop_) < 0) {
    return fail(VcamError::fromErrno(-errno, "loop thread did not start"));
  }

  // Connecting comes after the loop thread starts, because the round trip in connectLocked needs
  // that thread to deliver the done event.
  auto status = connection->connectLocked(clientName);
  if (!status) {
    // The lock is released here, so the loop thread can stop while the connection is destroyed.
    return fail(status.error());
  }
  return connection;
}

// Runs under the loop lock. connected_ is set before the listener is added, so the error callback
// can clear it if the socket breaks. The closing two-second round trip shows that the daemon
// answers.
Status<VcamError> PipeWireConnection::connectLocked(const std::string& clientName) {
  Lock lock(*this);
  pw_properties* properties = pw_properties_new(PW_KEY_APP_NAME, clientName.c_str(), nullptr);
  core_ = pw_context_connect(context_, properties, 0);
  if (core_ == nullptr) {
    return fail(VcamError::of(VcamErrorKind::disconnected));
  }
  connected_ = true;

  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    // Only a done event for the core carrying the sequence number of the latest sync counts.
    // Replies to earlier syncs, such as one from a timed-out round trip, do not end the current
    // wait.
    events.done = [](void* data, uint32_t id, int seq) {
      auto* self = static_cast<PipeWireConnection*>(data);
      if (id == PW_ID_CORE && seq == self->pendingSync_) {
        self->syncDone_ = true;
        self->signal();
      }
    };
    // Only a broken pipe on the core marks the connection lost, and only while it was still
    // connected, so the handler runs once per connection. Other errors are ignored.
    events.error = [](void* data, uint32_t id, int, int res, const char*) {
      auto* self = static_cast<PipeWireConnection*>(data);
      if (id == PW_ID_CORE && res == -EPIPE && self->connected_) {
        self->connected_ = false;
        if (self->onDisconnect_) {
          self->onDisconnect_();
        }
        self->signal();
      }
    };
    return events;
  }();
  listener_ = std::make_unique<CoreListener>();
  pw_core_add_listener(core_, &listener_->hook, &coreEvents, this);
  if (!roundtrip(std::chrono::seconds(2))) {
    return fail(VcamError::of(VcamErrorKind::disconnected));
  }
  return {};
}

// The loop thread stops first, so no callback can run while the listener, core, context and loop
// are freed in turn.
PipeWireConnection::~PipeWireConnection() {
  if (loop_ != nullptr) {
    pw_thread_loop_stop(loop_);
  }
  if (listener_) {
    spa_hook_remove(&listener_->hook);
  }
  if (core_ != nullptr) {
    pw_core_disconnect(core_);
  }
  if (context_ != nullptr) {
    pw_context_destroy(context_);
  }
  if (loop_ != nullptr) {
    pw_thread_loop_destroy(loop_);
  }
}

PipeWireConnection::Lock::Lock(const PipeWireConnection& connection) : loop_(connection.loop_) {
  pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
  pw_thread_loop_unlock(loop_);
}

pw_loop* PipeWireConnection::loop() const {
  return pw_thread_loop_get_loop(loop_);
}

// pw_core_sync returns the sequence number that the done event will echo; if it returns 7, only
// done(core, 7) sets syncDone_. On a connection that is already gone, nothing is sent and the
// result is false.
bool PipeWireConnection::roundtrip(std::chrono::milliseconds timeout) {
  if (!connected_) {
    return false;
  }
  syncDone_ = false;
  pendingSync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  return waitUntil([this] { return syncDone_ || !connected_; }, timeout) && syncDone_;
}

bool PipeWireConnection::waitUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout) {
  // Waiting on the loop thread would block the only thread that could deliver the awaited event,
  // so this is fatal.
  VORLANE_CHECK(!pw_thread_loop_in_thread(loop_), "waiting on the PipeWire loop's own thread");
  timespec deadline{};
  // The deadline is absolute and computed once, so wake-ups that leave done false do not extend
  // the total wait.
  pw_thread_loop_get_time(loop_, &deadline,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  while (!done()) {
    // A nonzero result means the deadline passed. done is checked once more, so a condition that
    // came true at the last moment still counts.
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) {
      return done();
    }
  }
  return true;
}

void PipeWireConnection::signal() {
  pw_thread_loop_signal(loop_, false);
}

void PipeWireConnection::drainDataLoop() {
  pw_data_loop* dataLoop = pw_context_get_data_loop(context_);
  if (dataLoop != nullptr) {
    pw_loop_invoke(pw_data_loop_get_loop(dataLoop), noWork, 0, nullptr, 0, true, nullptr);
  }
}

}  // namespace vorlane::vcam::detail
