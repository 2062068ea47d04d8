#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/FakeHidTransport.h"
#include "headset/hid/Descriptors.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/CHidManager.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "integrations/headset/linux/HidSysfs.h"
#include "integrations/headset/linux/HidrawNode.h"
#include "support/Folders.h"
#include "support/LogCapture.h"

namespace {

using kvlt::hid::Bytes;
using kvlt::hid::SysfsTree;
using kvlt::hid::UsbStrings;

// One application collection on the page with eight 1-bit inputs.
Bytes pageDescriptor(std::uint16_t page) {
    return {0x06,
            static_cast<std::uint8_t>(page & 0xFF),
            static_cast<std::uint8_t>(page >> 8),
            0x09,
            0x01,
            0xA1,
            0x01,
            0x15,
            0x00,
            0x25,
            0x01,
            0x75,
            0x01,
            0x95,
            0x08,
            0x19,
            0x01,
            0x29,
            0x08,
            0x81,
            0x02,
            0xC0};
}

struct Fixture {
    kvlt::PlatformDir dir;
    SysfsTree tree{dir.path};
    kvlt::FakeHidTransport transport;
    Fixture() { transport.sysfsRoot = dir.path; }
};

TEST(HidSysfs, NodesWithTheirDevicesStringsAndDescriptors) {
    Fixture f;
    f.tree.addUsb("hidraw10", 2, 0x0B0E, 0x245D, 4, kvlt::hid::kTelephonyHeadset,
                  {"Jabra Link 370", "GN Audio A/S", "70BF92A1", "0105"});
    f.tree.addUsb("hidraw2", 1, 0x1395, 0x0039, 1, kvlt::hid::kConsumerMute, {"", "", "", "0210"});
    f.tree.addBluetooth("hidraw3", 0x3015, 0x0012, 7, kvlt::hid::kTelephonyHeadset,
                        "a0:b1:c2:d3:e4:f5");

    const auto nodes = hi::listHidrawNodes(f.dir.path);
    ASSERT_EQ(nodes.size(), 3u);
    // In the order of the node numbers.
    EXPECT_EQ(nodes[0].node, f.dir / "dev/hidraw2");
    EXPECT_EQ(nodes[1].node, f.dir / "dev/hidraw3");
    EXPECT_EQ(nodes[2].node, f.dir / "dev/hidraw10");

    const hi::HidNodeInfo& jabra = nodes[2];
    EXPECT_EQ(jabra.deviceId, "0003:0B0E:245D.0004");
    EXPECT_EQ(jabra.bus, 3);
    EXPECT_EQ(jabra.vendorId, 0x0B0E);
    EXPECT_EQ(jabra.productId, 0x245D);
    EXPECT_EQ(jabra.versionNumber, 0x0105);
    EXPECT_EQ(jabra.product, "Jabra Link 370");  // never HID_NAME
    EXPECT_EQ(jabra.manufacturer, "GN Audio A/S");
    EXPECT_EQ(jabra.serial, "70BF92A1");
    EXPECT_EQ(jabra.reportDescriptor, kvlt::hid::kTelephonyHeadset);

    EXPECT_TRUE(nodes[0].product.empty());  // a device without strings keeps none
    EXPECT_EQ(nodes[0].versionNumber, 0x0210);

    const hi::HidNodeInfo& bluetooth = nodes[1];
    EXPECT_EQ(bluetooth.bus, 5);
    EXPECT_EQ(bluetooth.vendorId, 0x3015);
    EXPECT_EQ(bluetooth.serial, "a0:b1:c2:d3:e4:f5");
    // The Bluetooth adapter's own USB strings are not the headset's.
    EXPECT_TRUE(bluetooth.product.empty());
    EXPECT_EQ(bluetooth.versionNumber, 0);

    EXPECT_TRUE(hi::listHidrawNodes(f.dir / "missing").empty());
}

TEST(HidManager, AcceptsTheInterfacesItDrives) {
    struct Case {
        const char* what;
        int vendorId, productId;
        std::uint16_t page;
        bool listed;
        bool subDevice;
        bool firmwareMode;
    };
    const Case cases[] = {
        {"telephony headset", 0x1395, 0x0039, 0x0B, true, false, false},
        {"busy light on a vendor page", 0x27BB, 0x3BCD, 0xFF00, true, false, false},
        {"busy light on the consumer page", 0x27BB, 0x3BCA, 0x0C, true, false, false},
        {"consumer interface of vendor 0x088C", 0x088C, 0x0139, 0x0C, true, false, false},
        {"other consumer interface", 0x1395, 0x0039, 0x0C, false, false, false},
        {"D100 vendor interface", 0x047F, 0xAB01, 0xFFA0, true, true, false},
        {"0xFFA0 of product 0xAB02", 0x047F, 0xAB02, 0xFFA0, false, false, false},
        {"Pelkin-BT consumer", 0x3015, 0x0012, 0x0C, true, true, false},
        {"Sarvel-BT vendor", 0x3015, 0x0014, 0xFFA0, true, true, false},
        {"0x0A12:0x1243 never", 0x0A12, 0x1243, 0x0B, false, false, false},
        {"headset directly connected", 0x340B, 0x0006, 0x0C, true, true, false},
        {"headset in firmware mode", 0x340B, 0x1235, 0xFF00, true, true, true},
        {"base in firmware mode", 0x3015, 0xFFFE, 0xFF00, true, true, true},
        {"0x03F0:0x056B never", 0x03F0, 0x056B, 0x0B, false, false, false},
        {"keyboard", 0x046D, 0xC31C, 0x01, false, false, false},
    };
    Fixture f;
    int port = 1;
    for (const Case& c : cases) {
        const std::string node = fmt::format("hidraw{}", port);
        f.tree.addUsb(node, port, c.vendorId, c.productId, port, pageDescriptor(c.page),
                      {"", "", "", "0100"});
        ++port;
    }
    hi::CHidManager manager(f.transport);
    manager.RefreshHidDevices();
    const auto devices = manager.snapshot();
    port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string node = f.dir / fmt::format("dev/hidraw{}", port++);
        const hi::CHidAPI* found = nullptr;
        for (const hi::CHidAPI* d : devices)
            if (d->nodePath() == node)
                found = d;
        ASSERT_EQ(found != nullptr, c.listed);
        if (!found)
            continue;
        EXPECT_EQ(found->isSubDevice, c.subDevice);
        EXPECT_EQ(found->isFirmwareMode, c.firmwareMode);
        EXPECT_EQ(found->usagePage, c.page);
        EXPECT_TRUE(found->isOpen());
    }
    // Devices that are not driven are never opened.
    EXPECT_EQ(f.transport.state(f.dir / "dev/hidraw15")->opened, 0);
}

TEST(HidManager, RecordsPerCollectionWithTheirStrings) {
    Fixture f;
    f.tree.addUsb("hidraw0", 1, 0x0B0E, 0x245D, 1, kvlt::hid::kTelephonyAndConsumer,
                  {"Jabra Link 370", "GN Audio A/S", "S1", "0200"});
    f.tree.addBluetooth("hidraw1", 0x0B0E, 0x24DB, 2, kvlt::hid::kTelephonyHeadset,
                        "11:22:33:44:55:66");
    hi::CHidManager manager(f.transport);
    manager.RefreshHidDevices();
    const auto devices = manager.snapshot();
    // The consumer collection of the Jabra is not driven (not a listed sub-device).
    ASSERT_EQ(devices.size(), 2u);
    const hi::CHidAPI& link = *devices[0];
    EXPECT_EQ(link.collectionIndex(), 0u);
    EXPECT_EQ(link.name, "Jabra Link 370");
    EXPECT_EQ(link.vendor, "GN Audio A/S");
    EXPECT_EQ(link.serial, "S1");
    EXPECT_EQ(link.versionNumber, 0x0200);
    EXPECT_EQ(link.caps().inputReportByteLength, 2);
    EXPECT_EQ(link.inputReport.size(), 2u);
    ASSERT_EQ(link.inputData.size(), 2u);
    EXPECT_EQ(link.inputData[0].usageMin, 0x20u);
    EXPECT_EQ(link.inputData[0].reportId, 1u);
    EXPECT_EQ(link.inputData[0].maxUsageLength, 2u);
    EXPECT_EQ(link.outputData.size(), 3u);

    const hi::CHidAPI& bluetooth = *devices[1];
    EXPECT_TRUE(bluetooth.name.empty());
    EXPECT_EQ(bluetooth.serial, "11:22:33:44:55:66");
    hi::DeviceInfo classified = bluetooth;
    ASSERT_TRUE(hi::classifyDevice(classified));
    EXPECT_EQ(classified.name, "Jabra Evolve2 75");
    EXPECT_EQ(classified.matchLevel, 4);

    // Two collections both driven: the Pelkin-BT base's telephony and consumer interfaces.
    f.tree.addUsb("hidraw2", 3, 0x3015, 0x0012, 3, kvlt::hid::kTelephonyAndConsumer,
                  {"Pelkin-BT", "Tavrin", "", "0100"});
    manager.RefreshHidDevices();
    std::vector<const hi::CHidAPI*> pelkin;
    for (const hi::CHidAPI* d : manager.snapshot())
        if (d->nodePath() == f.dir / "dev/hidraw2")
            pelkin.push_back(d);
    ASSERT_EQ(pelkin.size(), 2u);
    EXPECT_EQ(pelkin[0]->usagePage, 0x0B);
    EXPECT_FALSE(pelkin[0]->isSubDevice);
    EXPECT_EQ(pelkin[1]->usagePage, 0x0C);
    EXPECT_TRUE(pelkin[1]->isSubDevice);
    EXPECT_EQ(manager.findSubDevice(pelkin[0], 0x0C), pelkin[1]);
    EXPECT_EQ(manager.findSubDevice(pelkin[0], 0xFFA0), nullptr);
    // Both records share one node.
    EXPECT_EQ(f.transport.state(f.dir / "dev/hidraw2")->opened, 2);
}

TEST(HidManager, RefreshFollowsPluggingAndReusedNodes) {
    Fixture f;
    f.tree.addUsb("hidraw0", 1, 0x1395, 0x0039, 1, kvlt::hid::kTelephonyHeadset,
                  {"SC 660", "Sennheiser", "A", "0100"});
    f.tree.addUsb("hidraw1", 2, 0x047F, 0xAB01, 2, kvlt::hid::kTelephonyHeadset,
                  {"D100", "Plantronics", "B", "0100"});
    hi::CHidManager manager(f.transport);
    manager.RefreshHidDevices();
    ASSERT_EQ(manager.snapshot().size(), 2u);
    hi::CHidAPI* sennheiser = manager.snapshot()[0];
    ASSERT_TRUE(hi::classifyDevice(*sennheiser));
    const auto before = manager.snapshot();

    // An unchanged tree adds nothing and keeps the records.
    manager.RefreshHidDevices();
    EXPECT_EQ(manager.snapshot(), before);
    EXPECT_EQ(f.transport.state(f.dir / "dev/hidraw0")->opened, 1);

    // A vanished node goes.
    f.tree.remove("hidraw1");
    manager.RefreshHidDevices();
    ASSERT_EQ(manager.snapshot().size(), 1u);
    EXPECT_EQ(manager.snapshot()[0]->vendorId, 0x1395);

    // The node name returns with another device: a fresh record, classified anew.
    f.tree.remove("hidraw0");
    f.tree.addUsb("hidraw0", 4, 0x0B0E, 0x245D, 9, kvlt::hid::kTelephonyHeadset,
                  {"Jabra Link 370", "GN Audio A/S", "C", "0100"});
    manager.RefreshHidDevices();
    ASSERT_EQ(manager.snapshot().size(), 1u);
    hi::CHidAPI* fresh = manager.snapshot()[0];
    EXPECT_EQ(fresh->deviceId(), "0003:0B0E:245D.0009");
    EXPECT_EQ(fresh->matchLevel, 0);
    EXPECT_EQ(fresh->name, "Jabra Link 370");
    ASSERT_TRUE(hi::classifyDevice(*fresh));
    EXPECT_EQ(fresh->name, "Jabra LINK 370");
    EXPECT_EQ(fresh->hidProtocolType, hi::HidProtocol::Jabra);
}

TEST(HidManager, RefusedDescriptorsAndClosedNodesAddNothing) {
    Fixture f;
    const Bytes unbalanced = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01,
                              0x75, 0x01, 0x95, 0x01, 0x81, 0x02};
    f.tree.addUsb("hidraw0", 1, 0x1395, 0x0039, 1, unbalanced, {"", "", "", "0100"});
    f.tree.addUsb("hidraw1", 2, 0x1395, 0x0039, 2, kvlt::hid::kTelephonyHeadset,
                  {"", "", "", "0100"});
    f.transport.openErrors[f.dir / "dev/hidraw1"] = EACCES;
    hi::CHidManager manager(f.transport);
    {
        kvlt::CoutCapture capture;
        manager.RefreshHidDevices();
        manager.RefreshHidDevices();
        EXPECT_TRUE(manager.snapshot().empty());
        // Each is said once, not at every refresh.
        auto count = [&](const std::string& text) {
            int n = 0;
            for (const std::string& line : capture.lines())
                n += line.find(text) != std::string::npos ? 1 : 0;
            return n;
        };
        EXPECT_EQ(count("0003:1395:0039.0001 (0x1395:0x0039) on " + (f.dir / "dev/hidraw0") +
                        " refused: malformed report descriptor: 1 collection(s) left open"),
                  1)
            << capture.text();
        EXPECT_EQ(count("HID node " + (f.dir / "dev/hidraw1") + " is not accessible"), 1)
            << capture.text();
    }
    // Once the rule grants access, the next refresh opens it.
    f.transport.openErrors.clear();
    manager.RefreshHidDevices();
    EXPECT_EQ(manager.snapshot().size(), 1u);
    EXPECT_TRUE(manager.RemoveHidDevice(nullptr));
    EXPECT_TRUE(manager.RemoveHidDevice(manager.snapshot()[0]));
    EXPECT_TRUE(manager.snapshot().empty());
}

// A collection read through a SOCK_SEQPACKET socket pair standing in for the hidraw node: the
// test writes reports at the other end as the kernel would deliver them.
class SocketNode : public ::testing::Test {
  protected:
    struct PairTransport final : hi::HidTransport {
        int fd = -1;
        std::vector<hi::HidNodeInfo> listNodes() override { return {}; }
        std::unique_ptr<hi::HidNodeIo> open(const std::string&, int& errorNumber) override {
            errorNumber = 0;
            return std::make_unique<hi::HidrawNode>(fd);
        }
    };

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        transport_.fd = fds_[0];
    }
    void TearDown() override {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }

    std::unique_ptr<hi::CHidAPI> openDevice(const Bytes& descriptor, std::size_t collection = 0) {
        auto parsed = hi::parseReportDescriptor(descriptor.data(), descriptor.size());
        EXPECT_TRUE(parsed.ok) << parsed.error;
        hi::HidNodeInfo node;
        node.node = "/dev/hidraw0";
        node.vendorId = 0x3015;  // a Pelkin-BT base: its consumer collection is driven too
        node.productId = 0x0012;
        auto device = std::make_unique<hi::CHidAPI>(transport_, node, collection,
                                                    parsed.collections.at(collection));
        EXPECT_TRUE(device->open(true));
        return device;
    }
    void send(const Bytes& report) {
        ASSERT_EQ(::write(fds_[1], report.data(), report.size()),
                  static_cast<ssize_t>(report.size()));
    }
    Bytes receive() {
        Bytes buffer(64);
        const ssize_t n = ::recv(fds_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
        buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buffer;
    }

    int fds_[2] = {-1, -1};
    PairTransport transport_;
};

TEST_F(SocketNode, UnnumberedReportsGetTheirIdAndEmptyReadsTimeOut) {
    auto device = openDevice(kvlt::hid::kTelephonyHeadset);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device->read(true));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    // Nothing is left pending: the next report is read whole, with 0 in front.
    send({0x01 | 0x02});  // Hook Switch and Phone Mute
    ASSERT_TRUE(device->read(true));
    EXPECT_EQ(device->inputReport, (Bytes{0x00, 0x03}));
    EXPECT_TRUE(device->inputData[0].isDataSet);
    EXPECT_EQ(device->inputData[0].usages[0], 0x20);  // Hook Switch's entry keeps its usage only
    EXPECT_EQ(device->inputData[0].usages[1], 0);
    EXPECT_EQ(device->inputData[1].usages[0], 0x2F);
    EXPECT_EQ(device->inputData[2].usages[0], 0);  // Flash not pressed

    // A report of another length than declared is not a report of this collection.
    send({0x01, 0x00});
    EXPECT_FALSE(device->read(true));
}

TEST_F(SocketNode, SharedNodeSkipsOtherCollectionsAndUnknownIdsChangeNothing) {
    auto consumer = openDevice(kvlt::hid::kTelephonyAndConsumer, 1);
    send({0x01, 0x01});  // the telephony collection's report
    send({0x03, 0x01});  // Mute of the consumer collection
    ASSERT_TRUE(consumer->read(true));
    EXPECT_EQ(consumer->inputReport, (Bytes{0x03, 0x01}));
    EXPECT_EQ(consumer->inputData[0].usages[0], 0xE2);

    for (auto& entry : consumer->inputData)
        entry.isDataSet = false;
    send({0x09, 0x01});
    EXPECT_FALSE(consumer->read(true));
    EXPECT_FALSE(consumer->inputData[0].isDataSet);
    EXPECT_EQ(consumer->inputReport, (Bytes{0x03, 0x01}));
}

TEST_F(SocketNode, ReportOfADeclaredIdWithoutEntriesIsReadAndChangesNoEntry) {
    const Bytes descriptor = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x25,
                              0x01, 0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02, 0x95, 0x07,
                              0x81, 0x01, 0x85, 0x04, 0x75, 0x08, 0x95, 0x02, 0x81, 0x01, 0xC0};
    auto device = openDevice(descriptor);
    send({0x04, 0xAA, 0xBB});
    ASSERT_TRUE(device->read(true));
    EXPECT_EQ(device->inputReport[0], 0x04);
    EXPECT_FALSE(device->inputData[0].isDataSet);
}

TEST_F(SocketNode, WritesStartWithTheIdAndFailWhenShortOrFailed) {
    auto device = openDevice(kvlt::hid::kTelephonyAndConsumer, 0);
    hi::setUsage(device.get(), 0x08, 0x18, 1);  // Ring on
    hi::setUsage(device.get(), 0x08, 0x4B, 1);  // not declared: changes nothing
    ASSERT_TRUE(device->write());
    EXPECT_EQ(receive(), (Bytes{0x02, 0x02}));
    hi::setUsage(device.get(), 0x08, 0x18, 0);
    hi::setUsage(device.get(), 0x08, 0x09, 1);
    ASSERT_TRUE(device->write());
    EXPECT_EQ(receive(), (Bytes{0x02, 0x04}));

    EXPECT_TRUE(hi::writeRawReport(device->io(), true, {0x02, 0x07}));
    EXPECT_EQ(receive(), (Bytes{0x02, 0x07}));

    // A short write through a node that takes less than it is given.
    auto state = std::make_shared<kvlt::FakeHidNodeState>();
    state->writeLimit = 1;
    kvlt::FakeHidNode shortNode(state);
    EXPECT_FALSE(hi::writeRawReport(&shortNode, false, {0x02, 0x07}));
    EXPECT_FALSE(hi::writeRawReport(nullptr, false, {0x02}));

    // The peer gone: reads and writes fail.
    ::close(fds_[1]);
    fds_[1] = -1;
    EXPECT_FALSE(hi::writeRawReport(device->io(), true, {0x02, 0x07}));
    EXPECT_FALSE(device->write());
    EXPECT_FALSE(device->read(false));
}

TEST(HidDevice, ShortWriteOfAPackedReportIsFalse) {
    kvlt::FakeHidTransport transport;
    auto parsed = hi::parseReportDescriptor(kvlt::hid::kTelephonyHeadset.data(),
                                            kvlt::hid::kTelephonyHeadset.size());
    ASSERT_TRUE(parsed.ok);
    hi::HidNodeInfo node;
    node.node = "/dev/hidraw5";
    node.vendorId = 0x1395;
    node.productId = 0x0039;
    hi::CHidAPI device(transport, node, 0, parsed.collections[0]);
    ASSERT_TRUE(device.open(false));
    transport.state(node.node)->writeLimit = 1;
    hi::setUsage(&device, 0x08, 0x17, 1);
    EXPECT_FALSE(device.write());
    ASSERT_EQ(transport.state(node.node)->written.size(), 1u);
    EXPECT_EQ(transport.state(node.node)->written[0], (Bytes{0x00, 0x01}));
    device.close();
    EXPECT_FALSE(device.isOpen());
    EXPECT_TRUE(device.inputReport.empty());
}

}  // namespace
