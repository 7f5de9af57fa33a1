// vcam_viewer: reads the "Vorlane" camera's source stream as any camera app would and writes N
// frames to PNG files, to see what video apps see.
//
//   vcam_viewer [--frames N] [--output DIR] [--device NAME]
//
// Defaults: 1 frame, the current folder, device "Vorlane". Files are named frame-0001.png, ...

#include <cairo.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/numbers.h"
#include "platform/media/pixel_buffer.h"
#include "platform/vcam/pipewire_client.h"
#include "platform/vcam/pipewire_reader.h"

namespace {

using namespace vorlane;

struct Options {
  int frames = 1;
  std::filesystem::path output = ".";
  std::string device{vcam::kDeviceName};
};

// Every option must be followed by a value, so a trailing flag, an unknown flag or a frame count
// outside 1..10000 fails the parse; a repeated flag keeps its last value, e.g. "--frames 2
// --frames 5" gives 5.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    std::string value = argv[++i];
    if (option == "--frames") {
      auto frames = parseInt64(value);
      if (!frames || *frames < 1 || *frames > 10000) {
        return false;
      }
      options.frames = static_cast<int>(*frames);
    } else if (option == "--output") {
      options.output = value;
    } else if (option == "--device") {
      options.device = value;
    } else {
      return false;
    }
  }
  return true;
}

// Wraps the frame's own pixels in a Cairo surface, passing its stride through, and destroys the
// surface whether or not the write succeeded.
bool writePng(const PixelBuffer& frame, const std::filesystem::path& path) {
  // Cairo's ARGB32 is BGRA in memory on little-endian machines, like the frames.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(frame.data()), CAIRO_FORMAT_ARGB32, frame.width(), frame.height(),
      static_cast<int>(frame.stride()));
  // If the surface could not be created, no PNG write is attempted.
  const bool written = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                       cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: vcam_viewer [--frames N] [--output DIR] [--device NAME]\n");
    return 2;
  }

  vcam::PipeWireVcamClient client("vorlane-viewer");
  std::optional<vcam::ObjectId> source;
  // Takes the first device whose name matches exactly and uses its first stream; a match with no
  // streams ends the search with no source.
  for (const auto& device : client.devices()) {
    if (device.name == options.device) {
      auto streams = client.streams(device.id);
      if (streams && !streams->empty()) {
        source = streams->front();
      }
      break;
    }
  }
  if (!source) {
    std::fprintf(stderr, "no camera named \"%s\"\n", options.device.c_str());
    return 1;
  }

  // The mutex guards the frame list, which the reader's callback fills and the wait below reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  auto reader =
      vcam::PipeWireFrameReader::open(*source, [&](const vcam::FrameView& view, uint64_t) {
        std::lock_guard lock(mutex);
        // Frames past the requested count are dropped, so the list never grows beyond
        // options.frames.
        if (static_cast<int>(frames.size()) >= options.frames) {
          return;
        }
        auto copy = PixelBuffer::create(view.width, view.height);
        // Rows are copied one by one because the source stride may exceed width * 4; only the
        // pixel bytes of each row are kept.
        for (int y = 0; y < view.height; ++y) {
          std::memcpy(copy->row(y), view.data + view.stride * static_cast<size_t>(y),
                      static_cast<size_t>(view.width) * 4);
        }
        frames.push_back(std::move(copy));
        changed.notify_all();
      });
  if (!reader) {
    std::fprintf(stderr, "cannot read the camera: %s\n", reader.error().description().c_str());
    return 1;
  }
  {
    std::unique_lock lock(mutex);
    // The timeout grows with the count: 3 frames allow 10 s + 300 ms = 10.3 s.
    const auto limit = std::chrono::seconds(10) + std::chrono::milliseconds(100) * options.frames;
    // The predicate also covers frames that arrived before the wait began.
    if (!changed.wait_for(lock, limit,
                          [&] { return static_cast<int>(frames.size()) >= options.frames; })) {
      std::fprintf(stderr, "only %zu of %d frames arrived\n", frames.size(), options.frames);
      return 1;
    }
  }
  // The reader is released before writing, while the copied frames stay owned by the list.
  reader.value().reset();

  // This overload throws if the folder cannot be created.
  std::filesystem::create_directories(options.output);
  for (size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    // Numbering starts at 1 with four digits, so the first frame becomes frame-0001.png and frame
    // 10000 becomes frame-10000.png.
    std::snprintf(name, sizeof(name), "frame-%04zu.png", i + 1);
    const auto path = options.output / name;
    // Stops at the first failed write, leaving earlier files in place.
    if (!writePng(*frames[i], path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
