/*
 * Builds the waiting picture: makePlaceholderPicture allocates a frame-sized buffer and hands it
 * to drawPlaceholder, which fills the background and then draws the text with the style and
 * placement from the two helper functions.
 */
#include "camera-extension/placeholder.h"

#include "platform/media/scaler.h"
#include "platform/vcam/vcam_types.h"

namespace vorlane::extension {

TextStyle placeholderTextStyle() {
  TextStyle style;
  style.family = "DejaVu Sans Mono";
  style.size = 32;
  style.weight = FontWeight::bold;
  style.color = TextColor{1, 1, 1, 0.7};
  return style;
}

TextDrawing placeholderTextDrawing(int /*width*/, int height) {
  TextDrawing drawing;
  drawing.horizontal = HorizontalPlacement::centredByAdvance;
  drawing.vertical = VerticalPlacement::baselineAtY;
  // Half the height counted from the bottom, in top-down rows.
  drawing.y = height - height * 0.5;
  drawing.mirrored = true;
  return drawing;
}

bool drawPlaceholder(PixelBuffer& picture) {
  fillBgra(picture, kPlaceholderBackground);
  return drawText(picture, kPlaceholderText, placeholderTextStyle(),
                  placeholderTextDrawing(picture.width(), picture.height()));
}

std::shared_ptr<const PixelBuffer> makePlaceholderPicture() {
  auto picture = PixelBuffer::create(vcam::kFrameWidth, vcam::kFrameHeight);
  if (!picture) {
    return nullptr;
  }
  (void)drawPlaceholder(*picture);
  return picture;
}

}  // namespace vorlane::extension
