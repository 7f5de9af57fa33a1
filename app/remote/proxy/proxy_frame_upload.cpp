// The upward half of a Proxy session: the face reference, camera frames as "JPG1", "MPB1" or
// "H264" messages, frame marks, and the bookkeeping of send completions.

#include <algorithm>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "app/remote/wire/client_messages.h"

namespace vorlane {

namespace {

SharedBytes share(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

// A reference of this kind with bytes to send; one of the other kind is never sent.
bool isUsable(const std::optional<FaceReference>& reference, FaceReference::Kind kind) {
  return reference && reference->kind == kind && reference->data && !reference->data->empty();
}

double millisecondsBetween(MonotonicTime from, MonotonicTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void ProxyRemoteSession::offerJPEG(SharedBytes jpeg) {
  // The newest frame wins: an unsent older one is simply replaced.
  latestCameraJPEG_ = std::move(jpeg);
  hasUnsentFrame_ = true;
  if (state_ == State::streaming) {
    sendNextFrame();
  }
}

// The JPEG road is pulled: at most one frame is in flight, and the newest camera frame waits
// until the previous send completes, so a slow link drops frames instead of queueing them.
void ProxyRemoteSession::sendNextFrame() {
  if (uploadsH264_ || state_ != State::streaming || counters_.inFlightSendCount != 0) {
    return;
  }
  SharedBytes payload;
  if (referencePending_ && isUsable(reference_, FaceReference::Kind::jpeg)) {
    payload = reference_->data;
  } else {
    if (!hasUnsentFrame_ || !latestCameraJPEG_ || latestCameraJPEG_->empty()) {
      return;
    }
    hasUnsentFrame_ = false;
    payload = latestCameraJPEG_;
  }
  referencePending_ = false;
  counters_.inFlightSendCount = 1;

  if (sendsMediaPipe_ && clientMediaPipeEnabled_ && mediaPipe_) {
    extractLandmarks(std::move(payload));
    return;
  }
  sendBinary(share(addFrameHeader(*payload, frameQuality_)));
}

void ProxyRemoteSession::extractLandmarks(SharedBytes jpeg) {
  const std::weak_ptr<ProxyRemoteSession> weak = weak_from_this();
  landmarkQueue_->post(
      [weak, jpeg = std::move(jpeg), landmarker = mediaPipe_, queue = callbackQueue_] {
        const MonotonicTime started = queue->clock().now();
        std::optional<Bytes> payload = landmarker->landmarkPayload(*jpeg);
        const double ms = millisecondsBetween(started, queue->clock().now());
        // Only look: taking a strong reference here could end the session's life on this thread.
        if (weak.expired()) {
          return;
        }
        queue->post([weak, jpeg, payload = std::move(payload), ms]() mutable {
          if (auto self = weak.lock()) {
            self->finishLandmarks(jpeg, std::move(payload), ms);
          }
        });
      });
}

void ProxyRemoteSession::finishLandmarks(const SharedBytes& jpeg, std::optional<Bytes> payload,
                                         double ms) {
  if (state_ != State::streaming) {
    // Streaming stopped meanwhile: nothing goes out, and the newest camera JPEG goes once it
    // resumes.
    counters_.inFlightSendCount =
        counters_.inFlightSendCount > 0 ? counters_.inFlightSendCount - 1 : 0;
    hasUnsentFrame_ = true;
    return;
  }
  if (sendsMediaPipe_ && payload && clientMediaPipeEnabled_) {
    const auto& previous = frameTimings_.clientMediaPipeMs;
    frameTimings_.clientMediaPipeMs = previous ? 0.1 * ms + 0.9 * *previous : ms;
    sendBinary(share(std::move(*payload)));
    return;
  }
  // The server stopped taking face data, the feature was switched off, or extraction failed.
  frameTimings_.clientMediaPipeMs.reset();
  sendBinary(share(addFrameHeader(*jpeg, frameQuality_)));
}

void ProxyRemoteSession::preloadLandmarker() {
  if (!sendsMediaPipe_ || !clientMediaPipeEnabled_ || mediaPipe_) {
    return;
  }
  const std::weak_ptr<ProxyRemoteSession> weak = weak_from_this();
  landmarkQueue_->post([weak, load = loadLandmarker_, queue = callbackQueue_] {
    std::shared_ptr<ProxyFaceLandmarker> landmarker = load();
    if (weak.expired()) {
      return;
    }
    queue->post([weak, landmarker = std::move(landmarker)] {
      if (auto self = weak.lock()) {
        self->mediaPipe_ = landmarker;
      }
    });
  });
}

void ProxyRemoteSession::setClientMediaPipeEnabledOnQueue(bool enabled) {
  clientMediaPipeEnabled_ = enabled;
  if (!enabled) {
    frameTimings_.clientMediaPipeMs.reset();
    return;
  }
  preloadLandmarker();
}

// The H.264 road is pushed: every access unit goes out at once, up to a cap of unacknowledged
// sends; beyond it frames are dropped and one key frame is asked for, so the stream recovers with
// a decodable frame instead of building a backlog.
void ProxyRemoteSession::sendH264(SharedBytes accessUnit, bool isKeyFrame) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  if (!accessUnit) {
    return;
  }
  if (state_ != State::streaming) {
    h264NeedsKeyFrame_ = true;
    return;
  }
  if (h264NeedsKeyFrame_) {
    if (!isKeyFrame) {
      return;
    }
    h264NeedsKeyFrame_ = false;
  }
  if (counters_.inFlightSendCount >= kMaxH264SendsInFlight) {
    h264NeedsKeyFrame_ = true;
    notify([this](ProxyRemoteSessionDelegate& d) { d.proxySessionNeedsKeyFrame(*this); });
    return;
  }
  counters_.inFlightSendCount += 1;
  sendBinary(share(makeH264FrameMessage(isKeyFrame, *accessUnit)));
}

void ProxyRemoteSession::sendReferenceH264() {
  if (!uploadsH264_ || !referencePending_) {
    return;
  }
  referencePending_ = false;
  if (isUsable(reference_, FaceReference::Kind::h264)) {
    counters_.inFlightSendCount += 1;
    sendBinary(share(makeH264FrameMessage(true, *reference_->data)));
  }
}

void ProxyRemoteSession::sendBinary(SharedBytes message) {
  counters_.sentFrameCount += 1;
  // The mark goes ahead of the message whose number completes a multiple of 30.
  markFrameIfNeeded();
  const MonotonicTime sentAt = now();
  if (!transport_->hasTask()) {
    // The connection is ending: nothing goes out and no completion will come.
    return;
  }
  const size_t byteCount = message->size();
  const std::weak_ptr<ProxyRemoteSession> weak = weak_from_this();
  transport_->send(std::move(message),
                   [weak, sentAt, byteCount](const std::optional<ModalTransportError>& error) {
                     if (auto self = weak.lock()) {
                       self->handleSendCompletion(sentAt, byteCount, error);
                     }
                   });
}

void ProxyRemoteSession::markFrameIfNeeded() {
  const uint64_t sent = counters_.sentFrameCount;
  if (!marksFrames_ || sent % kFrameMarkEvery != 0) {
    return;
  }
  // Keep the marks of the last 240 binary messages only.
  const uint64_t cutoff = sent - std::min(sent, kFrameMarkWindow);
  frameMarkSentAt_.erase(frameMarkSentAt_.begin(), frameMarkSentAt_.upper_bound(cutoff));
  if (cutoff >= lastEchoedMarkID_) {
    // No echo came back within the window: the figures are too old to show.
    frameTimings_.roundTripMs.reset();
    frameTimings_.serverMs.reset();
  }
  frameMarkSentAt_[sent] = now();
  ModalFrameMarkRequest mark;
  mark.id = sent;
  sendJSON(mark.encode());
}

void ProxyRemoteSession::handleSendCompletion(MonotonicTime sentAt, size_t byteCount,
                                              const std::optional<ModalTransportError>& error) {
  VORLANE_ASSERT_ON(*callbackQueue_);
  counters_.inFlightSendCount =
      counters_.inFlightSendCount > 0 ? counters_.inFlightSendCount - 1 : 0;
  if (error) {
    // The transport reports the error as its failure afterwards; no resend.
    counters_.failedSendCount += 1;
  } else {
    counters_.completedSendCount += 1;
    const double ms = millisecondsBetween(sentAt, now());
    counters_.sendCompletionTotalMs += ms;
    counters_.sendCompletionMaxMs = std::max(counters_.sendCompletionMaxMs, ms);
    notify(
        [&](ProxyRemoteSessionDelegate& d) { d.proxySessionDidSendFrameBytes(*this, byteCount); });
  }
  sendNextFrame();
}

}  // namespace vorlane
