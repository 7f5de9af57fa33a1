/*
 * Finds frontal faces in a picture and fits 68 landmarks to a found face. The working grey image
 * is kept between the two calls. detectFaces reads the picture as libyuv's ARGB, converts it to
 * grey, and box-filters it down when it is wider than kMaxAnalysisWidth. It then runs dlib's
 * detector and scales the boxes back to picture pixels. landmarks maps a box back into that same
 * grey image, runs the shape predictor and scales the points out again, so it needs a preceding
 * detectFaces, and a new detectFaces replaces the image that earlier boxes refer to. The predictor
 * comes from a per-process cache keyed by model path.
 */
#include "platform/vision/face_analyzer.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <cmath>
#include <map>
#include <mutex>

namespace vorlane {

namespace {

// The model is about 100 MB; every analyzer of the process shares one copy.
Result<std::shared_ptr<const dlib::shape_predictor>, std::string> sharedPredictor(
    const std::string& path) {
  // The cache holds weak pointers: a model stays loaded while some analyzer owns it, and it is
  // read from disk again after the last owner is gone.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const dlib::shape_predictor>> loaded;
  std::lock_guard lock(mutex);
  // operator[] inserts an empty entry for a new path, and lock() on it yields null, so the first
  // call for a path always loads.
  if (auto existing = loaded[path].lock()) {
    return existing;
  }
  auto predictor = std::make_shared<dlib::shape_predictor>();
  try {
    // dlib reports an unreadable or malformed file by throwing; the message goes into the failure
    // text.
    dlib::deserialize(path) >> *predictor;
  } catch (const std::exception& error) {
    return fail("cannot load the face landmark model " + path + ": " + error.what());
  }
  // A model with a different point count would break the fixed 68-point FaceLandmarks, so it is
  // refused and not cached.
  if (predictor->num_parts() != FaceLandmarks::kCount) {
    return fail("the face landmark model " + path + " does not have 68 points");
  }
  // Only a successfully loaded model is recorded; a failed load leaves the entry empty, so the
  // next call retries.
  std::shared_ptr<const dlib::shape_predictor> shared = predictor;
  loaded[path] = shared;
  return shared;
}

}  // namespace

struct FaceAnalyzer::Impl {
  std::shared_ptr<const dlib::shape_predictor> predictor;
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  // Reused across calls, so set_size reallocates only when the picture size changes.
  dlib::array2d<unsigned char> fullGrey;  // only when the picture is wider than the limit
  dlib::array2d<unsigned char> grey;
  // Example: a 1920-wide picture analysed at 640 gives 3.0; a picture at most 640 wide gives 1.0.
  double scale = 1.0;  // picture pixels per analysis pixel
  bool hasPicture = false;
};

Result<std::unique_ptr<FaceAnalyzer>, std::string> FaceAnalyzer::create(
    const std::string& modelPath) {
  auto predictor = sharedPredictor(modelPath);
  if (!predictor) {
    return fail(predictor.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->predictor = predictor.value();
  return std::unique_ptr<FaceAnalyzer>(new FaceAnalyzer(std::move(impl)));
}

FaceAnalyzer::FaceAnalyzer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FaceAnalyzer::~FaceAnalyzer() = default;

std::vector<FaceBox> FaceAnalyzer::detectFaces(const PixelBuffer& picture) {
  Impl& s = *impl_;
  // Cleared first so that an empty picture also makes later landmarks() calls return nothing.
  s.hasPicture = false;
  const int width = picture.width();
  const int height = picture.height();
  if (width <= 0 || height <= 0) {
    return {};
  }
  int analysisWidth = width;
  int analysisHeight = height;
  // Example: 1920 x 1080 becomes 640 x lround(1080 * 640 / 1920) = 640 x 360. The max() keeps a
  // very flat picture at least one row tall.
  if (width > kMaxAnalysisWidth) {
    analysisWidth = kMaxAnalysisWidth;
    analysisHeight = std::max(
        1, static_cast<int>(std::lround(static_cast<double>(height) * kMaxAnalysisWidth / width)));
  }
  s.scale = static_cast<double>(width) / analysisWidth;
  s.grey.set_size(analysisHeight, analysisWidth);
  if (analysisWidth == width) {
    // The picture already fits, so it is converted straight into the analysis image with no
    // intermediate copy.
    libyuv::ARGBToJ400(picture.data(), static_cast<int>(picture.stride()),
                       static_cast<uint8_t*>(dlib::image_data(s.grey)),
                       static_cast<int>(dlib::width_step(s.grey)), width, height);
  } else {
    // The conversion runs at full size and only the grey plane is scaled; the box filter averages
    // the source pixels that fall into each analysis pixel.
    s.fullGrey.set_size(height, width);
    libyuv::ARGBToJ400(picture.data(), static_cast<int>(picture.stride()),
                       static_cast<uint8_t*>(dlib::image_data(s.fullGrey)),
                       static_cast<int>(dlib::width_step(s.fullGrey)), width, height);
    libyuv::ScalePlane(static_cast<const uint8_t*>(dlib::image_data(s.fullGrey)),
                       static_cast<int>(dlib::width_step(s.fullGrey)), width, height,
                       static_cast<uint8_t*>(dlib::image_data(s.grey)),
                       static_cast<int>(dlib::width_step(s.grey)), analysisWidth, analysisHeight,
                       libyuv::kFilterBox);
  }
  s.hasPicture = true;
  std::vector<FaceBox> faces;
  // The detector works in analysis pixels; each rectangle is multiplied by scale. Example: left
  // 100 at scale 3.0 becomes x 300.
  for (const dlib::rectangle& r : s.detector(s.grey)) {
    faces.push_back(
        FaceBox{r.left() * s.scale, r.top() * s.scale, r.width() * s.scale, r.height() * s.scale});
  }
  return faces;
}

std::optional<FaceLandmarks> FaceAnalyzer::landmarks(const FaceBox& face) {
  Impl& s = *impl_;
  if (!s.hasPicture || face.width <= 0 || face.height <= 0) {
    return std::nullopt;
  }
  // This reverses the scaling, and the -1 is there because dlib's right and bottom edges are
  // inclusive. Example: x 300, width 300 at scale 3.0 gives left 100 and right lround(600 / 3) - 1
  // = 199.
  const dlib::rectangle box(std::lround(face.x / s.scale), std::lround(face.y / s.scale),
                            std::lround((face.x + face.width) / s.scale) - 1,
                            std::lround((face.y + face.height) / s.scale) - 1);
  // Runs on s.grey as left by the latest detectFaces, which must be the picture the box came from.
  const dlib::full_object_detection shape = (*s.predictor)(s.grey, box);
  if (shape.num_parts() != FaceLandmarks::kCount) {
    return std::nullopt;
  }
  FaceLandmarks result;
  for (size_t i = 0; i < FaceLandmarks::kCount; ++i) {
    // Example: p.x 100 at scale 3.0 gives (100.5 * 3) - 0.5 = 301.
    const dlib::point& p = shape.part(i);
    // Centre of the analysis pixel, in picture pixels.
    result.points[i] = {(p.x() + 0.5) * s.scale - 0.5, (p.y() + 0.5) * s.scale - 0.5};
  }
  return result;
}

}  // namespace vorlane
