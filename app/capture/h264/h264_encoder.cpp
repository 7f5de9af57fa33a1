#include "app/capture/h264/h264_encoder.h"

#include <algorithm>

#include "platform/media/h264/shared_bytes_pool.h"

namespace vorlane {

namespace {

// The face photo's encoder and the stream's encoder both live at 30 frames per second.
constexpr int kFrameRate = 30;
// 20 seconds at 30 frames per second.
constexpr int kMaxKeyFrameInterval = 600;
constexpr size_t kMinimumPayloadCapacity = 64 * 1024;

// Room for a key frame, several times the average frame at the bit rate, so payload buffers
// rarely have to grow once encoding runs.
size_t payloadCapacity(int bitrateKbps) {
  const size_t averageFrameBytes = static_cast<size_t>(bitrateKbps) * 1000 / 8 / kFrameRate;
  return std::max(kMinimumPayloadCapacity, averageFrameBytes * 8);
}

}  // namespace

std::unique_ptr<H264FrameEncoder> H264FrameEncoder::create(int width, int height, int bitrateKbps,
                                                           Output output) {
  H264EncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.bitrateKbps = bitrateKbps;
  settings.frameRate = kFrameRate;
  settings.maxKeyFrameInterval = kMaxKeyFrameInterval;
  auto session = H264EncoderSession::create(settings);
  if (!session) {
    return nullptr;
  }
  return std::unique_ptr<H264FrameEncoder>(
      new H264FrameEncoder(width, height, bitrateKbps, std::move(output), std::move(session)));
}

H264FrameEncoder::H264FrameEncoder(int width, int height, int bitrateKbps, Output output,
                                   std::unique_ptr<H264EncoderSession> session)
    : width_(width),
      height_(height),
      bitrateKbps_(bitrateKbps),
      output_(std::move(output)),
      session_(std::move(session)),
      bytesPool_(std::make_shared<SharedBytesPool>(8, payloadCapacity(bitrateKbps))) {
  scratch_.data.reserve(payloadCapacity(bitrateKbps));
}

H264FrameEncoder::~H264FrameEncoder() {
  invalidate();
}

bool H264FrameEncoder::encode(const PixelBuffer& picture, std::optional<uint64_t> presentationNs) {
  if (!session_) {
    return false;
  }
  const bool forceKeyFrame = takeKeyFrameRequest();
  const int64_t pts = nextPts_++;
  presentationBySlot_[static_cast<size_t>(pts) % kPresentationSlots] = presentationNs;
  const H264EncodeStatus status = session_->encode(picture, pts, forceKeyFrame, scratch_);
  if (status == H264EncodeStatus::failed) {
    // A refused picture was never coded, so a requested key frame is still owed.
    if (forceKeyFrame) {
      requestKeyFrame();
    }
    return false;
  }
  deliver(status);
  return true;
}

void H264FrameEncoder::requestKeyFrame() {
  std::lock_guard guard(lock_);
  wantsKeyFrame_ = true;
}

bool H264FrameEncoder::takeKeyFrameRequest() {
  std::lock_guard guard(lock_);
  const bool wanted = wantsKeyFrame_;
  wantsKeyFrame_ = false;
  return wanted;
}

void H264FrameEncoder::invalidate() {
  if (!session_) {
    return;
  }
  for (;;) {
    const H264EncodeStatus status = session_->flush(scratch_);
    if (status == H264EncodeStatus::pending || status == H264EncodeStatus::failed) {
      break;
    }
    deliver(status);
  }
  session_.reset();
}

void H264FrameEncoder::deliver(H264EncodeStatus status) {
  switch (status) {
    case H264EncodeStatus::encoded: {
      H264EncodedFrame frame;
      frame.accessUnit = bytesPool_->copyOf(scratch_.data);
      frame.isKeyFrame = scratch_.isKeyFrame;
      frame.presentationNs =
          presentationBySlot_[static_cast<size_t>(scratch_.pts) % kPresentationSlots];
      if (output_) {
        output_(frame);
      }
      return;
    }
    case H264EncodeStatus::unconvertible:
      // No output for this frame; the next one must be decodable on its own.
      requestKeyFrame();
      return;
    case H264EncodeStatus::pending:
    case H264EncodeStatus::failed:
      return;
  }
}

}  // namespace vorlane
