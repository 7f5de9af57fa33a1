// Publishes a fake camera into the running PipeWire server until interrupted, for trying the
// application without a real camera:
//
//   vorlane_fake_camera [--name NODE] [--description TEXT] [--size WxH] [--fps N]
//                       [--format bgrx|yuy2|i420] [--image PICTURE.jpg]
#include <turbojpeg.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/numbers.h"
#include "tests/fakes/camera/fake_camera_node.h"

namespace {

// Written only by the signal handlers. volatile sig_atomic_t is the type a C signal handler may
// safely set.
volatile std::sig_atomic_t stopRequested = 0;

// Returns nullptr for a missing, empty or oversized file, for dimensions outside 1 to 8192 on
// either side, and for any decode failure.
std::shared_ptr<vorlane::PixelBuffer> loadJpeg(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  // 64u << 20 is 67,108,864 bytes.
  if (bytes.empty() || bytes.size() > (64u << 20)) {
    return nullptr;
  }
  tjhandle handle = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  std::shared_ptr<vorlane::PixelBuffer> picture;
  if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colorspace) == 0 &&
      width > 0 && height > 0 && width <= 8192 && height <= 8192) {
    picture = vorlane::PixelBuffer::create(width, height);
    if (tjDecompress2(handle, bytes.data(), bytes.size(), picture->data(), width,
                      static_cast<int>(picture->stride()), height, TJPF_BGRA, 0) != 0) {
      picture.reset();
    }
  }
  tjDestroy(handle);
  return picture;
}

// Returns 2 so that main can pass it on as the exit status.
int usage() {
  std::fprintf(stderr,
               "usage: vorlane_fake_camera [--name NODE] [--description TEXT] [--size WxH] "
               "[--fps N] [--format bgrx|yuy2|i420] [--image PICTURE.jpg]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using vorlane::testing::FakeCameraNode;
  FakeCameraNode::Options options;
  // Every option takes a value, so an option in last place with nothing after it, or an unknown
  // option, prints the usage text.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      return usage();
    }
    // The pre-increment consumes the value, and the loop's own increment then moves to the next
    // option.
    const std::string value = argv[++i];
    if (arg == "--name") {
      options.nodeName = value;
    } else if (arg == "--description") {
      options.description = value;
    } else if (arg == "--size") {
      // "640x480" gives w = 640 and h = 480. Without an 'x', h stays empty and the usage text is
      // printed.
      const auto x = value.find('x');
      auto w = vorlane::parseInt64(value.substr(0, x));
      auto h = x == std::string::npos ? std::nullopt : vorlane::parseInt64(value.substr(x + 1));
      if (!w || !h || *w <= 0 || *h <= 0 || *w > 8192 || *h > 8192) {
        return usage();
      }
      // Replaces the option's size list with this one size.
      options.sizes = {{static_cast<int>(*w), static_cast<int>(*h)}};
    } else if (arg == "--fps") {
      auto fps = vorlane::parseInt64(value);
      if (!fps || *fps <= 0 || *fps > 240) {
        return usage();
      }
      options.framesPerSecond = static_cast<int>(*fps);
    } else if (arg == "--format") {
      if (value == "bgrx") {
        options.formats = {FakeCameraNode::Format::bgrx};
      } else if (value == "yuy2") {
        options.formats = {FakeCameraNode::Format::yuy2};
      } else if (value == "i420") {
        options.formats = {FakeCameraNode::Format::i420};
      } else {
        return usage();
      }
    } else if (arg == "--image") {
      // The picture is loaded during parsing, so an unreadable image exits with 1 before anything
      // is published.
      options.still = loadJpeg(value);
      if (!options.still) {
        std::fprintf(stderr, "vorlane_fake_camera: cannot read %s as a JPEG\n", value.c_str());
        return 1;
      }
    } else {
      return usage();
    }
  }
  // Capture-free lambdas convert to plain function pointers. They are installed before start, so
  // an interrupt during start still ends the loop as soon as it is reached.
  std::signal(SIGINT, [](int) { stopRequested = 1; });
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  auto node = FakeCameraNode::start(options);
  // An empty node means publishing failed.
  if (!node) {
    std::fprintf(stderr, "vorlane_fake_camera: cannot publish the camera (is PipeWire running?)\n");
    return 1;
  }
  std::fprintf(stderr, "vorlane_fake_camera: publishing \"%s\" (%s)\n", options.description.c_str(),
               options.nodeName.c_str());
  // Checks the flag every 100 ms. node stays in scope, so it lives until main returns.
  while (stopRequested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}
