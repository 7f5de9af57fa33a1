/*
 * Provides the helpers the H.264 tests share. It runs an external program with captured output and
 * a deadline, keeps a temporary folder that removes itself, reads fixtures and writes files, cuts
 * Annex B streams into access units, and makes and compares synthetic four-byte-pixel pictures.
 * runProcess spawns the child with its standard output and error on pipes, drains both with poll
 * until each reaches end of file or time runs out, then reaps the child. The picture helpers work
 * as a pair: makeMovingPicture gives input frames and compareBgr measures how far a decoded result
 * moved from them, ignoring the fourth byte of each pixel.
 */
#include "tests/capture/h264/h264_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/capture/h264/h264_frame_message.h"

extern char** environ;

namespace vorlane::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  ProcessResult result;
  // Index 0 of each pair is the read end this process keeps; index 1 is the write end handed to
  // the child.
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the pipe ends out of the child except through the dup2 actions below. dup2
  // clears the flag on descriptors 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) {
    return result;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a program that reads it sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes args[0] as the path and does no PATH search, so argv[0] has to name the
  // program file itself.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the read ends would never report end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  // Counts the pipes still open; the loop ends when both have reached end of file or a read
  // failed.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline passes the child is killed and the loop stops; output read up to then
    // stays in the result.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Waits no longer than the time left, so the deadline is checked again after every wake-up.
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  int status = 0;
  // Reaps the child, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL above, leaves exitCode at -1.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only
  // permissions; it writes into the string's own buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-h264-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload stops the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

Bytes readFixture(const std::string& name) {
  // Fixtures are looked up under the folder named by VORLANE_H264_FIXTURE_DIR and read as raw
  // bytes.
  std::ifstream in(std::filesystem::path(VORLANE_H264_FIXTURE_DIR) / name, std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing fixture " + name);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  // Any existing content of the file is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<Bytes> splitStreamIntoAccessUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  Bytes current;
  bool currentHasSlice = false;
  for (const NalUnitView& nal : splitAnnexB(stream)) {
    const int type = nal.type();
    // Types 1 and 5 are the coded slices, non-IDR and IDR.
    const bool isSlice = type == 1 || type == 5;
    // first_mb_in_slice is ue(v): 0 is the single bit 1 right behind the header byte.
    const bool startsPicture = isSlice && nal.bytes.size() > 1 && (nal.bytes[1] & 0x80) != 0;
    // Types 6 to 9 start a new unit only when the current one already holds a slice, so a run of
    // parameter sets stays with the picture after it. Example: SPS, PPS, IDR slice, a slice with
    // first_mb 0 and a slice with first_mb 5 give [SPS PPS IDR] and [slice slice].
    const bool startsUnit = (type == 6 || type == 7 || type == 8 || type == 9) || startsPicture;
    if (startsUnit && currentHasSlice) {
      units.push_back(std::move(current));
      current.clear();
      currentHasSlice = false;
    }
    current.insert(current.end(), annexBStartCode.begin(), annexBStartCode.end());
    current.insert(current.end(), nal.bytes.begin(), nal.bytes.end());
    currentHasSlice = currentHasSlice || isSlice;
  }
  // NAL units after the last slice, or a whole stream without slices, end up in the final unit.
  if (!current.empty()) {
    units.push_back(std::move(current));
  }
  return units;
}

std::vector<int> nalTypes(const Bytes& accessUnit) {
  std::vector<int> types;
  for (const NalUnitView& nal : splitAnnexB(accessUnit)) {
    types.push_back(nal.type());
  }
  return types;
}

std::shared_ptr<PixelBuffer> makeMovingPicture(int width, int height, int frameIndex) {
  auto picture = PixelBuffer::create(width, height);
  // The square is at least 8 pixels wide and moves 7 pixels right and 3 down per frame, wrapping
  // within the free space. For 160 x 120 at frame 25: side 20, x = 175 % 140 = 35, y = 75 % 100 =
  // 75.
  const int square = std::max(8, height / 6);
  const int squareX = (frameIndex * 7) % std::max(1, width - square);
  const int squareY = (frameIndex * 3) % std::max(1, height - square);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture->row(y);
    for (int x = 0; x < width; ++x) {
      const bool inSquare =
          x >= squareX && x < squareX + square && y >= squareY && y < squareY + square;
      // Each pixel is four bytes, and the last one is always set to 255.
      uint8_t* pixel = row + x * 4;
      if (inSquare) {
        pixel[0] = 40;
        pixel[1] = 220;
        pixel[2] = 240;
      } else {
        pixel[0] = static_cast<uint8_t>((x * 255) / width);
        pixel[1] = static_cast<uint8_t>((y * 255) / height);
        pixel[2] = static_cast<uint8_t>(((x + y + frameIndex) * 255) / (width + height));
      }
      pixel[3] = 255;
    }
  }
  return picture;
}

PictureDifference compareBgr(const PixelBuffer& picture, const uint8_t* other) {
  PictureDifference difference;
  uint64_t total = 0;
  for (int y = 0; y < picture.height(); ++y) {
    const uint8_t* a = picture.row(y);
    // other is read with a packed stride of width * 4, while picture is read row by row through
    // row(y).
    const uint8_t* b = other + static_cast<size_t>(y) * static_cast<size_t>(picture.width()) * 4;
    for (int x = 0; x < picture.width() * 4; ++x) {
      // Skips the fourth byte of each pixel.
      if (x % 4 == 3) {
        continue;
      }
      const int delta = std::abs(int{a[x]} - int{b[x]});
      total += static_cast<uint64_t>(delta);
      difference.max = std::max(difference.max, delta);
    }
  }
  // Averages over three channels per pixel. In a 10 x 10 picture with one channel off by 30, mean
  // is 30 / 300 = 0.1 and max is 30.
  difference.mean =
      static_cast<double>(total) / (static_cast<double>(picture.width()) * picture.height() * 3);
  return difference;
}

PictureDifference compareBgr(const PixelBuffer& a, const PixelBuffer& b) {
  // Packs b's rows tightly so the pointer overload can walk it with a width * 4 stride; b must be
  // the same size as a.
  Bytes packed(static_cast<size_t>(b.width()) * b.height() * 4);
  for (int y = 0; y < b.height(); ++y) {
    std::memcpy(packed.data() + static_cast<size_t>(y) * b.width() * 4, b.row(y),
                static_cast<size_t>(b.width()) * 4);
  }
  return compareBgr(a, packed.data());
}

}  // namespace vorlane::testing
