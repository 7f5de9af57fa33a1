#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorlane::paths {

// $XDG_DATA_HOME, else $HOME/.local/share; none when neither is set.
std::optional<std::filesystem::path> dataHome();
// $XDG_CONFIG_HOME, else $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> configHome();
// $XDG_RUNTIME_DIR; none when unset (local sockets live only there).
std::optional<std::filesystem::path> runtimeDirectory();
// $TMPDIR, else /tmp.
std::filesystem::path temporaryDirectory();

// The application's support folder, <data home>/Vorlane: log file, user settings file,
// diagnostics exports. Creates nothing.
std::optional<std::filesystem::path> applicationSupportDirectory();

// Creates the folder and any missing parents; folders it creates get mode 0700. An existing
// folder is fine and keeps its mode. Returns false when the folder cannot be made.
bool ensurePrivateDirectory(const std::filesystem::path& directory);

// Replaces the file's contents atomically: writes a temporary file beside it with the given mode,
// flushes it to disk and renames it over the target. Returns an error text, or none on success.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::string_view contents, unsigned mode = 0600);

// Reads a whole file, refusing files larger than `maxBytes`.
std::optional<std::string> readFile(const std::filesystem::path& file, size_t maxBytes);

}  // namespace vorlane::paths
