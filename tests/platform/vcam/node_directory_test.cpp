/*
 * Tests the property maps built for the virtual camera's source and sink streams, and
 * NodeDirectory, which groups announced nodes into devices. Nodes are put and removed by id in any
 * order. devices() lists each virtual camera under its source's serial, ahead of plain video
 * sources named by their own properties. streams(), modelUID() and streamNode() answer queries
 * about a device id.
 */
#include "platform/vcam/node_directory.h"

#include <gtest/gtest.h>

namespace vorlane::vcam {
namespace {

// A device description with fixed source and sink UUIDs and a device UUID the caller may change.
DeviceDescription vorlane(std::string uuid = "DEV-1") {
  DeviceDescription description;
  description.deviceUUID = std::move(uuid);
  description.sourceUUID = "SRC-1";
  description.sinkUUID = "SNK-1";
  return description;
}

// Every node gets a client.id, by default "35", so the tests can mark nodes as coming from the
// same client or from different ones.
NodeRecord node(uint32_t id, ObjectId serial, PropertyMap properties, std::string client = "35") {
  properties["client.id"] = std::move(client);
  return NodeRecord{id, serial, std::move(properties)};
}

TEST(NodePropertiesTest, BothStreamsCarryTheDeviceIdentityAndTheirOwnRole) {
  const DeviceDescription description = vorlane();
  const PropertyMap source = sourceNodeProperties(description);
  const PropertyMap sink = sinkNodeProperties(description);
  for (const PropertyMap* properties : {&source, &sink}) {
    EXPECT_EQ(properties->at("node.description"), "Vorlane");
    EXPECT_EQ(properties->at(keys::kDeviceName), "Vorlane");
    EXPECT_EQ(properties->at(keys::kDeviceUUID), "DEV-1");
    EXPECT_EQ(properties->at(keys::kModelUID), "Vorlane.FrameProtocol2");
    EXPECT_EQ(properties->at(keys::kManufacturer), "Vorlane");
    EXPECT_EQ(properties->at(keys::kTransport), "virtual");
    EXPECT_EQ(properties->at(keys::kFrameDuration), "1/30");
  }
  EXPECT_EQ(source.at("media.class"), "Video/Source");
  EXPECT_EQ(source.at("media.role"), "Camera");
  EXPECT_EQ(source.at("node.name"), "Vorlane.Video");
  EXPECT_EQ(source.at(keys::kStreamUUID), "SRC-1");
  EXPECT_EQ(source.at(keys::kStreamIndex), "0");
  EXPECT_EQ(sink.at("media.class"), "Video/Sink");
  EXPECT_EQ(sink.at("node.name"), "Vorlane.Video.Sink");
  EXPECT_EQ(sink.at(keys::kStreamUUID), "SNK-1");
  EXPECT_EQ(sink.at(keys::kStreamIndex), "1");
  // Only the source stream carries a media role.
  EXPECT_EQ(sink.count("media.role"), 0u);
}

TEST(NodeDirectoryTest, VirtualCameraStreamsFormOneDeviceNamedAfterItsSource) {
  NodeDirectory directory;
  // The sink may be announced first; the device is listed once its source is known.
  directory.put(node(36, 501, sinkNodeProperties(vorlane())));
  // Only the sink is known so far, so no device is listed yet.
  EXPECT_TRUE(directory.devices().empty());
  directory.put(node(38, 503, sourceNodeProperties(vorlane())));
  directory.put(
      node(40, 510, {{"media.class", "Video/Source"}, {"node.description", "Webcam C920"}}));
  directory.put(node(42, 520, {{"media.class", "Audio/Sink"}, {"node.description", "Speakers"}}));
  directory.put(node(44, 530, {{"media.class", "Stream/Output/Video"}, {"node.name", "app"}}));

  // The virtual camera comes first under its source serial 503, then the webcam; the audio sink
  // and the application's output stream are not devices.
  EXPECT_EQ(directory.devices(), (std::vector<DeviceSummary>{{503, std::string("Vorlane")},
                                                             {510, std::string("Webcam C920")}}));
  // Streams are listed source first, then sink, by serial.
  EXPECT_EQ(directory.streams(503), (std::vector<ObjectId>{503, 501}));
  EXPECT_EQ(directory.modelUID(503), std::string("Vorlane.FrameProtocol2"));
  // A real camera: one stream, no model UID.
  EXPECT_EQ(directory.streams(510), (std::vector<ObjectId>{510}));
  EXPECT_EQ(directory.modelUID(510), std::nullopt);
  EXPECT_EQ(directory.streams(999), std::nullopt);
  ASSERT_NE(directory.streamNode(503, 501), nullptr);
  EXPECT_EQ(directory.streamNode(503, 501)->properties.at("media.class"), "Video/Sink");
  // Serial 510 belongs to a different device, so it is not a stream of 503.
  EXPECT_EQ(directory.streamNode(503, 510), nullptr);

  // The extension restarts: new nodes, new serials, a new device id.
  directory.remove(36);
  directory.remove(38);
  // With both virtual camera nodes removed, only the webcam remains.
  EXPECT_EQ(directory.devices().size(), 1u);
  // The same ids now hold the opposite roles and come from a new client; the device id follows the
  // new source's serial, 601.
  directory.put(node(36, 601, sourceNodeProperties(vorlane()), "70"));
  directory.put(node(38, 602, sinkNodeProperties(vorlane()), "70"));
  EXPECT_EQ(directory.devices(), (std::vector<DeviceSummary>{{601, std::string("Vorlane")},
                                                             {510, std::string("Webcam C920")}}));
}

TEST(NodeDirectoryTest, PlainNodeDescribedVorlaneNeverComesBeforeTheVirtualCamera) {
  NodeDirectory directory;
  // A v4l2loopback device labelled "Vorlane", announced before the extension's nodes.
  directory.put(
      node(30, 100, {{"media.class", "Video/Source"}, {"node.description", "Vorlane"}}, "5"));
  directory.put(node(38, 503, sourceNodeProperties(vorlane())));
  directory.put(node(36, 504, sinkNodeProperties(vorlane())));
  auto devices = directory.devices();
  ASSERT_EQ(devices.size(), 2u);
  // The virtual camera sorts ahead of the plain node even though that node was announced first and
  // carries the same description.
  EXPECT_EQ(devices[0].id, 503u);
  EXPECT_EQ(devices[1], (DeviceSummary{100, std::string("Vorlane")}));
}

TEST(NodeDirectoryTest, TwoPublishersOfTheSameUUIDAreTwoDevicesAndSerialsComeFromProperties) {
  NodeDirectory directory;
  PropertyMap source = sourceNodeProperties(vorlane());
  source["object.serial"] = "700";
  directory.put(node(1, 0, source, "10"));
  // All three records pass serial 0, so device ids must come from the object.serial property; a
  // node without that property is not listed.
  directory.put(node(2, 0, sourceNodeProperties(vorlane()), "11"));  // no serial: ignored
  source["object.serial"] = "800";
  directory.put(node(3, 0, source, "12"));
  auto devices = directory.devices();
  ASSERT_EQ(devices.size(), 2u);
  // Sources from different clients that share one device UUID stay separate devices, here ordered
  // 700 then 800.
  EXPECT_EQ(devices[0].id, 700u);
  EXPECT_EQ(devices[1].id, 800u);
  // One stream each: no sink to write into.
  EXPECT_EQ(directory.streams(700)->size(), 1u);
}

TEST(NodeDirectoryTest, PlainCameraNameFallsBackFromDescriptionToNickToName) {
  NodeDirectory directory;
  directory.put(
      node(1, 11,
           {{"media.class", "Video/Source"}, {"node.nick", "Nick"}, {"node.name", "v4l2_input"}}));
  directory.put(node(2, 12, {{"media.class", "Video/Source"}, {"node.name", "v4l2_other"}}));
  directory.put(node(3, 13, {{"media.class", "Video/Source"}}));
  // The name falls back from node.description to node.nick to node.name; a node with none of them
  // has no name but is still listed.
  EXPECT_EQ(directory.devices(),
            (std::vector<DeviceSummary>{
                {11, std::string("Nick")}, {12, std::string("v4l2_other")}, {13, std::nullopt}}));
  // A node that stops being a video device leaves the directory.
  directory.put(node(1, 11, {{"media.class", "Audio/Source"}}));
  EXPECT_EQ(directory.devices().size(), 2u);
}

}  // namespace
}  // namespace vorlane::vcam
