/*
 * Runs CameraCaptureService end to end with the real PipeWire backend against a FakeCameraNode
 * that each test starts itself, so a PipeWire server must be running or the test fails at once.
 * RealCapture builds the service over that backend and a RecordingDelegate, and the tests poll the
 * delegate's recorded reports under its mutex with waitFor until what they expect arrives or 30
 * seconds pass. Node names carry the process ID, so concurrent runs do not pick up each other's
 * camera.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/camera/pipewire_camera_backend.h"
#include "platform/media/jpeg_codec.h"
#include "tests/capture/camera/capture_harness.h"
#include "tests/fakes/camera/face_fixtures.h"
#include "tests/fakes/camera/fake_camera_node.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using testing::FakeCameraNode;
using testing::RecordingDelegate;

// Polls condition every 20 ms until it holds or limit passes, then checks once more, so a
// condition that turns true during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Runs read while holding the delegate's mutex and returns its result, so reads of the recorded
// reports do not race with the service writing new ones.
template <class F>
auto locked(RecordingDelegate& delegate, F&& read) {
  std::lock_guard lock(delegate.mutex);
  return read(delegate);
}

std::string nodeName(const std::string& stem) {
  return stem + "-" + std::to_string(getpid());
}

struct RealCapture {
  explicit RealCapture(std::optional<std::string> selected, int width, int height) {
    LogCenter::shared().setFileLoggingEnabled(false);
    CameraCaptureService::Dependencies deps;
    deps.backend = PipeWireCameraBackend::create();
    service = CameraCaptureService::create(std::move(selected), width, height, 80, deps);
    service->setDelegate(delegate);
  }
  ~RealCapture() {
    service->stop();
    service->queue()->post([] {});
  }
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<CameraCaptureService> service;
};

TEST(CameraCaptureServiceIntegrationTest, CapturesFromAPipeWireCameraAndNoticesItsUnplugging) {
  FakeCameraNode::Options options;
  options.nodeName = nodeName("vorlane-capture-test");
  options.description = "Capture Test Camera";
  options.sizes = {{1280, 720}};
  options.formats = {FakeCameraNode::Format::yuy2};
  options.framesPerSecond = 30;
  auto camera = FakeCameraNode::start(options);
  // A null camera means no node could be started, which the message puts down to a missing
  // PipeWire server.
  ASSERT_TRUE(camera) << "no PipeWire server (run under script/test)";

  // The node offers 1280 × 720 YUY2, but the service is asked for 640 × 360 output, so the JPEGs
  // checked below must have been scaled down.
  RealCapture capture(options.nodeName, 640, 360);
  capture.service->start();
  ASSERT_TRUE(waitFor([&] {
    return locked(*capture.delegate, [&](RecordingDelegate& d) {
      return std::any_of(d.opened.begin(), d.opened.end(),
                         [&](const auto& o) { return o.first == options.nodeName; });
    });
  }));
  // Ten JPEGs show a running stream rather than a single first frame.
  ASSERT_TRUE(waitFor([&] {
    return locked(*capture.delegate, [](RecordingDelegate& d) { return d.jpegs.size() >= 10; });
  }));
  // The 0 is returned only because locked hands back whatever read returns; nothing uses it.
  locked(*capture.delegate, [](RecordingDelegate& d) {
    EXPECT_TRUE(d.failures.empty()) << d.failures.front();
    auto info = readJpegInfo(d.jpegs.back()->data(), d.jpegs.back()->size());
    EXPECT_TRUE(info.ok());
    EXPECT_EQ(info.value(), (JpegInfo{640, 360}));
    EXPECT_EQ(d.jpegHeights.back(), 360);
    return 0;
  });

  // Unplugging: the delegate hears of it, and the camera is no longer the open one.
  camera.reset();
  // Destroying the node unplugs it: the change report comes first, then either the no-camera
  // failure or another camera being opened, depending on which other cameras the machine has.
  ASSERT_TRUE(waitFor([&] {
    return locked(*capture.delegate, [](RecordingDelegate& d) { return d.camerasChanged >= 1; });
  }));
  EXPECT_TRUE(waitFor([&] {
    return locked(*capture.delegate, [&](RecordingDelegate& d) {
      const bool failed = std::find(d.failures.begin(), d.failures.end(),
                                    "No camera device available") != d.failures.end();
      const bool other = !d.opened.empty() && d.opened.back().first != options.nodeName;
      return failed || other;
    });
  }));
}

TEST(CameraCaptureServiceIntegrationTest, ANeutralFaceInTheOvalIsReadyAndPhotographed) {
  FakeCameraNode::Options options;
  options.nodeName = nodeName("vorlane-face-test");
  options.description = "Face Test Camera";
  options.sizes = {{1280, 720}};
  options.framesPerSecond = 15;
  // The still is a face fixture placed within the guide; readiness is only reported once
  // setChecksFacing turns the checks on after start.
  options.still = testing::faceInGuide(testing::FaceFixture::graceHopper);
  auto camera = FakeCameraNode::start(options);
  ASSERT_TRUE(camera) << "no PipeWire server (run under script/test)";

  RealCapture capture(options.nodeName, 1280, 720);
  capture.service->start();
  capture.service->setChecksFacing(true);
  // Waits for the latest readiness report to be true, not just for any report.
  ASSERT_TRUE(waitFor([&] {
    return locked(*capture.delegate,
                  [](RecordingDelegate& d) { return !d.readiness.empty() && d.readiness.back(); });
  })) << "the face never became ready";
  // Ask for the photo while the face is ready. Under a sanitizer on a busy machine one check can
  // outlast the photo's half-second freshness, so the request is repeated while ready.
  ASSERT_TRUE(waitFor(
      [&] {
        // Until a reference arrives, each poll asks for the photo again and then waits 200 ms
        // before the next check.
        const bool done =
            locked(*capture.delegate, [](RecordingDelegate& d) { return !d.references.empty(); });
        if (!done) {
          capture.service->captureFacePhoto();
          std::this_thread::sleep_for(200ms);
        }
        return done;
      },
      30s))
      << locked(*capture.delegate, [](RecordingDelegate& d) {
           std::string text;
           for (bool r : d.readiness) {
             text += r ? "1" : "0";
           }
           for (auto& f : d.failures) {
             text += " " + f;
           }
           return text;
         });
  locked(*capture.delegate, [](RecordingDelegate& d) {
    // The reference photo is a full 1280 × 720 JPEG, the size the service was created with.
    EXPECT_EQ(d.references[0].kind, FaceReference::Kind::jpeg);
    auto info = readJpegInfo(d.references[0].data->data(), d.references[0].data->size());
    EXPECT_TRUE(info.ok());
    EXPECT_EQ(info.value(), (JpegInfo{1280, 720}));
    return 0;
  });
}

}  // namespace
}  // namespace vorlane
