#pragma once

#include <memory>

#include "platform/media/pixel_buffer.h"
#include "platform/media/text_picture.h"

// The picture the source shows while no writer feeds the sink: opaque dark grey (0xFF323232) with
// "Waiting for Vorlane..." in a bold monospaced face, white at 70 %, centred, its baseline at half
// height, drawn mirrored (video apps mirror their self-view, so it reads the right way round
// there).
namespace vorlane::extension {

inline constexpr const char* kPlaceholderText = "Waiting for Vorlane...";
inline constexpr uint32_t kPlaceholderBackground = 0xFF323232;

TextStyle placeholderTextStyle();
TextDrawing placeholderTextDrawing(int width, int height);

// Draws the picture into `picture`. When the text cannot be drawn the picture stays plain grey;
// the result tells whether the text is there.
bool drawPlaceholder(PixelBuffer& picture);

// A new 1920 x 1080 placeholder picture.
std::shared_ptr<const PixelBuffer> makePlaceholderPicture();

}  // namespace vorlane::extension
