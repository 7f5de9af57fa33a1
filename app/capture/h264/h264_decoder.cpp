/*
 * Decodes H264Frame access units on a worker and hands the pictures back on the owner's queue.
 * decode() splits the Annex B unit into NAL views kept in units_, picks up in-band SPS, PPS and
 * IDR slices, decides whether the current session can be reused or a new one must be opened, and
 * posts a Submission that carries everything the worker needs. runOnWorker decodes with the shared
 * session and posts each outcome to deliver(), which stamps arrival time and guard state on
 * pictures or, on failure, resets and goes back to waiting for a key frame. The generation
 * counter, mirrored in an atomic for the worker, makes both sides drop work and results from any
 * session that reset() has ended.
 */
#include "app/capture/h264/h264_decoder.h"

#include <algorithm>

#include "app/capture/h264/h264_sps.h"
#include "app/core/logging/log_center.h"
#include "platform/base/numbers.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/media/h264/h264_decoder_session.h"

namespace vorlane {

namespace {

constexpr const char* kWorkerLabel = "com.vorlane.proxy.h264decoder";

bool equalBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Parameter sets and stream delimiters stay out of the access units the session decodes: the
// session has its parameter sets already.
bool belongsInSample(int nalType) {
  // Types from kH264NalSps through kH264NalFillerData inclusive are left out; every type below or
  // above that range goes into the sample.
  return nalType < kH264NalSps || nalType > kH264NalFillerData;
}

}  // namespace

// One access unit on its way to the worker and back.
struct H264FrameDecoder::Submission {
  // Weak so that queued results do not keep a destroyed decoder alive; the final hop checks lock()
  // before delivering.
  std::weak_ptr<H264FrameDecoder> decoder;
  std::shared_ptr<Executor> queue;
  // Shared with the decoder, so a reset on the owner's queue does not destroy a session the worker
  // is still using.
  std::shared_ptr<H264DecoderSession> session;
  std::shared_ptr<const std::atomic<uint64_t>> latestGeneration;
  uint64_t generation = 0;
  Bytes sample;
  uint64_t arrivalNs = 0;
  std::shared_ptr<const DemoGuardState> guardState;
  size_t byteCount = 0;
};

std::shared_ptr<H264FrameDecoder> H264FrameDecoder::create(std::shared_ptr<Executor> queue,
                                                           Output output,
                                                           std::shared_ptr<Executor> worker) {
  if (!worker) {
    worker = SerialQueue::create(kWorkerLabel);
  }
  return std::shared_ptr<H264FrameDecoder>(
      new H264FrameDecoder(std::move(queue), std::move(output), std::move(worker)));
}

H264FrameDecoder::H264FrameDecoder(std::shared_ptr<Executor> queue, Output output,
                                   std::shared_ptr<Executor> worker)
    : queue_(std::move(queue)),
      output_(std::move(output)),
      worker_(std::move(worker)),
      latestGeneration_(std::make_shared<std::atomic<uint64_t>>(0)) {}

H264FrameDecoder::~H264FrameDecoder() = default;

void H264FrameDecoder::decode(const Frame& frame) {
  VORLANE_ASSERT_ON(*queue_);
  // units_ is reused across calls to keep its capacity; its views point into frame.accessUnit and
  // are valid only during this call.
  splitAnnexB(frame.accessUnit, units_);

  // Starts from the stored parameter sets; in-band ones replace them, the last SPS and last PPS in
  // the unit winning.
  std::span<const uint8_t> sps = sps_;
  std::span<const uint8_t> pps = pps_;
  // Either the sender's flag or any IDR slice in the unit makes this a key frame.
  bool isKeyFrame = frame.isKeyFrame;
  for (const NalUnitView& unit : units_) {
    switch (unit.type()) {
      case kH264NalIdrSlice:
        isKeyFrame = true;
        break;
      case kH264NalSps:
        sps = unit.bytes;
        break;
      case kH264NalPps:
        pps = unit.bytes;
        break;
      default:
        break;
    }
  }

  if (waitingForKeyFrame_ && !isKeyFrame) {
    return;
  }
  // Parameter sets compare byte for byte, so a key frame that repeats the same SPS and PPS keeps
  // the running session.
  const bool sameParameterSets = session_ && equalBytes(sps, sps_) && equalBytes(pps, pps_);
  if (!sameParameterSets) {
    // A new session needs a frame that can be decoded on its own.
    if (!isKeyFrame || !startSession(sps, pps)) {
      return;
    }
  }
  if (!session_) {
    return;
  }
  // Cleared only once a usable session exists, so failed session starts keep dropping non-key
  // frames.
  waitingForKeyFrame_ = false;

  Bytes sample;
  // The sample is rebuilt in Annex B form from the kept units only, each with annexBStartCode in
  // front; a unit holding only parameter sets yields an empty sample and is dropped here, after
  // any session start it caused.
  for (const NalUnitView& unit : units_) {
    if (belongsInSample(unit.type())) {
      sample.insert(sample.end(), annexBStartCode.begin(), annexBStartCode.end());
      sample.insert(sample.end(), unit.bytes.begin(), unit.bytes.end());
    }
  }
  if (sample.empty()) {
    return;
  }

  auto submission = std::make_shared<Submission>();
  submission->decoder = weak_from_this();
  submission->queue = queue_;
  submission->session = session_;
  submission->latestGeneration = latestGeneration_;
  submission->generation = generation_.current();
  submission->sample = std::move(sample);
  // The arrival stamp is taken now on the owner's queue clock, not when the worker finishes
  // decoding.
  submission->arrivalNs = queue_->clock().uptimeNanos();
  if (frame.guardState) {
    submission->guardState = std::make_shared<const DemoGuardState>(*frame.guardState);
  }
  // The byte count is the whole received access unit, parameter sets included, not the size of the
  // rebuilt sample.
  submission->byteCount = frame.accessUnit.size();
  worker_->post([submission] { runOnWorker(submission); });
}

void H264FrameDecoder::runOnWorker(const std::shared_ptr<Submission>& submission) {
  // A relaxed load is enough here because this is only an early exit; deliver() checks the
  // generation again on the owner's queue.
  if (submission->latestGeneration->load(std::memory_order_relaxed) != submission->generation) {
    return;  // reset since; the owner would drop the result anyway
  }
  // One vector per worker thread is reused for the session's output and cleared after each decoded
  // sample.
  thread_local std::vector<std::shared_ptr<PixelBuffer>> pictures;
  const H264DecodeResult result = submission->session->decode(submission->sample, pictures);

  // Each posted closure copies the submission's fields it needs, so nothing on the owner's queue
  // refers back to the worker's state.
  auto post = [&submission](Outcome outcome, int status, std::shared_ptr<PixelBuffer> picture) {
    submission->queue->post([decoder = submission->decoder, generation = submission->generation,
                             outcome, status, picture = std::move(picture),
                             arrivalNs = submission->arrivalNs, guardState = submission->guardState,
                             byteCount = submission->byteCount]() mutable {
      if (auto self = decoder.lock()) {
        self->deliver(generation, outcome, status, std::move(picture), arrivalNs, guardState,
                      byteCount);
      }
    });
  };
  switch (result.kind) {
    case H264DecodeResult::Kind::refused:
      post(Outcome::refused, result.status, nullptr);
      return;
    case H264DecodeResult::Kind::failed:
      post(Outcome::failed, result.status, nullptr);
      return;
    case H264DecodeResult::Kind::decoded:
      for (auto& picture : pictures) {
        // One sample may yield zero or more pictures; each is posted separately, in the order the
        // session produced them.
        post(Outcome::picture, 0, std::move(picture));
      }
      pictures.clear();
      return;
  }
}

void H264FrameDecoder::deliver(uint64_t generation, Outcome outcome, int status,
                               std::shared_ptr<PixelBuffer> picture, uint64_t arrivalNs,
                               const std::shared_ptr<const DemoGuardState>& guardState,
                               size_t byteCount) {
  VORLANE_ASSERT_ON(*queue_);
  // Results of a session ended by reset() are discarded here, including failures, so a stale
  // failure never resets a newer session.
  if (!generation_.isCurrent(generation)) {
    return;
  }
  switch (outcome) {
    case Outcome::refused:
      handleFailure(status, "H.264 decoder refused a frame");
      return;
    case Outcome::failed:
      handleFailure(status, "H.264 frame failed to decode");
      return;
    case Outcome::picture:
      break;
  }
  if (!picture) {
    return;
  }
  // Arrival time and guard state are stamped here on the owner's queue, overwriting whatever the
  // picture carried.
  picture->arrivalNs = arrivalNs;
  picture->guardState = guardState;
  if (output_) {
    output_(std::move(picture), byteCount);
  }
}

void H264FrameDecoder::reset() {
  VORLANE_ASSERT_ON(*queue_);
  // Advancing once updates both the owner-side check in deliver() and the worker-side early exit
  // in runOnWorker().
  latestGeneration_->store(generation_.advance(), std::memory_order_relaxed);
  session_.reset();
}

bool H264FrameDecoder::startSession(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  // Copies first: the spans may point into the stored parameter sets.
  Bytes newSps(sps.begin(), sps.end());
  Bytes newPps(pps.begin(), pps.end());
  // The old session ends and the generation advances before the new one opens, so even when
  // opening fails no result of the old session is delivered.
  reset();

  std::optional<H264SpsInfo> info;
  if (!newSps.empty() && !newPps.empty()) {
    info = readH264Sps(newSps);
  }
  // An empty SPS or PPS, or an SPS that cannot be read, leaves no session, so later frames return
  // early until a key frame brings usable sets.
  if (!info) {
    log(LogLevel::warning, LogCategory::proxy, "H.264 parameter sets were not usable");
    return false;
  }
  auto opened = H264DecoderSession::open(newSps, newPps);
  if (!opened) {
    log(LogLevel::error, LogCategory::proxy, "H.264 decoder could not start", false,
        {{"status", formatInt(opened.error())}});
    return false;
  }
  // The stored parameter sets change only on success; after a failed start the old bytes remain
  // while session_ is null.
  session_ = std::shared_ptr<H264DecoderSession>(std::move(opened).value());
  sps_ = std::move(newSps);
  pps_ = std::move(newPps);
  log(LogLevel::info, LogCategory::proxy, "H.264 decoder started", false,
      {{"width", formatInt(info->width)}, {"height", formatInt(info->height)}});
  return true;
}

void H264FrameDecoder::handleFailure(int status, const char* message) {
  // Every failure is counted; only those the thinner lets through are logged.
  if (failures_.record()) {
    log(LogLevel::warning, LogCategory::proxy, message, false,
        {{"status", formatInt(status)}, {"count", formatUInt(failures_.count())}});
  }
  // Any failure ends the session and drops everything still under way, and decoding restarts only
  // at the next key frame.
  reset();
  waitingForKeyFrame_ = true;
}

}  // namespace vorlane
