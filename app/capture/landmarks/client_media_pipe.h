#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/capture/landmarks/face_landmarker_api.h"
#include "platform/base/bytes.h"
#include "platform/dispatch/log_thinner.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/media/jpeg_codec.h"

// Client-side face measurement for Proxy sessions whose server accepts face data: each camera
// JPEG becomes a fixed 281-byte "MPB1" payload (52 expression scores, the face's transformation
// matrix, the mouth-open ratio) computed by the optional face-landmarker library. Without the
// library or its model the feature is unavailable and sessions keep sending JPEG frames.
namespace vorlane {

// The library and its model live in the executable's folder; they are opened by absolute path
// only, so neither LD_LIBRARY_PATH nor the working directory can substitute them.
inline constexpr std::string_view kFaceLandmarkerLibraryName = "libmediapipe.so";
inline constexpr std::string_view kFaceLandmarkerModelName = "face_landmarker.task";

// The serial queue sessions run landmark work on.
inline constexpr std::string_view kLandmarkQueueLabel = "com.vorlane.proxy.mediapipe";
std::shared_ptr<SerialQueue> createLandmarkQueue();

// "MPB1", face flag (1 byte), 52 float32 scores, 16 float32 matrix values, float32 mouth-open
// ratio; numbers little-endian.
inline constexpr std::array<uint8_t, 4> kLandmarkPayloadMagic = {'M', 'P', 'B', '1'};
inline constexpr size_t kLandmarkPayloadSize = 281;
inline constexpr size_t kLandmarkFaceFlagOffset = 4;
inline constexpr size_t kLandmarkScoresOffset = 5;
inline constexpr size_t kLandmarkMatrixOffset = 213;
inline constexpr size_t kLandmarkMouthRatioOffset = 277;

// The 52 blendshape names in payload order.
extern const std::array<std::string_view, 52> kBlendshapeNames;

// The separable blur's nine taps; each is divided by 256 (they sum to 256).
inline constexpr std::array<uint32_t, 9> kLandmarkBlurTaps = {4, 13, 30, 51, 60, 51, 30, 13, 4};

// The first face's mouth gap (landmarks 13 and 14) over its face height (landmarks 10 and 152),
// in pixels of a `width` × `height` picture, in single precision; the height is at least
// 0.000001. 0 when fewer than 153 landmarks are given.
float mouthOpenRatio(const MpNormalizedLandmark* landmarks, size_t count, int width, int height);

// Blurs 4-byte pixels (`width` × `height`, tightly packed) with kLandmarkBlurTaps horizontally and
// vertically, edges extended; `scratch` holds the horizontal pass (resized as needed).
void blurLandmarkPixels(const uint8_t* source, uint8_t* destination, int width, int height,
                        std::vector<uint16_t>& scratch);

class ClientMediaPipe {
 public:
  // The process-wide instance, loaded once on first use from the executable's folder; null when
  // the library, a function, the model or the landmarker is unavailable (one warning is logged,
  // and loading is never tried again).
  static ClientMediaPipe* shared();

  // Loads from the given absolute paths; null, with the warning logged, when unavailable.
  static std::unique_ptr<ClientMediaPipe> load(const std::filesystem::path& library,
                                               const std::filesystem::path& model);

  // The executable folder's library and model paths, when the executable's path is known.
  static std::optional<std::filesystem::path> defaultLibraryPath();
  static std::optional<std::filesystem::path> defaultModelPath();

  // "MPB1" and 277 zero bytes: no usable face.
  static const Bytes& noFacePayload();

  // The payload of a camera JPEG: the 281-byte payload of the measured face, noFacePayload() when
  // no usable face was found, or none when a stage failed (counted and logged thinned: the first
  // three, then every 300th). Callable from any thread; calls are serialised.
  std::optional<Bytes> landmarkPayload(std::span<const uint8_t> jpeg);

  // Failed frames so far.
  uint64_t errorCount() const;
  // How many times the work buffers were (re)allocated; they follow the frame's pixel count.
  uint64_t workBufferAllocations() const;

  ClientMediaPipe(const ClientMediaPipe&) = delete;
  ClientMediaPipe& operator=(const ClientMediaPipe&) = delete;
  // The library stays loaded and the landmarker alive for the life of the process.
  ~ClientMediaPipe() = default;

 private:
  struct Functions {
    MpFaceLandmarkerDetectImageFn detect = nullptr;
    MpFaceLandmarkerCloseResultFn closeResult = nullptr;
    MpImageCreateFromUint8DataFn createImage = nullptr;
    MpImageFreeFn freeImage = nullptr;
    MpErrorFreeFn freeError = nullptr;
  };
  ClientMediaPipe(const Functions& functions, void* landmarker);

  std::optional<Bytes> landmarkPayloadLocked(std::span<const uint8_t> jpeg);
  uint8_t* prepareWorkBuffers(int width, int height);
  Bytes payloadFromResult(const MpFaceLandmarkerResult& result, int width, int height) const;
  std::nullopt_t reportFailure(std::string_view stage, std::optional<int32_t> code,
                               char* libraryError);

  mutable std::mutex lock_;
  Functions functions_;
  void* handle_;
  LogThinner failures_{3, 300};
  uint64_t workBufferAllocations_ = 0;
  JpegDecoder decoder_;
  std::vector<uint8_t> rgbx_;
  std::vector<uint8_t> blurred_;
  std::vector<uint8_t> rgb_;
  std::vector<uint16_t> blurScratch_;
};

}  // namespace vorlane
