/*
 * Builds camera frames for face tests. It decodes a fixture JPEG into a BGRA PixelBuffer with
 * libjpeg-turbo, fills a grey frame, and copies the picture into a frame at a chosen centre,
 * scale, clockwise rotation and mirroring, using inverse mapping with bilinear sampling.
 * faceInGuide combines these steps, using each fixture's recorded face centre to shift the picture
 * so that the face itself lands on the guide point.
 */
#include "tests/fakes/camera/face_fixtures.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace vorlane::testing {

namespace {

// Where each photograph's face centre lies in its crop (found once with the detector and
// fixed here, so that staging does not depend on the code under test).
struct FixtureInfo {
  const char* file;
  double faceCentreX;
  double faceCentreY;
};

// Each enumerator maps to its file name and face centre in crop pixels.
FixtureInfo info(FaceFixture fixture) {
  switch (fixture) {
    case FaceFixture::graceHopper:
      return {"grace_hopper_face.jpg", 150, 198};
    case FaceFixture::astronaut:
      return {"astronaut_face.jpg", 174, 198};
  }
  // Reached only for a value outside the enumerators, giving an empty name and a zero centre.
  return {"", 0, 0};
}

}  // namespace

std::string fixturePath(FaceFixture fixture) {
  // Joins the fixtures directory macro and the file name with a single slash.
  return std::string(VORLANE_FACE_FIXTURES_DIR) + "/" + info(fixture).file;
}

// The header is read first to size the buffer. The picture is then decoded straight into it, using
// the buffer's stride as the row pitch so any row padding is respected.
std::shared_ptr<PixelBuffer> loadFaceFixture(FaceFixture fixture) {
  const std::string path = fixturePath(fixture);
  std::ifstream file(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  tjhandle handle = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  std::shared_ptr<PixelBuffer> picture;
  // A missing or empty file skips decoding and falls through to the abort below.
  if (!bytes.empty() && tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height,
                                            &subsampling, &colorspace) == 0) {
    picture = PixelBuffer::create(width, height);
    if (tjDecompress2(handle, bytes.data(), bytes.size(), picture->data(), width,
                      static_cast<int>(picture->stride()), height, TJPF_BGRA, 0) != 0) {
      // A decode failure also leaves picture empty, so one error path handles every failure.
      picture.reset();
    }
  }
  // The decoder handle is released before the process may abort.
  tjDestroy(handle);
  if (!picture) {
    std::fprintf(stderr, "cannot read the face fixture %s\n", path.c_str());
    // Aborting instead of returning null lets every caller dereference the result without
    // checking.
    std::abort();
  }
  return picture;
}

// Writes 4 bytes per pixel through row(y), setting the three colour channels to grey and alpha to
// 255. Any stride padding is left untouched.
std::shared_ptr<PixelBuffer> blankFrame(int width, int height, uint8_t grey) {
  auto frame = PixelBuffer::create(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->row(y);
    for (int x = 0; x < width; ++x) {
      row[x * 4 + 0] = row[x * 4 + 1] = row[x * 4 + 2] = grey;
      row[x * 4 + 3] = 255;
    }
  }
  return frame;
}

void placePicture(const PixelBuffer& picture, PixelBuffer& frame, double centreX, double centreY,
                  double scale, double degrees, bool mirrored) {
  // Inverse mapping with bilinear sampling: for every frame pixel, where in the picture it comes
  // from.
  const double radians = degrees * M_PI / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  const double pcx = picture.width() / 2.0;
  const double pcy = picture.height() / 2.0;
  // Half the picture's diagonal times scale bounds every rotation, and 2 more pixels cover
  // sampling spill. For a 300 by 400 picture at scale 1, reach is 252.
  const double reach = std::hypot(picture.width(), picture.height()) * scale / 2 + 2;
  // Clipping to the frame keeps every write inside the buffer.
  const int y0 = std::max(0, static_cast<int>(centreY - reach));
  const int y1 = std::min(frame.height(), static_cast<int>(centreY + reach) + 1);
  const int x0 = std::max(0, static_cast<int>(centreX - reach));
  const int x1 = std::min(frame.width(), static_cast<int>(centreX + reach) + 1);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double dx = (x - centreX) / scale;
      const double dy = (y - centreY) / scale;
      // Undo the clockwise rotation (y grows downwards), then the mirroring.
      double u = c * dx + s * dy;
      const double v = -s * dx + c * dy;
      if (mirrored) {
        u = -u;
      }
      // Subtracting 0.5 aligns pixel centres. For width 300, an offset of 0 maps to 149.5, halfway
      // between pixels 149 and 150.
      const double sx = u + pcx - 0.5;
      const double sy = v + pcy - 0.5;
      // Frame pixels that map outside the picture keep their existing value.
      if (sx < 0 || sy < 0 || sx > picture.width() - 1 || sy > picture.height() - 1) {
        continue;
      }
      // Capping at width minus 2 keeps ix + 1 in range at the far edge. sx = 299 with width 300
      // gives ix = 298 and fx = 1, which takes pixel 299 whole.
      const int ix = std::min(static_cast<int>(sx), picture.width() - 2);
      const int iy = std::min(static_cast<int>(sy), picture.height() - 2);
      const double fx = sx - ix;
      const double fy = sy - iy;
      uint8_t* out = frame.row(y) + x * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const double top =
            picture.row(iy)[ix * 4 + ch] * (1 - fx) + picture.row(iy)[(ix + 1) * 4 + ch] * fx;
        const double bottom = picture.row(iy + 1)[ix * 4 + ch] * (1 - fx) +
                              picture.row(iy + 1)[(ix + 1) * 4 + ch] * fx;
        // Blends the two rows vertically and rounds to the nearest byte.
        out[ch] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
      // Sampled pixels are always opaque.
      out[3] = 255;
    }
  }
}

std::shared_ptr<PixelBuffer> faceInGuide(FaceFixture fixture, double degrees, bool mirrored) {
  auto picture = loadFaceFixture(fixture);
  auto frame = blankFrame(1280, 720);
  const FixtureInfo fixtureInfo = info(fixture);
  // Shift so that the face centre (not the crop centre) lands on the oval's centre.
  const double offsetX = fixtureInfo.faceCentreX - picture->width() / 2.0;
  const double offsetY = fixtureInfo.faceCentreY - picture->height() / 2.0;
  // The offset is mirrored first and then rotated clockwise, the reverse of the order in which
  // placePicture undoes them, so it follows the face wherever the picture turns.
  const double mirroredOffsetX = mirrored ? -offsetX : offsetX;
  const double radians = degrees * M_PI / 180.0;
  const double rx = std::cos(radians) * mirroredOffsetX - std::sin(radians) * offsetY;
  const double ry = std::sin(radians) * mirroredOffsetX + std::cos(radians) * offsetY;
  // The picture centre goes at the guide point minus the turned offset. At 0 degrees without
  // mirroring that is (640 minus offsetX, 313 minus offsetY), which puts the face centre exactly
  // on (640, 313).
  placePicture(*picture, *frame, 640 - rx, 313 - ry, 1.0, degrees, mirrored);
  return frame;
}

}  // namespace vorlane::testing
