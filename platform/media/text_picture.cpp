/*
 * Measures and draws one line of text with Pango on Cairo image surfaces, drawing directly into
 * the caller's BGRA pixels. measureText and drawText both build their layout through makeLayout,
 * so measuring and drawing use the same font, size, weight and fixed hinting and antialias
 * options. metricsOf turns Pango's fixed-point extents into points relative to the logical box.
 * drawText sets up the context first (optional background, mirroring, then scale), because the
 * layout is made for the context's current transformation. It then turns the placement modes into
 * a start point and shows the layout.
 */
#include "platform/media/text_picture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <climits>
#include <memory>

#include "platform/base/strings.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration and font caches for the life of the process and frees
// them only in FcFini, which Pango forbids while its font maps live; leak checks of every program
// that draws text would report them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace vorlane {

namespace {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
  void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* description) const {
    pango_font_description_free(description);
  }
};
struct FontOptionsDeleter {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};

using Surface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;
using Layout = std::unique_ptr<PangoLayout, GObjectDeleter>;

// The final return covers values outside the three enumerators, since the switch has no default.
PangoWeight pangoWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::regular:
      return PANGO_WEIGHT_NORMAL;
    case FontWeight::semibold:
      return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold:
      return PANGO_WEIGHT_BOLD;
  }
  return PANGO_WEIGHT_NORMAL;
}

// One line of text laid out for the context's current transformation. Metric hinting is off so
// that measurements do not depend on the scale the text is drawn at.
Layout makeLayout(cairo_t* cairo, std::string_view text, const TextStyle& style) {
  // Rejects invalid UTF-8, text whose length does not fit Pango's int length, and non-positive
  // sizes; callers treat nullptr as failure.
  if (!isValidUtf8(text) || text.size() > static_cast<size_t>(INT_MAX) || style.size <= 0) {
    return nullptr;
  }
  Layout layout(pango_cairo_create_layout(cairo));
  if (layout == nullptr) {
    return nullptr;
  }
  std::unique_ptr<cairo_font_options_t, FontOptionsDeleter> options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  // The options are set on the layout's context, and pango_layout_context_changed must follow so
  // that the layout picks them up.
  pango_cairo_context_set_font_options(pango_layout_get_context(layout.get()), options.get());
  pango_layout_context_changed(layout.get());

  std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> font(pango_font_description_new());
  pango_font_description_set_family(font.get(), style.family.c_str());
  // An absolute size is taken in user units rather than being converted from typographic points,
  // so 12 means 12 units before drawing.scale. PANGO_SCALE (1024) converts to Pango units.
  pango_font_description_set_absolute_size(font.get(), style.size * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), pangoWeight(style.weight));
  pango_layout_set_font_description(layout.get(), font.get());
  // Single-paragraph mode shows line separators as glyphs instead of breaking lines, which keeps
  // the text on one line.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

// Pango extents are in 1/PANGO_SCALE units with the logical origin possibly non-zero; ink and
// baseline are shifted to the logical top-left. Example: logical.y 0 and baseline 11264 give
// baseline 11.
TextMetrics metricsOf(PangoLayout* layout) {
  PangoRectangle ink;
  PangoRectangle logical;
  pango_layout_get_extents(layout, &ink, &logical);
  const double unit = PANGO_SCALE;
  TextMetrics metrics;
  metrics.advanceWidth = logical.width / unit;
  metrics.lineHeight = logical.height / unit;
  metrics.baseline = (pango_layout_get_baseline(layout) - logical.y) / unit;
  metrics.inkX = (ink.x - logical.x) / unit;
  metrics.inkY = (ink.y - logical.y) / unit;
  metrics.inkWidth = ink.width / unit;
  metrics.inkHeight = ink.height / unit;
  return metrics;
}

}  // namespace

// The 1×1 surface exists only to give a context with an identity transform, so the metrics come
// out in points at scale 1. Rejected input gives all-zero metrics.
TextMetrics measureText(std::string_view text, const TextStyle& style) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  Cairo cairo(cairo_create(surface.get()));
  Layout layout = makeLayout(cairo.get(), text, style);
  if (layout == nullptr) {
    return TextMetrics{};
  }
  return metricsOf(layout.get());
}

bool drawText(PixelBuffer& picture, std::string_view text, const TextStyle& style,
              const TextDrawing& drawing) {
  return drawText(picture.data(), picture.width(), picture.height(), picture.stride(), text, style,
                  drawing);
}

// !(scale > 0) also refuses NaN. A stride above INT_MAX is refused because Cairo takes an int
// stride, and Cairo itself reports a stride that is too small for the width through the surface
// status.
bool drawText(uint8_t* pixels, int pictureWidth, int pictureHeight, size_t stride,
              std::string_view text, const TextStyle& style, const TextDrawing& drawing) {
  if (!(drawing.scale > 0) || pixels == nullptr || pictureWidth <= 0 || pictureHeight <= 0 ||
      stride > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  Surface surface(cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, pictureWidth,
                                                      pictureHeight, static_cast<int>(stride)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return false;
  }
  Cairo cairo(cairo_create(surface.get()));
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) {
    return false;
  }
  if (drawing.background) {
    const TextColor& color = *drawing.background;
    // SOURCE replaces pixels, alpha included, instead of blending over them; OVER is restored so
    // that the text blends onto the background.
    cairo_set_operator(cairo.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cairo.get(), color.red, color.green, color.blue, color.alpha);
    cairo_paint(cairo.get());
    cairo_set_operator(cairo.get(), CAIRO_OPERATOR_OVER);
  }
  if (drawing.mirrored) {
    // Translating and then flipping maps x to pictureWidth − x. This happens before the scale, so
    // the axis is in pixels.
    cairo_translate(cairo.get(), pictureWidth, 0);
    cairo_scale(cairo.get(), -1, 1);
  }
  cairo_scale(cairo.get(), drawing.scale, drawing.scale);

  Layout layout = makeLayout(cairo.get(), text, style);
  if (layout == nullptr) {
    return false;
  }
  const TextMetrics metrics = metricsOf(layout.get());
  // The picture size is converted to points because placement works in the scaled user space.
  const double width = pictureWidth / drawing.scale;
  const double height = pictureHeight / drawing.scale;
  double x = drawing.x;
  switch (drawing.horizontal) {
    case HorizontalPlacement::atX:
      break;
    case HorizontalPlacement::centredByAdvance:
      // Example: 200 px at scale 2 is 100 points; an advance of 40 gives x = 30.
      x = (width - metrics.advanceWidth) * 0.5;
      break;
    case HorizontalPlacement::centredByInk:
      // inkX is subtracted because move_to places the logical origin, not the first inked pixel.
      x = (width - metrics.inkWidth) * 0.5 - metrics.inkX;
      break;
  }
  double y = drawing.y;
  switch (drawing.vertical) {
    case VerticalPlacement::topAtY:
      break;
    case VerticalPlacement::baselineAtY:
      // The logical top goes `baseline` points above y, which puts the baseline on y.
      y = drawing.y - metrics.baseline;
      break;
    case VerticalPlacement::centredByInk:
      y = (height - metrics.inkHeight) * 0.5 - metrics.inkY;
      break;
  }
  const TextColor& color = style.color;
  cairo_set_source_rgba(cairo.get(), color.red, color.green, color.blue, color.alpha);
  cairo_move_to(cairo.get(), x, y);
  pango_cairo_show_layout(cairo.get(), layout.get());
  // Flushing makes sure Cairo has finished writing to the caller's memory; the status checked
  // afterwards covers the drawing.
  cairo_surface_flush(surface.get());
  return cairo_status(cairo.get()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace vorlane
