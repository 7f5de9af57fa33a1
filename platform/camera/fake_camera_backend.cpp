/*
 * Implements a scripted CameraBackend whose state sits behind one mutex that every stream it hands
 * out shares. openStream creates a StreamState, keeps only a weak reference to it, and returns a
 * FakeCameraStream holding the strong one; start, stop and destruction flip the state's flags
 * under that mutex. unplug, deliverFrame and failStream find streams through the weak references.
 * Like notify, requestAccess and answerAccess, they run callbacks only after releasing the lock,
 * so a callback may call back into the backend.
 */
#include "platform/camera/fake_camera_backend.h"

#include <algorithm>

namespace vorlane {

// running follows start and stop; alive turns false only when the stream object is destroyed. Both
// are read and written under the backend's mutex.
struct FakeCameraBackend::StreamState {
  std::string uniqueID;
  CameraStreamCallbacks callbacks;
  bool running = false;
  bool alive = true;
};

namespace {

class FakeCameraStream final : public CameraStream {
 public:
  // Keeps a reference to the backend's mutex, not to the backend, so the backend must outlive
  // every stream it opened.
  FakeCameraStream(std::shared_ptr<FakeCameraBackend::StreamState> state, std::mutex& mutex)
      : state_(std::move(state)), mutex_(mutex) {}
  // Clears running as well as alive, so the searches stop treating this stream as running even
  // while unplug or deliverFrame still holds a shared copy of the state.
  ~FakeCameraStream() override {
    std::lock_guard lock(mutex_);
    state_->running = false;
    state_->alive = false;
  }
  void start() override {
    std::lock_guard lock(mutex_);
    state_->running = true;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    state_->running = false;
  }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return state_->running;
  }

 private:
  std::shared_ptr<FakeCameraBackend::StreamState> state_;
  std::mutex& mutex_;
};

}  // namespace

std::shared_ptr<FakeCameraBackend> FakeCameraBackend::create() {
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<FakeCameraBackend>(new FakeCameraBackend());
}

void FakeCameraBackend::setDevices(std::vector<CameraDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeCameraBackend::notify(const CameraDevice& device, DeviceEvent event) {
  // Observers are copied under the lock and called without it, in ascending token order, which is
  // registration order. An observer removed during the loop still receives this event.
  std::map<uint64_t, DeviceObserver> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (auto& [token, observer] : observers) {
    observer(device, event);
  }
}

void FakeCameraBackend::plug(const CameraDevice& device) {
  {
    std::lock_guard lock(mutex_);
    // A device plugged twice appears twice, and each unplug removes only the first matching entry.
    devices_.push_back(device);
  }
  notify(device, DeviceEvent::connected);
}

void FakeCameraBackend::unplug(const std::string& uniqueID) {
  std::optional<CameraDevice> removed;
  std::vector<std::shared_ptr<StreamState>> broken;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const CameraDevice& d) { return d.uniqueID == uniqueID; });
    if (found == devices_.end()) {
      // An unknown ID changes nothing and sends no event.
      return;
    }
    removed = *found;
    devices_.erase(found);
    for (auto& weak : streams_) {
      // Only started streams of this camera fail; one that is opened but not started gets no
      // error.
      if (auto stream = weak.lock();
          stream && stream->alive && stream->running && stream->uniqueID == uniqueID) {
        stream->running = false;
        broken.push_back(stream);
      }
    }
  }
  for (auto& stream : broken) {
    if (stream->callbacks.onError) {
      stream->callbacks.onError("the camera stream was disconnected");
    }
  }
  // Streams hear of the failure before observers hear of the disconnection.
  notify(*removed, DeviceEvent::disconnected);
}

void FakeCameraBackend::setAccessStatus(int status) {
  std::lock_guard lock(mutex_);
  accessStatus_ = status;
}

void FakeCameraBackend::setAnswersAccessAtOnce(std::optional<bool> granted) {
  std::lock_guard lock(mutex_);
  answerAtOnce_ = granted;
}

size_t FakeCameraBackend::answerAccess(bool granted) {
  std::vector<std::function<void(bool)>> answers;
  {
    std::lock_guard lock(mutex_);
    answers.swap(pendingAnswers_);
    // The status changes even when no request is pending, and later accessStatus calls report it.
    accessStatus_ = granted ? camera_access::authorized : camera_access::denied;
  }
  for (auto& answer : answers) {
    answer(granted);
  }
  // The pending list was swapped out under the lock, so this counts exactly the requests answered
  // by this call.
  return answers.size();
}

void FakeCameraBackend::failNextOpen(std::string message, std::string uniqueID) {
  std::lock_guard lock(mutex_);
  // Failures queue in order, and each is consumed by a single matching openStream.
  openFailures_.emplace_back(std::move(uniqueID), std::move(message));
}

std::shared_ptr<FakeCameraBackend::StreamState> FakeCameraBackend::runningStream() const {
  // Searches newest first, so with several running streams, frames and failures go to the most
  // recently opened one. Callers must hold mutex_.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (auto stream = it->lock(); stream && stream->alive && stream->running) {
      return stream;
    }
  }
  return nullptr;
}

bool FakeCameraBackend::deliverFrame(std::shared_ptr<PixelBuffer> frame) {
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(mutex_);
    stream = runningStream();
  }
  if (!stream) {
    return false;
  }
  // A refusal from wantsFrame drops the frame without calling onFrame, and the call returns false.
  if (stream->callbacks.wantsFrame && !stream->callbacks.wantsFrame()) {
    return false;
  }
  if (stream->callbacks.onFrame) {
    stream->callbacks.onFrame(std::move(frame));
  }
  return true;
}

void FakeCameraBackend::failStream(const std::string& message) {
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(mutex_);
    stream = runningStream();
    if (stream) {
      // running is cleared before onError runs, so the callback sees the stream stopped, and a
      // second failStream does not reach it again.
      stream->running = false;
    }
  }
  if (stream && stream->callbacks.onError) {
    stream->callbacks.onError(message);
  }
}

std::vector<FakeCameraBackend::OpenRecord> FakeCameraBackend::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

size_t FakeCameraBackend::openCount() const {
  std::lock_guard lock(mutex_);
  return opens_.size();
}

std::optional<std::string> FakeCameraBackend::runningCamera() const {
  std::lock_guard lock(mutex_);
  if (auto stream = runningStream()) {
    return stream->uniqueID;
  }
  return std::nullopt;
}

std::optional<std::string> FakeCameraBackend::openCamera() const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if (auto stream = it->lock(); stream && stream->alive) {
      return stream->uniqueID;
    }
  }
  return std::nullopt;
}

size_t FakeCameraBackend::accessRequestCount() const {
  std::lock_guard lock(mutex_);
  return accessRequests_;
}

size_t FakeCameraBackend::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

std::vector<CameraDevice> FakeCameraBackend::devices() {
  std::lock_guard lock(mutex_);
  return devices_;
}

int FakeCameraBackend::accessStatus() {
  std::lock_guard lock(mutex_);
  return accessStatus_;
}

// The request is always counted. With answerAtOnce_ set, the status is updated and the answer runs
// on this thread before returning; otherwise the answer waits for answerAccess.
void FakeCameraBackend::requestAccess(std::function<void(bool granted)> answer) {
  std::optional<bool> now;
  {
    std::lock_guard lock(mutex_);
    ++accessRequests_;
    now = answerAtOnce_;
    if (!now) {
      pendingAnswers_.push_back(std::move(answer));
      return;
    }
    accessStatus_ = *now ? camera_access::authorized : camera_access::denied;
  }
  answer(*now);
}

uint64_t FakeCameraBackend::addDeviceObserver(DeviceObserver observer) {
  std::lock_guard lock(mutex_);
  // Tokens start at 1 and only increase, so a token is never reused after removal.
  const uint64_t token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void FakeCameraBackend::removeDeviceObserver(uint64_t token) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown or already removed token does nothing.
  observers_.erase(token);
}

Result<std::unique_ptr<CameraStream>, std::string> FakeCameraBackend::openStream(
    const std::string& uniqueID, const CameraStreamRequest& request,
    CameraStreamCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  // The oldest queued failure for this camera, or one queued for any camera, is used up here. It
  // takes precedence over the presence check, and the failed open is not recorded in opens_.
  for (auto it = openFailures_.begin(); it != openFailures_.end(); ++it) {
    if (it->first.empty() || it->first == uniqueID) {
      std::string message = it->second;
      openFailures_.erase(it);
      return fail(std::move(message));
    }
  }
  const bool present = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const CameraDevice& d) { return d.uniqueID == uniqueID; });
  if (!present) {
    return fail(std::string("the camera is not connected"));
  }
  // Only successful opens are recorded. The weak reference stays in streams_ after the stream is
  // destroyed, and the searches skip it because lock() fails or alive is false.
  opens_.push_back(OpenRecord{uniqueID, request});
  auto state = std::make_shared<StreamState>();
  state->uniqueID = uniqueID;
  state->callbacks = std::move(callbacks);
  streams_.push_back(state);
  return std::unique_ptr<CameraStream>(std::make_unique<FakeCameraStream>(state, mutex_));
}

}  // namespace vorlane
