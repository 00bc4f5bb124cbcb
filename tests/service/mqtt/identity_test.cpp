// The identity Home Assistant keeps a port under, read from sysfs trees of the test's own.
#include "service/mqtt/identity.h"
#include "service/mqtt/node_name.h"
#include "tests/fixtures/system_paths.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <QTemporaryDir>

namespace fs = std::filesystem;

namespace {

// A machine whose USB adapters the test plugs in: each a USB device on a port of the one
// controller's root hub, with one interface per tty, as the kernel lays them out.
class Machine {
public:
    Machine() { fs::create_directories(sys() / "class/tty"); }

    // hubPort "3" or "3.2"; serial empty for an adapter without one.
    void plug(const std::string& tty, const std::string& hubPort, const std::string& serial,
              int interface = 0)
    {
        const fs::path device = sys() / "devices/pci0000:00/0000:00:14.0/usb1" / ("1-" + hubPort);
        fs::create_directories(device);
        write(device / "idVendor", "1a86");
        if (!serial.empty())
            write(device / "serial", serial);
        fs::create_directory_symlink("../../../../../bus/usb", device / "subsystem", ignored_);
        const fs::path iface = device / ("1-" + hubPort + ":1." + std::to_string(interface));
        const fs::path node = iface / tty / "tty" / tty;
        fs::create_directories(node);
        fs::create_directory_symlink("../../../../../../../bus/usb-serial", iface / tty / "subsystem");
        fs::create_directory_symlink("../../../" + tty, node / "device");
        write(node / "dev", "188:" + std::to_string(count_++));
        fs::create_directory_symlink(fs::relative(node, sys() / "class/tty"), sys() / "class/tty" / tty);
    }
    void unplug(const std::string& tty) { fs::remove(sys() / "class/tty" / tty); }

    std::string id(const std::string& tty) const
    {
        for (const PortInfo& p : findPorts(paths()))
            if (p.name == tty)
                return portIdentity(p.device, p, paths());
        return "(no " + tty + ")";
    }
    SystemPaths paths() const
    {
        return {sys().string(), (root() / "by-id").string(), (root() / "consoles").string()};
    }

private:
    fs::path root() const { return fs::path(dir_.path().toStdString()); }
    fs::path sys() const { return root() / "sys"; }
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

    QTemporaryDir dir_;
    int count_ = 0;
    std::error_code ignored_;  // a second tty of one device finds the link made
};

TEST(PortIdentity, IsTheSerialWhenOnlyThisAdapterHasIt)
{
    Machine m;
    m.plug("ttyUSB0", "2", "A50285BI");
    m.plug("ttyUSB1", "3", "");
    EXPECT_EQ(m.id("ttyUSB0"), "A50285BI");
    // Without a serial, where it is plugged in: the controller and the hub's port.
    EXPECT_EQ(m.id("ttyUSB1"), "usb-0000_00_14_0-3-1_0");
}

TEST(PortIdentity, StaysWhenTheKernelNamesTheAdapterAnew)
{
    struct Case {
        const char* what;
        std::string serial;
    };
    for (const Case& c : {Case{"with a serial", "A50285BI"}, Case{"without one", ""}}) {
        Machine m;
        m.plug("ttyUSB0", "3", c.serial);
        const std::string before = m.id("ttyUSB0");
        m.unplug("ttyUSB0");
        m.plug("ttyUSB5", "2", "B0");  // another adapter in between
        m.plug("ttyUSB1", "3", c.serial);
        EXPECT_EQ(m.id("ttyUSB1"), before) << c.what;
        EXPECT_NE(m.id("ttyUSB5"), before) << c.what;
    }
}

TEST(PortIdentity, AdaptersSharingASerialAreToldApartByWhereTheySit)
{
    Machine m;
    m.plug("ttyUSB0", "2", "0001");
    m.plug("ttyUSB1", "4.1", "0001");
    EXPECT_EQ(m.id("ttyUSB0"), "usb-0000_00_14_0-2-1_0");
    EXPECT_EQ(m.id("ttyUSB1"), "usb-0000_00_14_0-4_1-1_0");
    // The ports of one dual UART share its serial, and are told apart by interface.
    Machine dual;
    dual.plug("ttyUSB0", "2", "FT2232X", 0);
    dual.plug("ttyUSB1", "2", "FT2232X", 1);
    EXPECT_EQ(dual.id("ttyUSB0"), "FT2232X-if0");
    EXPECT_EQ(dual.id("ttyUSB1"), "FT2232X-if1");
}

TEST(PortIdentity, FallsBackToThePortsNameAndAlwaysIsANodeName)
{
    const SystemPaths fixture = fixtureMachine();
    const auto ports = findPorts(fixture);
    const auto uart =
        std::find_if(ports.begin(), ports.end(), [](const PortInfo& p) { return p.name == "ttyS0"; });
    ASSERT_NE(uart, ports.end());
    EXPECT_EQ(portIdentity("/dev/ttyS0", *uart, fixture), "ttyS0");
    EXPECT_EQ(portIdentity("/dev/pts/7", std::nullopt, fixture), "7");
    // The fixture's FTDI has a serial of its own; the CH340 has none.
    for (const PortInfo& p : ports) {
        const std::string id = portIdentity(p.device, p, fixture);
        EXPECT_TRUE(isNodeName(id)) << p.name << ": " << id;
        if (p.name == "ttyUSB0") {
            EXPECT_EQ(id, "A50285BI");
        } else if (p.name == "ttyUSB1") {
            EXPECT_EQ(id, "usb-0000_00_14_0-3-1_0");
        }
    }
    PortInfo odd;
    odd.name = "ttyUSB9";
    odd.usb = true;
    odd.serial = "A5:02 x";  // a serial of characters no topic level takes
    EXPECT_TRUE(isNodeName(portIdentity("/dev/ttyUSB9", odd, fixture)));
}

}  // namespace
