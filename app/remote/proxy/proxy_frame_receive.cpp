// The downward half of a Proxy session: rendered frames (H.264 with an optional guard block, or
// JPEG with or without "JPG1"), their arrival gaps, frame-echo timing and guard-state changes.

#include <string>

#include "app/capture/frames/frame_headers.h"
#include "app/capture/h264/h264_decoder.h"
#include "app/capture/h264/h264_frame_message.h"
#include "app/core/logging/log_center.h"
#include "app/remote/proxy/proxy_remote_session.h"
#include "platform/base/numbers.h"

namespace vorlane {

void ProxyRemoteSession::handleServerBinary(const SharedBytes& data) {
  if (!data) {
    return;
  }
  // Frames are accepted in every state; what does not parse as "H264" is taken as a JPEG.
  std::optional<H264Frame> frame = H264Frame::parse(*data);
  if (!frame) {
    const std::span<const uint8_t> jpeg = stripFrameHeader(std::span<const uint8_t>(*data));
    if (jpeg.empty()) {
      return;
    }
    counters_.receivedFrameCount += 1;
    recordArrivalGap();
    applyFrameEcho();
    // A bare JPEG is handed on as it came, without a copy.
    const SharedBytes delivered = jpeg.size() == data->size()
                                      ? data
                                      : std::make_shared<const Bytes>(jpeg.begin(), jpeg.end());
    notify([&](ProxyRemoteSessionDelegate& d) {
      d.proxySessionDidReceiveJPEGFrame(*this, delivered);
    });
    return;
  }
  counters_.receivedFrameCount += 1;
  recordArrivalGap();
  applyFrameEcho();
  if (frame->guardState) {
    logGuardState(*frame->guardState);
  }
  decodeH264(*frame);
}

void ProxyRemoteSession::recordArrivalGap() {
  const uint64_t nowNs = callbackQueue_->clock().uptimeNanos();
  if (lastArrivalNs_ != 0 && arrivalGapsMs_.size() < kMaxArrivalGaps) {
    arrivalGapsMs_.push_back(static_cast<double>(nowNs - lastArrivalNs_) / 1'000'000.0);
  }
  lastArrivalNs_ = nowNs;
}

// The round trip runs from sending the marked frame to the first rendered frame after its echo;
// the echo only carries the mark's id and the server's own time.
void ProxyRemoteSession::applyFrameEcho() {
  if (!pendingFrameEcho_) {
    return;
  }
  const ModalFrameEcho echo = *pendingFrameEcho_;
  pendingFrameEcho_.reset();
  const auto mark = frameMarkSentAt_.find(echo.id);
  if (mark == frameMarkSentAt_.end()) {
    return;
  }
  frameTimings_.roundTripMs =
      std::chrono::duration<double, std::milli>(now() - mark->second).count();
  frameTimings_.serverMs = echo.serverMs;
  lastEchoedMarkID_ = echo.id;
  frameMarkSentAt_.erase(frameMarkSentAt_.begin(), frameMarkSentAt_.upper_bound(echo.id));
}

void ProxyRemoteSession::logGuardState(const DemoGuardState& guard) {
  guardInfoFrames_ += 1;
  if (guard.hold) {
    guardHoldFrames_ += 1;
  }
  if (guard.hold == guardHolding_) {
    return;
  }
  guardHolding_ = guard.hold;
  std::string why;
  for (size_t i = 0; i < guard.why.size(); ++i) {
    why += (i == 0 ? "" : ", ") + guard.why[i];
  }
  LogMetadata metadata;
  metadata["why"] = guard.why.empty() ? "-" : why;
  if (guard.trust) {
    metadata["trust"] =
        formatFixed(guard.trust->upper, 2) + "/" + formatFixed(guard.trust->lower, 2);
  }
  log(LogLevel::info, LogCategory::proxy, guard.hold ? "guard holds" : "guard released", false,
      std::move(metadata));
}

void ProxyRemoteSession::decodeH264(const H264Frame& frame) {
  if (!h264Decoder_) {
    const std::weak_ptr<ProxyRemoteSession> weak = weak_from_this();
    h264Decoder_ = H264FrameDecoder::create(
        callbackQueue_,
        [weak](std::shared_ptr<PixelBuffer> picture, size_t byteCount) {
          if (auto self = weak.lock()) {
            self->deliverDecodedFrame(picture, byteCount);
          }
        },
        decoderWorker_);
  }
  h264Decoder_->decode(frame);
}

void ProxyRemoteSession::deliverDecodedFrame(const std::shared_ptr<PixelBuffer>& frame,
                                             size_t byteCount) {
  if (wasStopped_) {
    return;
  }
  notify([&](ProxyRemoteSessionDelegate& d) {
    d.proxySessionDidReceiveDecodedFrame(*this, frame, byteCount);
  });
}

}  // namespace vorlane
