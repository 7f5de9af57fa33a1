#pragma once

#include <memory>
#include <string>

#include "platform/media/pixel_buffer.h"

// The two face photographs of the tests (small crops of public-domain portraits that Debian
// ships; see tests/capture/camera/fixtures/README.md) and helpers that stage them in a camera
// frame.
namespace vorlane::testing {

enum class FaceFixture {
  graceHopper,  // frontal, neutral, mouth closed, eyes open
  astronaut,    // a broad smile with the teeth showing
};

std::string fixturePath(FaceFixture fixture);

// The photograph as a BGRA picture (aborts the test program when the file is missing).
std::shared_ptr<PixelBuffer> loadFaceFixture(FaceFixture fixture);

// A frame of the given size filled with one grey.
std::shared_ptr<PixelBuffer> blankFrame(int width, int height, uint8_t grey = 128);

// Copies the picture into the frame with its centre at (centreX, centreY), scaled by `scale`,
// rotated clockwise by `degrees` and optionally mirrored left to right; parts outside the frame
// are cut off.
void placePicture(const PixelBuffer& picture, PixelBuffer& frame, double centreX, double centreY,
                  double scale = 1.0, double degrees = 0.0, bool mirrored = false);

// The frame the guide asks for: a 1280 × 720 grey frame with the photograph's face centred in the
// face guide oval (which, for a 1280 × 720 output, is centred at 640, 313).
std::shared_ptr<PixelBuffer> faceInGuide(FaceFixture fixture, double degrees = 0.0,
                                         bool mirrored = false);

}  // namespace vorlane::testing
