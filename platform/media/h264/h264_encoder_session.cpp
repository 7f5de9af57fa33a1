/*
 * Wraps x264 as a real-time H.264 encoder. `create` checks the settings, fills the x264
 * parameters, and allocates one reusable I420 input picture and the encoder, which Impl owns and
 * frees. `encode` converts each BGRA picture into that input picture and hands it to x264.
 * `collect` then rewrites the returned length-prefixed NAL units into Annex B form in the caller's
 * `out`. `flush` encodes with no input to take out pictures x264 still holds, one per call.
 */
#include "platform/media/h264/h264_encoder_session.h"

#include <libyuv/convert_from_argb.h>

#include "platform/media/h264/thread_count.h"

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cstring>

namespace vorlane {

namespace {

// The fastest preset: a 720p frame encodes in about 4 ms on one core (deblocking would add about
// 1 ms and CABAC about 1.5 ms, past the 6 ms budget of the capture path).
constexpr const char* kPreset = "ultrafast";
// Upper bound handed to codecThreadCount; fewer threads are used when the process may run on fewer
// CPUs.
constexpr int kMaxThreads = 4;
constexpr int kMaxDimension = 8192;
// H.264 colour description: ITU-R BT.601 (SMPTE 170M), the matrix of the BGRA → I420 conversion.
constexpr int kColourMatrixBt601 = 6;

// Both sides must be even because I420 halves each dimension for the chroma planes. For example,
// 1280x720 passes and 1279x720 fails.
bool usable(const H264EncoderSettings& s) {
  return s.width >= 16 && s.height >= 16 && s.width <= kMaxDimension && s.height <= kMaxDimension &&
         s.width % 2 == 0 && s.height % 2 == 0 && s.bitrateKbps > 0 && s.frameRate > 0 &&
         s.maxKeyFrameInterval > 0;
}

}  // namespace

// inputAllocated exists because create can fail after making Impl but before x264_picture_alloc
// succeeds. The destructor then must not clean an unallocated picture.
struct H264EncoderSession::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t input;
  bool inputAllocated = false;

  ~Impl() {
    if (encoder) {
      x264_encoder_close(encoder);
    }
    if (inputAllocated) {
      x264_picture_clean(&input);
    }
  }
};

std::unique_ptr<H264EncoderSession> H264EncoderSession::create(
    const H264EncoderSettings& settings) {
  if (!usable(settings)) {
    return nullptr;
  }
  x264_param_t param;
  if (x264_param_default_preset(&param, kPreset, "zerolatency") < 0) {
    return nullptr;
  }
  param.i_log_level = X264_LOG_NONE;
  param.i_csp = X264_CSP_I420;
  param.i_width = settings.width;
  param.i_height = settings.height;
  // The time base is 1/frameRate, so a pts step of 1 is one frame. With b_vfr_input off, rate
  // control follows the fps rather than the pts values.
  param.i_fps_num = static_cast<uint32_t>(settings.frameRate);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = static_cast<uint32_t>(settings.frameRate);
  param.b_vfr_input = 0;
  param.i_threads = h264_internal::codecThreadCount(kMaxThreads);
  // Sliced threads split each frame across threads, so no frames are held back for threading. This
  // keeps delayedFrames at 0.
  param.b_sliced_threads = 1;
  param.i_bframe = 0;
  param.i_keyint_max = settings.maxKeyFrameInterval;
  param.b_open_gop = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = settings.bitrateKbps;
  param.rc.i_lookahead = 0;
  param.i_sync_lookahead = 0;
  // Repeats SPS/PPS before every key frame, so a receiver can start at any IDR.
  param.b_repeat_headers = 1;
  // Length-prefixed output, rewritten with uniform 4-byte start codes (x264's own Annex B output
  // uses 3-byte codes for all but the first slice).
  param.b_annexb = 0;
  param.b_aud = 0;
  param.vui.b_fullrange = 0;
  param.vui.i_colmatrix = kColourMatrixBt601;
  // Only a ceiling: without CABAC, B-frames or the 8x8 transform the stream comes out as
  // Constrained Baseline.
  if (x264_param_apply_profile(&param, "high") < 0) {
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  // Returning here drops impl with inputAllocated still false and encoder null, so its destructor
  // frees nothing.
  if (x264_picture_alloc(&impl->input, X264_CSP_I420, settings.width, settings.height) < 0) {
    return nullptr;
  }
  impl->inputAllocated = true;
  impl->encoder = x264_encoder_open(&param);
  if (!impl->encoder) {
    return nullptr;
  }
  return std::unique_ptr<H264EncoderSession>(new H264EncoderSession(settings, std::move(impl)));
}

H264EncoderSession::H264EncoderSession(const H264EncoderSettings& settings,
                                       std::unique_ptr<Impl> impl)
    : settings_(settings), impl_(std::move(impl)) {}

H264EncoderSession::~H264EncoderSession() = default;

H264EncodeStatus H264EncoderSession::encode(const PixelBuffer& picture, int64_t pts,
                                            bool forceKeyFrame, H264EncodedAccessUnit& out) {
  // The reusable input picture was allocated at the session size, so any other size would overrun
  // or underfill its planes.
  if (picture.width() != settings_.width || picture.height() != settings_.height) {
    return H264EncodeStatus::failed;
  }
  x264_picture_t& input = impl_->input;
  x264_image_t& image = input.img;
  if (libyuv::ARGBToI420(picture.data(), static_cast<int>(picture.stride()), image.plane[0],
                         image.i_stride[0], image.plane[1], image.i_stride[1], image.plane[2],
                         image.i_stride[2], settings_.width, settings_.height) != 0) {
    return H264EncodeStatus::failed;
  }
  // X264_TYPE_AUTO leaves key-frame placement to x264, bounded by i_keyint_max.
  input.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  input.i_pts = pts;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t output;
  // A return of 0 bytes with the picture accepted means x264 produced nothing yet; collect reports
  // that as pending.
  const int bytes = x264_encoder_encode(impl_->encoder, &nals, &nalCount, &input, &output);
  if (bytes < 0) {
    return H264EncodeStatus::failed;
  }
  return collect(nalCount, nals, bytes, &output, out);
}

int H264EncoderSession::delayedFrames() const {
  return x264_encoder_delayed_frames(impl_->encoder);
}

H264EncodeStatus H264EncoderSession::flush(H264EncodedAccessUnit& out) {
  // Each pass feeds no picture. The first pass that yields bytes returns that one access unit, so
  // callers repeat flush until pending.
  while (x264_encoder_delayed_frames(impl_->encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    const int bytes = x264_encoder_encode(impl_->encoder, &nals, &nalCount, nullptr, &output);
    if (bytes < 0) {
      return H264EncodeStatus::failed;
    }
    if (bytes > 0) {
      return collect(nalCount, nals, bytes, &output, out);
    }
  }
  return H264EncodeStatus::pending;
}

H264EncodeStatus H264EncoderSession::collect(int nalCount, void* nalsPointer, int byteCount,
                                             const void* pictureOut, H264EncodedAccessUnit& out) {
  // Zero bytes or no NAL units means no access unit this call.
  if (byteCount == 0 || nalCount <= 0) {
    return H264EncodeStatus::pending;
  }
  const auto* nals = static_cast<const x264_nal_t*>(nalsPointer);
  const auto* picture = static_cast<const x264_picture_t*>(pictureOut);
  // x264 guarantees that the payloads of one call are contiguous in memory.
  std::span<const uint8_t> payload(nals[0].p_payload, static_cast<size_t>(byteCount));
  if (!annexBFromLengthPrefixed(payload, out.data)) {
    out.data.clear();
    return H264EncodeStatus::unconvertible;
  }
  out.isKeyFrame = picture->b_keyframe != 0;
  out.pts = picture->i_pts;
  return H264EncodeStatus::encoded;
}

bool annexBFromLengthPrefixed(std::span<const uint8_t> in, Bytes& out) {
  out.clear();
  size_t offset = 0;
  // Each unit needs a 4-byte length. For example, 00 00 00 02 AA BB becomes 00 00 00 01 AA BB. The
  // length check below keeps offset within in.size(), so the subtraction cannot wrap.
  while (in.size() - offset >= 4) {
    const size_t length =
        (static_cast<size_t>(in[offset]) << 24) | (static_cast<size_t>(in[offset + 1]) << 16) |
        (static_cast<size_t>(in[offset + 2]) << 8) | static_cast<size_t>(in[offset + 3]);
    offset += 4;
    if (length == 0 || length > in.size() - offset) {
      out.clear();
      return false;
    }
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(offset),
               in.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  // Empty input, or only 1 to 3 stray bytes, yields no unit and returns false.
  return !out.empty();
}

}  // namespace vorlane
