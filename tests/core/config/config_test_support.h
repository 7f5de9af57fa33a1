#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlane::testing {

// A fresh folder under /tmp, removed with everything in it when the object goes away.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes exactly as given, creating missing folders.
void writeFile(const std::filesystem::path& file, std::string_view contents);
// The file's bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file);

// Points XDG_DATA_HOME at a temporary folder and the working directory at another one for the
// object's lifetime, so that loads and saves never touch the user's files.
class IsolatedLocations {
 public:
  IsolatedLocations();
  ~IsolatedLocations();
  IsolatedLocations(const IsolatedLocations&) = delete;
  IsolatedLocations& operator=(const IsolatedLocations&) = delete;

  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path workingDirectory() const { return root_ / "work"; }
  std::filesystem::path userSettingsFile() const { return dataHome() / "Vorlane" / "settings.txt"; }

 private:
  TemporaryFolder root_;
  std::filesystem::path previousWorkingDirectory_;
  std::string previousDataHome_;
  bool hadDataHome_ = false;
};

}  // namespace vorlane::testing
