/*
 * Decodes H.264 access units with libavcodec and converts each output picture to BGRA in a pooled
 * PixelBuffer. open builds Annex B extradata from the SPS and PPS and sets up a low-delay,
 * slice-threaded decoder capped at kMaxPixels. Impl holds the codec context, packet, frame and
 * packet buffer, and frees them in its destructor. decode copies each access unit into a reusable
 * padded buffer and sends it. It then drains every ready frame through matrixFor and
 * convertToBgra, recreating the pool whenever the picture size changes.
 */
#include "platform/media/h264/h264_decoder_session.h"

#include <libyuv/convert_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>

#include "platform/media/h264/thread_count.h"

namespace vorlane {

namespace {

constexpr int kMaxThreads = 4;
// The four-byte Annex B start code placed before each parameter set in the extradata.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

const libyuv::YuvConstants* matrixFor(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  // Full range comes either from the frame's range flag or from the J pixel formats, which imply
  // it. BT.709 at limited range picks the H709 constants; unspecified or other colorspaces fall
  // back to BT.601.
  const bool fullRange = frame.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                         format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    default:
      return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  }
}

// Converts one decoded picture into `out` (same size). False for pixel formats the stream may
// legally use but this path does not handle (high bit depth).
bool convertToBgra(const AVFrame& frame, PixelBuffer& out) {
  const libyuv::YuvConstants* matrix = matrixFor(frame);
  uint8_t* dst = out.data();
  const int dstStride = static_cast<int>(out.stride());
  const int w = frame.width;
  const int h = frame.height;
  // libyuv's ARGB output is stored as B, G, R, A bytes in memory, which is the BGRA layout; each
  // converter returns 0 on success.
  switch (static_cast<AVPixelFormat>(frame.format)) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return libyuv::I420ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                      frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                      dstStride, matrix, w, h) == 0;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return libyuv::I422ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                      frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                      dstStride, matrix, w, h) == 0;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return libyuv::I444ToARGBMatrix(frame.data[0], frame.linesize[0], frame.data[1],
                                      frame.linesize[1], frame.data[2], frame.linesize[2], dst,
                                      dstStride, matrix, w, h) == 0;
    case AV_PIX_FMT_GRAY8:
      return libyuv::I400ToARGBMatrix(frame.data[0], frame.linesize[0], dst, dstStride, matrix, w,
                                      h) == 0;
    default:
      return false;
  }
}

}  // namespace

struct H264DecoderSession::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // The packet memory, reused whenever the decoder has let go of it.
  AVBufferRef* packetBuffer = nullptr;
  std::shared_ptr<PixelBufferPool> pool;

  // Each free call takes the pointer's address and accepts null, so an Impl left partly built by a
  // failed open is released the same way. Freeing the context also frees the extradata that open
  // gave it.
  ~Impl() {
    av_buffer_unref(&packetBuffer);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

Result<std::unique_ptr<H264DecoderSession>, int> H264DecoderSession::open(
    std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  if (sps.empty() || pps.empty()) {
    return fail(AVERROR_INVALIDDATA);
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) {
    return fail(AVERROR_DECODER_NOT_FOUND);
  }
  auto impl = std::make_unique<Impl>();
  impl->context = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->context || !impl->packet || !impl->frame) {
    return fail(AVERROR(ENOMEM));
  }

  // The parameter sets go in as Annex B extradata; access units then carry slices only.
  const size_t extradataSize = 2 * sizeof(kStartCode) + sps.size() + pps.size();
  // With a 20-byte SPS and a 4-byte PPS the extradata is 4 + 20 + 4 + 4 = 32 bytes. av_mallocz
  // also zeroes the padding after it.
  auto* extradata = static_cast<uint8_t*>(av_mallocz(extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!extradata) {
    return fail(AVERROR(ENOMEM));
  }
  uint8_t* cursor = extradata;
  std::memcpy(cursor, kStartCode, sizeof(kStartCode));
  cursor += sizeof(kStartCode);
  std::memcpy(cursor, sps.data(), sps.size());
  cursor += sps.size();
  std::memcpy(cursor, kStartCode, sizeof(kStartCode));
  cursor += sizeof(kStartCode);
  std::memcpy(cursor, pps.data(), pps.size());
  AVCodecContext* context = impl->context;
  context->extradata = extradata;
  context->extradata_size = static_cast<int>(extradataSize);
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = h264_internal::codecThreadCount(kMaxThreads);
  context->max_pixels = kMaxPixels;

  // On failure, impl's destructor frees the context together with its extradata when impl goes out
  // of scope.
  const int status = avcodec_open2(context, codec, nullptr);
  if (status < 0) {
    return fail(status);
  }
  return std::unique_ptr<H264DecoderSession>(new H264DecoderSession(std::move(impl)));
}

H264DecoderSession::H264DecoderSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H264DecoderSession::~H264DecoderSession() = default;

H264DecodeResult H264DecoderSession::decode(std::span<const uint8_t> accessUnit,
                                            std::vector<std::shared_ptr<PixelBuffer>>& pictures) {
  // Cleared first so that on every return `pictures` holds only this call's output; after a
  // mid-drain failure it still holds the pictures converted before it.
  pictures.clear();
  Impl& impl = *impl_;
  // The bound keeps the size plus padding within the int that buffer and packet sizes use.
  if (accessUnit.empty() || accessUnit.size() > static_cast<size_t>(INT32_MAX / 2)) {
    return {H264DecodeResult::Kind::refused, AVERROR_INVALIDDATA};
  }
  const size_t needed = accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE;
  // The buffer is reused only when it is large enough and writable, meaning the decoder kept no
  // reference from the previous packet. A replacement is never smaller than the old buffer: after
  // a 100000-byte buffer, a 500-byte unit still gets 100000 bytes.
  if (!impl.packetBuffer || !av_buffer_is_writable(impl.packetBuffer) ||
      static_cast<size_t>(impl.packetBuffer->size) < needed) {
    size_t capacity = needed;
    if (impl.packetBuffer) {
      capacity = std::max(capacity, static_cast<size_t>(impl.packetBuffer->size));
    }
    av_buffer_unref(&impl.packetBuffer);
    impl.packetBuffer = av_buffer_alloc(capacity);
    if (!impl.packetBuffer) {
      return {H264DecodeResult::Kind::refused, AVERROR(ENOMEM)};
    }
  }
  std::memcpy(impl.packetBuffer->data, accessUnit.data(), accessUnit.size());
  // The decoder may read input in blocks that run past the data, so the padding after it must be
  // zero.
  std::memset(impl.packetBuffer->data + accessUnit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);

  AVPacket* packet = impl.packet;
  packet->buf = av_buffer_ref(impl.packetBuffer);
  if (!packet->buf) {
    return {H264DecodeResult::Kind::refused, AVERROR(ENOMEM)};
  }
  packet->data = impl.packetBuffer->data;
  packet->size = static_cast<int>(accessUnit.size());
  int status = avcodec_send_packet(impl.context, packet);
  // Dropping the packet's reference after sending leaves the decoder with its own reference if it
  // still needs the data, which is what makes the buffer non-writable next time.
  av_packet_unref(packet);
  if (status < 0) {
    return {H264DecodeResult::Kind::refused, status};
  }

  AVFrame* frame = impl.frame;
  for (;;) {
    status = avcodec_receive_frame(impl.context, frame);
    // EAGAIN means the decoder wants more input, so every ready frame has been drained, even if
    // there were none.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
      return {H264DecodeResult::Kind::decoded, 0};
    }
    if (status < 0) {
      return {H264DecodeResult::Kind::failed, status};
    }
    // A size change, such as a new resolution mid-stream, replaces the pool so that acquired
    // buffers match the frame.
    if (!impl.pool || impl.pool->width() != frame->width || impl.pool->height() != frame->height) {
      impl.pool = PixelBufferPool::create(frame->width, frame->height);
    }
    std::shared_ptr<PixelBuffer> picture = impl.pool->acquire();
    const bool converted = convertToBgra(*frame, *picture);
    // Unreferenced before the check, so the shared frame is empty for the next receive whichever
    // way this returns.
    av_frame_unref(frame);
    if (!converted) {
      return {H264DecodeResult::Kind::failed, AVERROR_PATCHWELCOME};
    }
    pictures.push_back(std::move(picture));
  }
}

}  // namespace vorlane
