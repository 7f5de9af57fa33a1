#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/vcam/vcam_client.h"
#include "platform/vcam/vcam_host.h"

// How the virtual camera's device and streams are written as media-server node properties, and
// how a directory of nodes is read back as devices with ordered streams.
//
// The camera extension publishes one node per stream; both carry the device's name, UUID, model UID
// and manufacturer plus the stream's UUID and index (0 = source, 1 = sink). Other video nodes
// (real cameras) count as devices with one stream each.
namespace vorlane::vcam {

using PropertyMap = std::map<std::string, std::string>;

namespace keys {
inline constexpr const char* kDeviceName = "vorlane.device.name";
inline constexpr const char* kDeviceUUID = "vorlane.device.uuid";
inline constexpr const char* kModelUID = "vorlane.device.model-uid";
inline constexpr const char* kManufacturer = "vorlane.device.manufacturer";
inline constexpr const char* kTransport = "vorlane.device.transport";
inline constexpr const char* kStreamUUID = "vorlane.stream.uuid";
inline constexpr const char* kStreamIndex = "vorlane.stream.index";
inline constexpr const char* kStreamDirection = "vorlane.stream.direction";
inline constexpr const char* kFrameDuration = "vorlane.stream.frame-duration";
}  // namespace keys

inline constexpr int kSourceStreamIndex = 0;
inline constexpr int kSinkStreamIndex = 1;

// Node properties of the source stream: a video source that camera readers list as a camera.
PropertyMap sourceNodeProperties(const DeviceDescription& description);
// Node properties of the sink stream: a video sink that only the application's writer targets.
PropertyMap sinkNodeProperties(const DeviceDescription& description);

// One node as the media server announced it.
struct NodeRecord {
  uint32_t globalId = 0;
  ObjectId serial = 0;
  PropertyMap properties;
};

// The nodes of the media server that may belong to video devices, grouped into devices.
class NodeDirectory {
 public:
  // Adds or replaces a node (by global id). Nodes that are not video sources or sinks are ignored.
  void put(NodeRecord node);
  void remove(uint32_t globalId);
  void clear() { nodes_.clear(); }

  // Virtual-camera devices first, then the plain video nodes, each group ordered by identifier:
  // a plain node that happens to be described "Vorlane" (the v4l2loopback device the extension
  // feeds, say) never hides the real device. A virtual-camera device is listed once its first
  // stream (index 0) is known; its identifier is that stream's serial.
  std::vector<DeviceSummary> devices() const;
  std::optional<std::string> modelUID(ObjectId device) const;
  std::optional<std::vector<ObjectId>> streams(ObjectId device) const;
  // The node of a stream of the device (by serial), or null.
  const NodeRecord* streamNode(ObjectId device, ObjectId stream) const;

 private:
  struct Device {
    ObjectId id = 0;
    bool isVirtualCamera = false;
    std::optional<std::string> name;
    std::optional<std::string> modelUID;
    // Stream index → node.
    std::map<int, const NodeRecord*> streams;
  };
  std::map<ObjectId, Device> group() const;

  std::map<uint32_t, NodeRecord> nodes_;
};

}  // namespace vorlane::vcam
