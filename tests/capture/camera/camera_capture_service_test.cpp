/*
 * Tests CameraCaptureService and its free helper functions through CaptureHarness, which connects
 * the service to a FakeCameraBackend, a manual queue, a recording delegate and captured logs. The
 * default harness has the single camera cam-a with authorized access; h.run() runs queued work and
 * h.queue->advance() moves time, so timers such as the two-second no-frame check fire only when a
 * test advances past them. Each test checks some mix of the delegate's events in order, what the
 * backend opened and with which request, and the level, visibility and metadata of log entries.
 */
#include "app/capture/camera/camera_capture_service.h"

#include <gtest/gtest.h>

#include "tests/capture/camera/capture_harness.h"

namespace vorlane {
namespace {

using testing::camera;
using testing::CaptureHarness;
using namespace std::chrono_literals;

// Denied and restricted access both fail with this one text.
const char* const kDeniedText =
    "Camera permission denied. Enable Vorlane in System Settings -> Privacy & Security -> Camera";

// chooseCamera takes the selected camera if it is connected, else the opened one if connected,
// else the first device; an empty list gives none. With selected x and opened y, neither among a
// and b, the result is a.
TEST(CameraChoiceTest, FollowsTheChoiceRule) {
  const std::vector<CameraDevice> two = {camera("a", "A"), camera("b", "B")};
  struct Case {
    const char* name;
    std::vector<CameraDevice> devices;
    std::optional<std::string> selected;
    std::optional<std::string> opened;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"empty list", {}, "a", "a", std::nullopt},
      {"selected connected", two, "b", "a", "b"},
      {"selected missing, opened connected", two, "x", "b", "b"},
      {"selected missing, opened missing", two, "x", "y", "a"},
      {"no selection, opened connected", two, std::nullopt, "b", "b"},
      {"nothing set", two, std::nullopt, std::nullopt, "a"},
  };
  for (const Case& c : cases) {
    auto chosen = chooseCamera(c.devices, c.selected, c.opened);
    EXPECT_EQ(chosen ? std::optional(chosen->uniqueID) : std::nullopt, c.expected) << c.name;
  }
}

// Three of the seven devices are left out: vorlane-node by its name, other by its third field and
// Vorlane by its ID; 'lower', named 'vorlane' in lower case, is kept, so the match is
// case-sensitive. The rest sort by name and then ID, putting z-1 before z-2, and 'vorlane' sorts
// after 'Zeta'.
TEST(CameraDiscoveryTest, LeavesOutTheVirtualCameraAndSortsByNameThenID) {
  auto backend = FakeCameraBackend::create();
  backend->setDevices({camera("z-2", "Zeta"), camera("vorlane-node", "Vorlane"),
                       camera("b-1", "Beta"), camera("other", "Webcam", "Vorlane"),
                       camera("Vorlane", "Named like us"), camera("z-1", "Zeta"),
                       camera("lower", "vorlane")});
  testing::ScopedLogCapture logs;
  LogCenter::shared().setFileLoggingEnabled(false);
  std::vector<std::string> ids;
  for (const auto& option : CameraCaptureService::availableCameras(*backend)) {
    ids.push_back(option.uniqueID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"b-1", "z-1", "z-2", "lower"}));
  auto entries = logs->entries();
  // Discovery writes one summary entry whose metadata holds the kept count and the names in sorted
  // order.
  ASSERT_EQ(logs->count("discovered cameras"), 1u);
  const auto& entry = entries.back();
  EXPECT_EQ(entry.metadata.at("count"), "4");
  EXPECT_EQ(entry.metadata.at("names"), "Beta,Zeta,Zeta,vorlane");
}

// Raw strings round-trip through rawValue and back, and parsing is case-sensitive, so 'Authorized'
// gives nothing. System values map 0 to notDetermined, 1 to restricted, 2 to denied and 3 to
// authorized; any other value, negatives included, maps to unknown.
TEST(CameraAuthorizationTest, RawValuesAndSystemValues) {
  using S = CameraAuthorizationStatus;
  const std::pair<S, const char*> raw[] = {{S::notDetermined, "notDetermined"},
                                           {S::denied, "denied"},
                                           {S::restricted, "restricted"},
                                           {S::authorized, "authorized"},
                                           {S::unknown, "unknown"}};
  for (const auto& [status, text] : raw) {
    EXPECT_EQ(rawValue(status), text);
    EXPECT_EQ(cameraAuthorizationStatusFromRawValue(text), status);
  }
  EXPECT_EQ(cameraAuthorizationStatusFromRawValue("Authorized"), std::nullopt);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(0), S::notDetermined);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(1), S::restricted);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(2), S::denied);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(3), S::authorized);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(4), S::unknown);
  EXPECT_EQ(cameraAuthorizationStatusFromSystem(-1), S::unknown);
}

// Each case builds a fresh harness, arranges one fault and expects exactly that one failure
// message and no other.
TEST(CameraCaptureServiceTest, EachFailureHasItsMessage) {
  struct Case {
    const char* name;
    std::function<void(CaptureHarness&)> arrange;
    std::function<void(CaptureHarness&)> act;
    std::string message;
  };
  auto justStart = [](CaptureHarness& h) { h.startRunning(); };
  const Case cases[] = {
      {"denied", [](CaptureHarness& h) { h.backend->setAccessStatus(camera_access::denied); },
       justStart, kDeniedText},
      {"restricted",
       [](CaptureHarness& h) { h.backend->setAccessStatus(camera_access::restricted); }, justStart,
       kDeniedText},
      {"unknown status", [](CaptureHarness& h) { h.backend->setAccessStatus(42); }, justStart,
       "Unknown camera authorization status"},
      {"request refused",
       [](CaptureHarness& h) {
         h.backend->setAccessStatus(camera_access::notDetermined);
         // The fake answers the permission request with a refusal at once, as the 'asked and
         // refused' case in the next test also shows.
         h.backend->setAnswersAccessAtOnce(false);
       },
       justStart, "Camera access denied by user"},
      {"no camera", [](CaptureHarness& h) { h.backend->setDevices({}); }, justStart,
       "No camera device available"},
      {"input fails", [](CaptureHarness& h) { h.backend->failNextOpen("device busy"); }, justStart,
       "Could not create device input: device busy"},
      {"no frames in 2 s", [](CaptureHarness&) {},
       [](CaptureHarness& h) {
         h.startRunning();
         // One millisecond short of two seconds nothing has failed yet; the final millisecond
         // fires the no-frame check.
         h.queue->advance(1999ms);
         EXPECT_TRUE(h.delegate->failures.empty());
         h.queue->advance(1ms);
       },
       "Camera started but no frames were received"},
  };
  for (const Case& c : cases) {
    CaptureHarness h;
    c.arrange(h);
    c.act(h);
    EXPECT_EQ(h.delegate->failures, std::vector<std::string>{c.message}) << c.name;
  }
}

// The entry with that message, or an empty one.
LogEntry logEntry(CaptureHarness& h, const std::string& message) {
  // Returns the first entry with that message; callers compare the message to tell a found entry
  // from the empty default.
  for (const LogEntry& entry : h.logs->entries()) {
    if (entry.message == message) {
      return entry;
    }
  }
  return LogEntry{};
}

// For each access status, checks the delegate's events in order and, for each listed log entry,
// its level, capture category, user visibility and metadata; entries not listed are not checked.
TEST(CameraCaptureServiceTest, LogsAndReportsInOrderWithTheirLevels) {
  struct Logged {
    std::string message;
    LogLevel level;
    bool userVisible;
    LogMetadata metadata;
  };
  struct Case {
    const char* name;
    int access;
    std::optional<bool> answer;
    std::vector<std::string> events;
    std::vector<Logged> logs;
  };
  const Case cases[] = {
      {"authorized",
       camera_access::authorized,
       std::nullopt,
       {"authorization authorized", "open cam-a"},
       {{"AVCaptureSession started", LogLevel::notice, true, {}},
        {"selected device",
         LogLevel::notice,
         false,
         {{"name", "Camera A"},
          {"model", "model"},
          {"manufacturer", "Acme"},
          {"unique_id", "cam-a"}}}}},
      {"denied",
       camera_access::denied,
       std::nullopt,
       {"authorization denied", "fail " + std::string(kDeniedText)},
       {{"camera permission denied", LogLevel::error, true, {{"status", "denied"}}}}},
      {"restricted",
       camera_access::restricted,
       std::nullopt,
       {"authorization restricted", "fail " + std::string(kDeniedText)},
       {{"camera permission denied", LogLevel::error, true, {{"status", "restricted"}}}}},
      {"unknown",
       7,
       std::nullopt,
       {"authorization unknown", "fail Unknown camera authorization status"},
       {{"unknown camera authorization status", LogLevel::error, false, {}}}},
      {"asked and refused",
       camera_access::notDetermined,
       false,
       {"authorization notDetermined", "authorization denied", "fail Camera access denied by user"},
       {{"requesting camera permission", LogLevel::notice, false, {}},
        {"camera permission result", LogLevel::notice, true, {{"granted", "false"}}}}},
      {"asked and granted",
       camera_access::notDetermined,
       true,
       {"authorization notDetermined", "authorization authorized", "open cam-a"},
       {{"camera permission result", LogLevel::notice, true, {{"granted", "true"}}}}},
  };
  // Every case uses one camera, cam-a from Acme, and no saved selection, so the authorized paths
  // open cam-a.
  for (const Case& c : cases) {
    CaptureHarness h(std::nullopt, 1280, 720, 80, {camera("cam-a", "Camera A", "Acme")});
    h.backend->setAccessStatus(c.access);
    // True or false makes the fake answer the request with that value during start; cases that
    // never ask pass nullopt.
    h.backend->setAnswersAccessAtOnce(c.answer);
    h.startRunning();
    // In the asked cases the status is reported twice, notDetermined and then the answer, before
    // the camera opens or the failure is reported.
    EXPECT_EQ(h.delegate->events, c.events) << c.name;
    EXPECT_EQ(logEntry(h, "starting capture").level, LogLevel::notice) << c.name;
    for (const Logged& expected : c.logs) {
      const LogEntry entry = logEntry(h, expected.message);
      EXPECT_EQ(entry.message, expected.message) << c.name;
      EXPECT_EQ(entry.level, expected.level) << c.name << ": " << expected.message;
      EXPECT_EQ(entry.category, LogCategory::capture) << c.name << ": " << expected.message;
      EXPECT_EQ(entry.userVisible, expected.userVisible) << c.name << ": " << expected.message;
      EXPECT_EQ(entry.metadata, expected.metadata) << c.name << ": " << expected.message;
    }
  }

  // A device change is reported before the camera it leads to.
  CaptureHarness h;
  h.startRunning();
  // Unplugging the only camera reports the change before the no-camera failure; plugging cam-b
  // then reports the change before opening it.
  h.backend->unplug("cam-a");
  h.run();
  h.backend->plug(camera("cam-b", "Camera B"));
  h.run();
  EXPECT_EQ(h.delegate->events,
            (std::vector<std::string>{"authorization authorized", "open cam-a", "cameras changed",
                                      "fail No camera device available", "cameras changed",
                                      "open cam-b"}));
}

TEST(CameraCaptureServiceTest, StartReportsTheStatusAndOpensTheCamera) {
  CaptureHarness h;
  h.startRunning();
  EXPECT_EQ(h.delegate->events,
            (std::vector<std::string>{"authorization authorized", "open cam-a"}));
  EXPECT_EQ(h.backend->runningCamera(), "cam-a");
  // The first open asks for the configured 1280 × 720 at 30 frames per second.
  EXPECT_EQ(h.backend->opens().at(0).request, (CameraStreamRequest{1280, 720, 30}));
  auto entries = h.logs->entries();
  auto starting = std::find_if(entries.begin(), entries.end(),
                               [](const LogEntry& e) { return e.message == "starting capture"; });
  ASSERT_NE(starting, entries.end());
  // With no saved camera the selected ID is logged as an empty string, and the target rate is
  // formatted as '30.0'.
  EXPECT_EQ(starting->metadata, (LogMetadata{{"permission", "authorized"},
                                             {"selected_camera_unique_id", ""},
                                             {"target_fps", "30.0"}}));
  EXPECT_EQ(h.logs->count("AVCaptureSession started"), 1u);
}

TEST(CameraCaptureServiceTest, PermissionAnswerAfterStopDoesNotStartTheCamera) {
  CaptureHarness h;
  h.backend->setAccessStatus(camera_access::notDetermined);
  h.service->start();
  h.run();
  // Start asks for permission once and then waits, with no camera opened, for the answer.
  EXPECT_EQ(h.backend->accessRequestCount(), 1u);
  h.service->stop();
  h.run();
  // The answer arrives only after stop has run on the queue.
  EXPECT_EQ(h.backend->answerAccess(true), 1u);
  h.run();
  // The answer is reported, but capture is no longer wanted, so nothing opens.
  EXPECT_EQ(h.delegate->authorizations,
            (std::vector<CameraAuthorizationStatus>{CameraAuthorizationStatus::notDetermined,
                                                    CameraAuthorizationStatus::authorized}));
  EXPECT_EQ(h.backend->openCount(), 0u);
  EXPECT_FALSE(h.backend->runningCamera());
  EXPECT_FALSE(h.snapshot().running);
  // Advancing past two seconds shows that no frame check was armed while access was pending or
  // after stop.
  h.queue->advance(3s);
  EXPECT_TRUE(h.delegate->failures.empty()) << "no frame check was scheduled";

  // Starting again now runs at once.
  h.startRunning();
  EXPECT_EQ(h.backend->runningCamera(), "cam-a");
}

TEST(CameraCaptureServiceTest, PermissionGrantedWhileWantedStartsTheCamera) {
  CaptureHarness h;
  h.backend->setAccessStatus(camera_access::notDetermined);
  h.service->start();
  h.run();
  EXPECT_EQ(h.logs->count("requesting camera permission"), 1u);
  h.backend->answerAccess(true);
  h.run();
  EXPECT_EQ(h.backend->runningCamera(), "cam-a");
  EXPECT_EQ(h.delegate->authorizations.back(), CameraAuthorizationStatus::authorized);
  EXPECT_EQ(h.logs->count("camera permission result"), 1u);
}

TEST(CameraCaptureServiceTest, AStartThatChangesNothingKeepsTheStream) {
  CaptureHarness h;
  h.startRunning();
  // The second start changes neither camera nor settings.
  h.startRunning();
  EXPECT_EQ(h.backend->openCount(), 1u) << "the camera is not reopened";
  EXPECT_EQ(h.backend->observerCount(), 1u) << "observers are registered once";
  EXPECT_EQ(h.delegate->opened.size(), 2u) << "but the open camera is reported again";
  EXPECT_EQ(h.logs->count("AVCaptureSession started"), 1u);

  // A restarted 2 s check still watches the kept stream.
  h.queue->advance(2s);
  EXPECT_EQ(h.delegate->failures,
            std::vector<std::string>{"Camera started but no frames were received"});
  // Once the check failed, the same camera is reopened on the next start.
  h.startRunning();
  // After the no-frame failure the next start reopens the same camera, raising the open count to
  // two.
  EXPECT_EQ(h.backend->openCount(), 2u);
}

TEST(CameraCaptureServiceTest, StopStopsOnceAndKeepsFollowingDevices) {
  CaptureHarness h;
  h.startRunning();
  ASSERT_TRUE(h.push(h.frame()));
  h.service->stop();
  h.run();
  EXPECT_FALSE(h.backend->runningCamera());
  auto entries = h.logs->entries();
  auto stopped = std::find_if(entries.begin(), entries.end(),
                              [](const LogEntry& e) { return e.message == "capture stopped"; });
  ASSERT_NE(stopped, entries.end());
  // One frame was pushed before stop, so the stop entry counts one emitted and none dropped.
  EXPECT_EQ(stopped->metadata, (LogMetadata{{"frames_emitted", "1"}, {"frames_dropped", "0"}}));
  h.service->stop();
  h.run();
  EXPECT_EQ(h.logs->count("capture stopped"), 1u) << "a second stop logs nothing";

  // Device changes still reach the delegate but do not restart capture.
  h.backend->plug(camera("cam-b", "Camera B"));
  h.run();
  EXPECT_EQ(h.delegate->camerasChanged, 1);
  EXPECT_FALSE(h.backend->runningCamera());
  // The statistics timer stopped with capture.
  const size_t before = h.logs->entries().size();
  // Five seconds pass without a single new entry.
  h.queue->advance(5s);
  EXPECT_EQ(h.logs->entries().size(), before);
}

TEST(CameraCaptureServiceTest, SavedCameraMissingOpensTheFirstAndSwitchesBackWhenPlugged) {
  // The saved ID 'saved' is not in the list, and Zed and Able are given out of name order, so
  // opening 'a' shows the name sort.
  CaptureHarness h("saved", 1280, 720, 80, {camera("z", "Zed"), camera("a", "Able")});
  h.startRunning();
  ASSERT_EQ(h.delegate->opened.size(), 1u);
  EXPECT_EQ(h.delegate->opened[0].first, "a") << "first in name order";
  // The second member of an opened report is the selection in force, here the saved ID, not the
  // camera actually opened.
  EXPECT_EQ(h.delegate->opened[0].second, std::optional<std::string>("saved"));
  auto entries = h.logs->entries();
  auto warning = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
    return e.message == "saved camera not connected, using another camera";
  });
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->level, LogLevel::warning);
  EXPECT_EQ(warning->metadata,
            (LogMetadata{{"saved_unique_id", "saved"}, {"using_unique_id", "a"}}));

  // Plugging the saved camera back switches to it, although Able was working.
  h.backend->plug(camera("saved", "Saved Camera"));
  h.run();
  EXPECT_EQ(h.delegate->camerasChanged, 1);
  EXPECT_EQ(h.backend->runningCamera(), "saved");
  EXPECT_EQ(h.delegate->opened.back().first, "saved");
  EXPECT_EQ(h.snapshot().openedCameraUniqueID, "saved");
}

TEST(CameraCaptureServiceTest, UnpluggingTheOnlyCameraAndPluggingOneBack) {
  CaptureHarness h;
  h.startRunning();
  ASSERT_TRUE(h.push(h.frame()));
  h.backend->unplug("cam-a");
  h.run();
  EXPECT_EQ(h.delegate->failures, std::vector<std::string>{"No camera device available"});
  EXPECT_FALSE(h.snapshot().openedCameraUniqueID);
  EXPECT_FALSE(h.backend->openCamera()) << "left without input";
  EXPECT_TRUE(h.snapshot().running) << "the session itself keeps running";

  h.backend->plug(camera("cam-b", "Camera B"));
  h.run();
  // Plugging any camera back restarts capture on it without another start.
  EXPECT_EQ(h.backend->runningCamera(), "cam-b");
  // A new 2 s check watches the new camera.
  h.queue->advance(2s);
  EXPECT_EQ(h.delegate->failures.back(), "Camera started but no frames were received");
}

TEST(CameraCaptureServiceTest, DeviceChangesKeepAHealthyCamera) {
  CaptureHarness h;
  h.startRunning();
  ASSERT_TRUE(h.push(h.frame()));
  h.backend->plug(camera("cam-b", "Camera B"));
  h.run();
  // A cam-a that has delivered a frame is kept when another camera appears, so nothing is
  // reopened.
  EXPECT_EQ(h.backend->openCount(), 1u);
  EXPECT_EQ(h.delegate->opened.size(), 2u) << "the current camera is reported again";
  // Selecting the camera that is already open reconfigures nothing.
  h.service->selectCamera("cam-a");
  h.run();
  EXPECT_EQ(h.backend->openCount(), 1u);
  // The report now carries cam-a as the selection as well as the opened camera.
  EXPECT_EQ(h.delegate->opened.back(),
            (std::pair<std::string, std::optional<std::string>>("cam-a", std::string("cam-a"))));
  // Selecting the other one switches.
  h.service->selectCamera("cam-b");
  h.run();
  EXPECT_EQ(h.backend->runningCamera(), "cam-b");
}

TEST(CameraCaptureServiceTest, TheVirtualCameraComingAndGoingIsIgnored) {
  CaptureHarness h;
  h.startRunning();
  // The virtual camera, matched by name, and a device whose third field is Vorlane both fail to
  // count as changes, so no report and no reopen follow.
  h.backend->plug(camera("vorlane-source", "Vorlane"));
  h.backend->plug(camera("x", "Webcam", "Vorlane"));
  h.backend->unplug("vorlane-source");
  h.run();
  EXPECT_EQ(h.delegate->camerasChanged, 0);
  EXPECT_EQ(h.delegate->opened.size(), 1u);
}

TEST(CameraCaptureServiceTest, FramesFromAReplacedStreamAreDropped) {
  CaptureHarness h("cam-a", 1280, 720, 80, {camera("cam-a", "A"), camera("cam-b", "B")});
  h.startRunning();
  // The user switches to B while a frame of camera A is on its way to the queue.
  h.service->selectCamera("cam-b");
  // A frame from A is accepted while the switch to B is still queued.
  ASSERT_TRUE(h.backend->deliverFrame(h.frame()));
  EXPECT_FALSE(h.backend->deliverFrame(h.frame())) << "late frames are discarded while one waits";
  // Running the queue switches to B and drops A's waiting frame, so no JPEG results from it.
  h.run();
  EXPECT_TRUE(h.delegate->jpegs.empty());
  EXPECT_EQ(h.backend->runningCamera(), "cam-b");
  // A frame from B after the switch is encoded as usual.
  ASSERT_TRUE(h.push(h.frame()));
  EXPECT_EQ(h.delegate->jpegs.size(), 1u);
}

TEST(CameraCaptureServiceTest, ANewOutputHeightReconfiguresOnlyAcrossThePresetLine) {
  CaptureHarness h;
  h.startRunning();
  // 960 × 540 output needs no new camera mode, while 1080 lines do, and going back to 720 reopens
  // with the 720p request.
  h.service->applyOutputSettings(960, 540, 80, std::nullopt);
  h.run();
  EXPECT_EQ(h.backend->openCount(), 1u) << "540 and 720 lines share the 720p mode";
  h.service->applyOutputSettings(1920, 1080, 80, std::nullopt);
  h.run();
  ASSERT_EQ(h.backend->openCount(), 2u);
  // The camera is reopened with the 1080p request at the same 30 frames per second and stays on
  // cam-a.
  EXPECT_EQ(h.backend->opens().back().request, (CameraStreamRequest{1920, 1080, 30}));
  EXPECT_EQ(h.backend->runningCamera(), "cam-a");
  h.service->applyOutputSettings(1280, 720, 80, std::nullopt);
  h.run();
  EXPECT_EQ(h.backend->opens().back().request, (CameraStreamRequest{1280, 720, 30}));
}

TEST(CameraCaptureServiceTest, DestroyingTheServiceStopsTheCameraAndItsObserver) {
  CaptureHarness h;
  h.startRunning();
  EXPECT_EQ(h.backend->observerCount(), 1u);
  // Destroying the service removes its observer and closes the camera at once, with no queue run
  // in between.
  h.service.reset();
  EXPECT_EQ(h.backend->observerCount(), 0u);
  EXPECT_FALSE(h.backend->openCamera());
  h.queue->advance(5s);  // pending timers find nothing to do
}

}  // namespace
}  // namespace vorlane
