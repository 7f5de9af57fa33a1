/*
 * Resolves per-user folders from the environment and provides file helpers for them. dataHome,
 * configHome and runtimeDirectory accept only absolute paths from environment variables; the first
 * two fall back to folders under HOME. applicationSupportDirectory builds on dataHome.
 * ensurePrivateDirectory creates missing folders parent first. writeFileAtomically replaces a file
 * through a temporary sibling and a rename, and readFile reads a file up to a size cap. Failures
 * come back as an empty optional, false, or an error text built from errno.
 */
#include "platform/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorlane::paths {

namespace {

// An unset variable, an empty value (its first character is the terminator) and a relative value
// such as "data" all give none.
std::optional<std::filesystem::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative paths.
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

// A missing or relative HOME gives none, which is how dataHome and configHome end up with nothing
// when neither variable is usable.
std::optional<std::filesystem::path> homeRelative(const char* relative) {
  auto home = environmentPath("HOME");
  if (!home) {
    return std::nullopt;
  }
  return *home / relative;
}

// Reads errno when called, so it must run before any other call that might overwrite errno.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::filesystem::path> dataHome() {
  if (auto path = environmentPath("XDG_DATA_HOME")) {
    return path;
  }
  return homeRelative(".local/share");
}

std::optional<std::filesystem::path> configHome() {
  if (auto path = environmentPath("XDG_CONFIG_HOME")) {
    return path;
  }
  return homeRelative(".config");
}

std::optional<std::filesystem::path> runtimeDirectory() {
  return environmentPath("XDG_RUNTIME_DIR");
}

// Never empty, unlike the other lookups.
std::filesystem::path temporaryDirectory() {
  if (auto path = environmentPath("TMPDIR")) {
    return *path;
  }
  return "/tmp";
}

std::optional<std::filesystem::path> applicationSupportDirectory() {
  auto data = dataHome();
  if (!data) {
    return std::nullopt;
  }
  return *data / "Vorlane";
}

bool ensurePrivateDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) {
    return true;
  }
  // Recursion creates each missing ancestor first. It stops at the root, whose parent is itself,
  // and at the first component of a relative path such as "a/b", which has no parent.
  if (directory.has_parent_path() && directory.parent_path() != directory &&
      !ensurePrivateDirectory(directory.parent_path())) {
    return false;
  }
  // EEXIST is tolerated because the path may have appeared since the check above. The final
  // is_directory check still rejects a non-directory at that path.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return false;
  }
  return std::filesystem::is_directory(directory, error);
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::string_view contents, unsigned mode) {
  std::filesystem::path temporary = file;
  // mkstemp replaces the six X's and creates the file exclusively. Keeping it beside the target
  // puts both on one filesystem, where rename replaces the target in one step.
  temporary += ".tmp-XXXXXX";
  std::string pattern = temporary.string();
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) {
    return errnoText("cannot create " + pattern);
  }
  // Closes the descriptor and deletes the temporary file, so a failed write leaves the target
  // untouched.
  const auto fail = [&](const std::string& what) {
    // Builds the text first, because close and unlink could change errno.
    const std::string text = errnoText(what);
    ::close(descriptor);
    ::unlink(pattern.c_str());
    return text;
  };
  // The requested mode is set on the open descriptor before any contents go in.
  if (::fchmod(descriptor, static_cast<mode_t>(mode)) != 0) {
    return fail("cannot set the mode of " + pattern);
  }
  size_t written = 0;
  // Loops over short writes and retries when a signal interrupts the write (EINTR).
  while (written < contents.size()) {
    const ssize_t count = ::write(descriptor, contents.data() + written, contents.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("cannot write " + pattern);
    }
    written += static_cast<size_t>(count);
  }
  // Flushes to disk before the rename, so the name never points at contents that are not yet
  // stored.
  if (::fsync(descriptor) != 0) {
    return fail("cannot flush " + pattern);
  }
  // Not routed through fail(), which would close the already released descriptor a second time.
  if (::close(descriptor) != 0) {
    const std::string text = errnoText("cannot close " + pattern);
    ::unlink(pattern.c_str());
    return text;
  }
  // Readers see either the old file or the new one, never a partial write.
  if (::rename(pattern.c_str(), file.c_str()) != 0) {
    const std::string text = errnoText("cannot replace " + file.string());
    ::unlink(pattern.c_str());
    return text;
  }
  return std::nullopt;
}

// A missing file, a read error and a file over the limit all give none, with no way to tell them
// apart.
std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::close(descriptor);
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    // A file of exactly maxBytes is accepted. With maxBytes 100, a 150-byte file fails on its
    // first read because 0 + 150 > 100.
    if (contents.size() + static_cast<size_t>(count) > maxBytes) {
      ::close(descriptor);
      return std::nullopt;
    }
    contents.append(buffer, static_cast<size_t>(count));
  }
  ::close(descriptor);
  return contents;
}

}  // namespace vorlane::paths
