#pragma once

namespace vorlane {

// What the runtime engine is showing on the virtual camera.
enum class RuntimeActiveMode {
  camera,
  disconnected,
  pro,
  loop,
};

}  // namespace vorlane
