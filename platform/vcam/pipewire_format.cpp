/*
 * Translates between the vcam PixelFormat values and SPA raw-video parameters. It builds
 * EnumFormat offers, reads a negotiated Format back, and builds the Buffers and Meta requests
 * sized for that format. Every pod it returns is written into the caller's spa_pod_builder, so the
 * pointers stay valid only as long as that builder's memory does.
 */
#include "platform/vcam/pipewire_format.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace vorlane::vcam::detail {
namespace {

// Maps each PixelFormat to its SPA video format; a value outside the switch gives
// SPA_VIDEO_FORMAT_UNKNOWN.
spa_video_format spaFormat(PixelFormat format) {
  switch (format) {
    case PixelFormat::bgra:
      return SPA_VIDEO_FORMAT_BGRA;
    case PixelFormat::bgrx:
      return SPA_VIDEO_FORMAT_BGRx;
    case PixelFormat::rgba:
      return SPA_VIDEO_FORMAT_RGBA;
    case PixelFormat::rgbx:
      return SPA_VIDEO_FORMAT_RGBx;
    case PixelFormat::yuy2:
      return SPA_VIDEO_FORMAT_YUY2;
    case PixelFormat::i420:
      return SPA_VIDEO_FORMAT_I420;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

// Only members of kSourceFormats can be returned, so a negotiated format outside that list makes
// parseFormat fail.
std::optional<PixelFormat> pixelFormat(uint32_t format) {
  for (PixelFormat candidate : kSourceFormats) {
    if (spaFormat(candidate) == format) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

// Each offer is fixed rather than a range: kFrameWidth by kFrameHeight at kFramesPerSecond/1. A
// peer can therefore only choose among the formats, one object per entry, in the given order.
std::vector<const spa_pod*> buildFormatOffers(spa_pod_builder& builder,
                                              std::span<const PixelFormat> formats) {
  std::vector<const spa_pod*> params;
  for (PixelFormat format : formats) {
    spa_video_info_raw info{};
    info.format = spaFormat(format);
    info.size =
        SPA_RECTANGLE(static_cast<uint32_t>(kFrameWidth), static_cast<uint32_t>(kFrameHeight));
    info.framerate = SPA_FRACTION(static_cast<uint32_t>(kFramesPerSecond), 1);
    params.push_back(spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
  }
  return params;
}

// Accepts only raw video whose format maps back into kSourceFormats and whose width and height are
// each between 1 and 16384; a 0 x 1080 or a 20000 x 1080 format gives nullopt. The frame rate is
// passed through unchecked.
std::optional<NegotiatedFormat> parseFormat(const spa_pod* param) {
  if (param == nullptr) {
    return std::nullopt;
  }
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return std::nullopt;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) {
    return std::nullopt;
  }
  auto format = pixelFormat(info.format);
  if (!format || info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 ||
      info.size.height > 16384) {
    return std::nullopt;
  }
  return NegotiatedFormat{*format, static_cast<int>(info.size.width),
                          static_cast<int>(info.size.height), static_cast<int>(info.framerate.num),
                          static_cast<int>(info.framerate.denom)};
}

// The buffer count is a choice range with preferredBuffers as default, bounded by minBuffers and
// maxBuffers. Each buffer is one block of layout.size bytes at layout.stride, in memfd or plain
// memory. The Meta request adds room for an spa_meta_header, which the writers fill with the
// presentation time and sequence.
std::vector<const spa_pod*> buildBufferParams(spa_pod_builder& builder,
                                              const NegotiatedFormat& format, int minBuffers,
                                              int preferredBuffers, int maxBuffers) {
  const FrameLayout layout = layoutOf(format.format, format.width, format.height);
  std::vector<const spa_pod*> params;
  params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(preferredBuffers, minBuffers, maxBuffers), SPA_PARAM_BUFFERS_blocks,
      SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(layout.size)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(layout.stride)),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))));
  params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))))));
  return params;
}

}  // namespace vorlane::vcam::detail
