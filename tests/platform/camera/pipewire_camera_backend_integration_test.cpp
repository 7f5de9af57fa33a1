#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/camera/pipewire_camera_backend.h"
#include "tests/fakes/camera/fake_camera_node.h"

namespace vorlane {
namespace {

using testing::FakeCameraNode;
using namespace std::chrono_literals;

std::string uniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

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

bool listed(PipeWireCameraBackend& backend, const std::string& uniqueID) {
  auto devices = backend.devices();
  return std::any_of(devices.begin(), devices.end(),
                     [&](const CameraDevice& d) { return d.uniqueID == uniqueID; });
}

// Records what the backend reports from its own thread.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<CameraDevice, DeviceEvent>> events;
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  std::shared_ptr<PixelBuffer> latest;
  size_t framesReceived = 0;
  std::vector<std::string> errors;

  CameraStreamCallbacks callbacks() {
    CameraStreamCallbacks c;
    c.onFrame = [this](std::shared_ptr<PixelBuffer> frame) {
      std::lock_guard lock(mutex);
      ++framesReceived;
      // Keep the first two and the latest only, so that the stream's pool recycles the rest.
      if (frames.size() < 2) {
        frames.push_back(frame);
      }
      latest = std::move(frame);
    };
    c.onError = [this](std::string message) {
      std::lock_guard lock(mutex);
      errors.push_back(std::move(message));
    };
    return c;
  }
  size_t frameCount() {
    std::lock_guard lock(mutex);
    return framesReceived;
  }
  size_t errorCount() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
  size_t eventCount(const std::string& uniqueID, DeviceEvent event) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.first.uniqueID == uniqueID && e.second == event;
    }));
  }
};

TEST(PipeWireCameraBackendIntegrationTest, DiscoversOpensAndLosesAFakeCamera) {
  auto backend = PipeWireCameraBackend::create();
  ASSERT_EQ(backend->accessStatus(), camera_access::authorized);
  Recorder recorder;
  const uint64_t token = backend->addDeviceObserver([&](const CameraDevice& d, DeviceEvent e) {
    std::lock_guard lock(recorder.mutex);
    recorder.events.emplace_back(d, e);
  });

  FakeCameraNode::Options options;
  options.nodeName = uniqueName("vorlane-test-camera");
  options.description = "Integration Camera";
  options.sizes = {{640, 360}, {1280, 720}};
  options.formats = {FakeCameraNode::Format::yuy2, FakeCameraNode::Format::bgrx};
  options.framesPerSecond = 20;
  auto camera = FakeCameraNode::start(options);
  ASSERT_TRUE(camera) << "no PipeWire server (run under script/test)";

  ASSERT_TRUE(waitFor([&] { return listed(*backend, options.nodeName); }));
  ASSERT_TRUE(
      waitFor([&] { return recorder.eventCount(options.nodeName, DeviceEvent::connected) == 1; }));
  {
    auto devices = backend->devices();
    auto found = std::find_if(devices.begin(), devices.end(), [&](const CameraDevice& d) {
      return d.uniqueID == options.nodeName;
    });
    ASSERT_NE(found, devices.end());
    EXPECT_EQ(found->displayName, "Integration Camera");
  }

  // The camera's own modes are read, and the 720p one is chosen for a 1080p request.
  const auto modes = backend->modes(options.nodeName);
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(chooseCameraMode(modes, {1920, 1080, 30}),
            (CameraModeChoice{CameraPixelFormat::bgrx, 1280, 720, FrameRate{20, 1}}));

  auto opened = backend->openStream(options.nodeName, {1920, 1080, 30}, recorder.callbacks());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<CameraStream> stream = std::move(opened).value();
  stream->start();
  ASSERT_TRUE(waitFor([&] { return recorder.frameCount() >= 3; }));
  EXPECT_EQ(camera->negotiatedSize(), std::make_pair(1280, 720));

  // Frames arrive at the camera's rate: about 40 in two seconds (generous bounds for loaded
  // machines and sanitizer builds).
  const size_t before = recorder.frameCount();
  std::this_thread::sleep_for(2s);
  const size_t inTwoSeconds = recorder.frameCount() - before;
  EXPECT_GE(inTwoSeconds, 20u);
  EXPECT_LE(inTwoSeconds, 50u);
  {
    std::lock_guard lock(recorder.mutex);
    const auto& frame = recorder.latest;
    EXPECT_EQ(frame->width(), 1280);
    EXPECT_EQ(frame->height(), 720);
    ASSERT_TRUE(frame->presentationNs);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + now.tv_nsec;
    EXPECT_LE(*frame->presentationNs, nowNs);
    EXPECT_LT(nowNs - *frame->presentationNs, 2'000'000'000u) << "on CLOCK_MONOTONIC";
    // The bottom-left corner is background: blue from x, green from y, red 0x40.
    const uint8_t* p = frame->row(719);
    EXPECT_NEAR(p[0], 0, 8);
    EXPECT_NEAR(p[1], 255, 8);
    EXPECT_NEAR(p[2], 0x40, 8);
    EXPECT_EQ(p[3], 255);
    // Each frame owns its memory: earlier frames are separate buffers.
    EXPECT_NE(recorder.frames[0].get(), recorder.frames[1].get());
  }

  // Unplugging: the stream reports an error and the observer hears of it.
  camera.reset();
  EXPECT_TRUE(waitFor(
      [&] { return recorder.eventCount(options.nodeName, DeviceEvent::disconnected) == 1; }));
  EXPECT_TRUE(waitFor([&] { return recorder.errorCount() >= 1; }));
  EXPECT_FALSE(listed(*backend, options.nodeName));
  stream.reset();
  backend->removeDeviceObserver(token);
}

TEST(PipeWireCameraBackendIntegrationTest, AStoppedStreamRestartsOnTheCameraPluggedBackIn) {
  auto backend = PipeWireCameraBackend::create();
  FakeCameraNode::Options options;
  options.nodeName = uniqueName("vorlane-replug");
  options.description = "Replugged Camera";
  options.framesPerSecond = 20;
  auto camera = FakeCameraNode::start(options);
  ASSERT_TRUE(camera) << "no PipeWire server (run under script/test)";
  ASSERT_TRUE(waitFor([&] { return listed(*backend, options.nodeName); }));
  Recorder recorder;
  auto opened = backend->openStream(options.nodeName, {640, 480, 30}, recorder.callbacks());
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::unique_ptr<CameraStream> stream = std::move(opened).value();
  stream->start();
  ASSERT_TRUE(waitFor([&] { return recorder.frameCount() >= 2; }));
  stream->stop();
  camera.reset();
  ASSERT_TRUE(waitFor([&] { return !listed(*backend, options.nodeName); }));
  // While the camera is away, a start fails at once and leaves the stream able to start again.
  stream->start();
  EXPECT_FALSE(stream->isRunning());
  ASSERT_EQ(recorder.errorCount(), 1u);
  EXPECT_EQ(recorder.errors.front(), "the camera is not connected");
  camera = FakeCameraNode::start(options);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(waitFor([&] { return listed(*backend, options.nodeName); }));
  const size_t before = recorder.frameCount();
  stream->start();
  EXPECT_TRUE(waitFor([&] { return recorder.frameCount() >= before + 2; }, 10s));
  EXPECT_EQ(recorder.errorCount(), 1u) << recorder.errors.back();
  stream.reset();
}

TEST(PipeWireCameraBackendIntegrationTest, NeverListsTheVorlaneVirtualCamera) {
  auto backend = PipeWireCameraBackend::create();
  Recorder recorder;
  const uint64_t token = backend->addDeviceObserver([&](const CameraDevice& d, DeviceEvent e) {
    std::lock_guard lock(recorder.mutex);
    recorder.events.emplace_back(d, e);
  });

  // The virtual camera as the extension publishes it: described as "Vorlane". (A node *named*
  // "Vorlane" is left out the same way; that rule is covered without a server, so that this test
  // never shows a second "Vorlane" to other tests running against the same server.)
  FakeCameraNode::Options byDescription;
  byDescription.nodeName = uniqueName("vorlane-virtual");
  byDescription.description = "Vorlane";
  FakeCameraNode::Options lookalike;
  lookalike.nodeName = uniqueName("vorlane-lookalike");
  lookalike.description = "vorlane";  // differs only in case: a real camera
  auto a = FakeCameraNode::start(byDescription);
  auto c = FakeCameraNode::start(lookalike);
  ASSERT_TRUE(a && c);

  ASSERT_TRUE(waitFor([&] { return listed(*backend, lookalike.nodeName); }));
  for (const CameraDevice& device : backend->devices()) {
    EXPECT_NE(device.displayName, "Vorlane");
  }
  EXPECT_FALSE(listed(*backend, byDescription.nodeName));
  EXPECT_FALSE(backend->openStream(byDescription.nodeName, {}, {}).ok());
  a.reset();
  c.reset();
  ASSERT_TRUE(waitFor(
      [&] { return recorder.eventCount(lookalike.nodeName, DeviceEvent::disconnected) == 1; }));
  EXPECT_EQ(recorder.eventCount(lookalike.nodeName, DeviceEvent::connected), 1u);
  std::lock_guard lock(recorder.mutex);
  for (const auto& [device, event] : recorder.events) {
    EXPECT_NE(device.displayName, "Vorlane");
  }
  backend->removeDeviceObserver(token);
}

}  // namespace
}  // namespace vorlane
