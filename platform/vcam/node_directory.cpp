/*
 * Builds the PipeWire node properties that publish a virtual camera, and keeps a directory of the
 * video nodes seen, grouped into devices on each query. put() and remove() maintain nodes_ keyed
 * by global id. group() rebuilds a map from device id to Device, joining virtual-camera nodes that
 * share a client id and device UUID and treating every other video node as a single-stream device.
 * devices(), modelUID(), streams() and streamNode() each call group() afresh, so answers follow
 * the latest put or remove.
 */
#include "platform/vcam/node_directory.h"

#include <algorithm>

#include "platform/base/numbers.h"

namespace vorlane::vcam {
namespace {

constexpr const char* kMediaClass = "media.class";
constexpr const char* kObjectSerial = "object.serial";
constexpr const char* kClientId = "client.id";

// Holds the properties shared by source and sink nodes. The frame duration is written as a
// fraction; for example, 30 frames per second would give "1/30".
PropertyMap commonProperties(const DeviceDescription& description) {
  return PropertyMap{
      {"media.type", "Video"},
      {"node.description", description.name},
      {keys::kDeviceName, description.name},
      {keys::kDeviceUUID, description.deviceUUID},
      {keys::kModelUID, description.modelUID},
      {keys::kManufacturer, description.manufacturer},
      {keys::kTransport, "virtual"},
      {keys::kFrameDuration, "1/" + std::to_string(kFramesPerSecond)},
  };
}

// Returns a copy. A missing key gives none, while a key present with an empty value gives an empty
// string.
std::optional<std::string> property(const NodeRecord& node, const char* key) {
  auto it = node.properties.find(key);
  if (it == node.properties.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool isVideoDeviceNode(const NodeRecord& node) {
  auto mediaClass = property(node, kMediaClass);
  return mediaClass && (*mediaClass == "Video/Source" || *mediaClass == "Video/Sink");
}

// The name a plain (non-virtual-camera) video node goes by.
std::optional<std::string> plainNodeName(const NodeRecord& node) {
  // The first non-empty value wins, in the order description, nick, name.
  for (const char* key : {"node.description", "node.nick", "node.name"}) {
    if (auto value = property(node, key); value && !value->empty()) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

PropertyMap sourceNodeProperties(const DeviceDescription& description) {
  PropertyMap properties = commonProperties(description);
  properties[kMediaClass] = "Video/Source";
  properties["media.category"] = "Capture";
  // Camera portals and browsers list video sources with this role as cameras.
  properties["media.role"] = "Camera";
  properties["node.name"] = description.sourceStreamName;
  properties[keys::kStreamUUID] = description.sourceUUID;
  properties[keys::kStreamIndex] = std::to_string(kSourceStreamIndex);
  properties[keys::kStreamDirection] = "source";
  return properties;
}

PropertyMap sinkNodeProperties(const DeviceDescription& description) {
  PropertyMap properties = commonProperties(description);
  properties[kMediaClass] = "Video/Sink";
  properties["media.category"] = "Playback";
  properties["node.name"] = description.sinkStreamName;
  properties[keys::kStreamUUID] = description.sinkUUID;
  properties[keys::kStreamIndex] = std::to_string(kSinkStreamIndex);
  properties[keys::kStreamDirection] = "sink";
  return properties;
}

void NodeDirectory::put(NodeRecord node) {
  // An update that turns a known node into a non-video one drops its earlier record under the same
  // global id.
  if (!isVideoDeviceNode(node)) {
    nodes_.erase(node.globalId);
    return;
  }
  // The serial is taken from object.serial only when the record has none. A missing or unparsable
  // value leaves 0, and such a node is not stored.
  if (node.serial == 0) {
    if (auto serial = property(node, kObjectSerial)) {
      node.serial = static_cast<ObjectId>(parseInt64(*serial).value_or(0));
    }
  }
  if (node.serial == 0) {
    return;
  }
  nodes_[node.globalId] = std::move(node);
}

void NodeDirectory::remove(uint32_t globalId) {
  nodes_.erase(globalId);
}

std::map<ObjectId, NodeDirectory::Device> NodeDirectory::group() const {
  // Virtual-camera nodes of one device share the publishing client and the device UUID.
  std::map<std::pair<std::string, std::string>, Device> virtualDevices;
  std::map<ObjectId, Device> result;
  for (const auto& [globalId, node] : nodes_) {
    auto uuid = property(node, keys::kDeviceUUID);
    auto indexText = property(node, keys::kStreamIndex);
    std::optional<int64_t> index;
    if (indexText) {
      auto parsed = parseInt64(*indexText);
      // Only indices 0 to 63 count. A node with a non-numeric or out-of-range index, or with no
      // UUID, is treated as a plain device.
      if (parsed && *parsed >= 0 && *parsed < 64) {
        index = *parsed;
      }
    }
    if (uuid && index) {
      auto key = std::make_pair(property(node, kClientId).value_or(""), *uuid);
      Device& device = virtualDevices[key];
      device.isVirtualCamera = true;
      // If two nodes in one group share an index, the one with the higher global id is visited
      // later and wins.
      device.streams[static_cast<int>(*index)] = &node;
      // Only the source-stream node supplies the device id, name and model UID.
      if (*index == kSourceStreamIndex) {
        device.id = node.serial;
        device.name = property(node, keys::kDeviceName);
        device.modelUID = property(node, keys::kModelUID);
      }
      continue;
    }
    Device device;
    device.id = node.serial;
    device.name = plainNodeName(node);
    device.streams[0] = &node;
    // A plain device is keyed by its node's serial and has a single stream at slot 0.
    result[device.id] = std::move(device);
  }
  for (auto& [key, device] : virtualDevices) {
    // A group with no source-stream node keeps id 0 and is left out of the result.
    if (device.id != 0) {
      result[device.id] = std::move(device);
    }
  }
  return result;
}

std::vector<DeviceSummary> NodeDirectory::devices() const {
  std::vector<DeviceSummary> result;
  const auto devices = group();
  // Lists virtual cameras first, then plain devices, each in ascending id order.
  for (bool virtualCameras : {true, false}) {
    for (const auto& [id, device] : devices) {
      if (device.isVirtualCamera == virtualCameras) {
        result.push_back(DeviceSummary{id, device.name});
      }
    }
  }
  return result;
}

std::optional<std::string> NodeDirectory::modelUID(ObjectId device) const {
  auto devices = group();
  auto it = devices.find(device);
  if (it == devices.end()) {
    return std::nullopt;
  }
  return it->second.modelUID;
}

std::optional<std::vector<ObjectId>> NodeDirectory::streams(ObjectId device) const {
  auto devices = group();
  auto it = devices.find(device);
  if (it == devices.end()) {
    return std::nullopt;
  }
  std::vector<ObjectId> result;
  for (const auto& [index, node] : it->second.streams) {
    result.push_back(node->serial);
  }
  return result;
}

const NodeRecord* NodeDirectory::streamNode(ObjectId device, ObjectId stream) const {
  // The returned pointer refers into nodes_, not the local map, so it remains usable after
  // `devices` goes out of scope, but only until the directory next changes.
  auto devices = group();
  auto it = devices.find(device);
  if (it == devices.end()) {
    return nullptr;
  }
  for (const auto& [index, node] : it->second.streams) {
    if (node->serial == stream) {
      return node;
    }
  }
  return nullptr;
}

}  // namespace vorlane::vcam
