/*
 * Checks port discovery against a fixture machine's files instead of the real system's. The ports
 * found are compared field by field, then looked up singly by device number, and last fed to
 * listPorts, whose whole text is compared, with its marks for the chosen port and the system
 * console.
 */
#include "serial/ports.h"
#include "tests/fixtures/system_paths.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace {

const SystemPaths kMachine = fixtureMachine();
// Must stay below kMachine: objects at namespace scope in one file are initialised in the order
// they are defined.
const std::string kFtdiById = kMachine.byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

}  // namespace

TEST(Ports, FoundFromSysfsWithWhatTheAdapterSays)
{
    const std::vector<PortInfo> ports = findPorts(kMachine);
    // An ASSERT, since the loop below uses each position in ports as an index into the four
    // expected rows.
    ASSERT_EQ(ports.size(), 4u);  // not tty0 (no device), not ttyS1 (no UART)
    struct Expected {
        const char* name;
        const char* driver;
        bool usb;
        const char* manufacturer;
        const char* product;
        const char* serial;
        const char* byId;
        unsigned major, minor;
    };
    // The rows stand in the order findPorts must return them; an empty string is a field the port
    // has no value for.
    const Expected expected[] = {
        {"ttyACM0", "cdc_acm", true, "Arduino (www.arduino.cc)", "Arduino Uno", "85736323838351F0E1A1",
         "usb-Arduino__www.arduino.cc__Arduino_Uno_85736323838351F0E1A1-if00", 166, 0},
        {"ttyS0", "serial", false, "", "", "", "", 4, 64},
        {"ttyUSB0", "ftdi_sio", true, "FTDI", "FT232R USB UART", "A50285BI",
         "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 188, 0},
        {"ttyUSB1", "ch341-uart", true, "", "USB Serial", "", "usb-1a86_USB_Serial-if00-port0", 188, 1},
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortInfo& p = ports[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.device, std::string("/dev/") + e.name);
        EXPECT_EQ(p.driver, e.driver);
        EXPECT_EQ(p.usb, e.usb);
        EXPECT_EQ(p.manufacturer, e.manufacturer);
        EXPECT_EQ(p.product, e.product);
        EXPECT_EQ(p.serial, e.serial);
        // Without a by-id link the expected path is empty, not the bare folder and a slash.
        EXPECT_EQ(p.byId, *e.byId ? kMachine.byId + "/" + e.byId : "");
        EXPECT_EQ(p.number, makedev(e.major, e.minor));
    }
}

TEST(Ports, ADeviceNumberTellsAnAdapterFromAKernelUart)
{
    const auto ftdi = portOfDevice(makedev(188, 0), kMachine);
    ASSERT_TRUE(ftdi);
    EXPECT_EQ(ftdi->name, "ttyUSB0");
    EXPECT_TRUE(ftdi->usb);
    const auto uart = portOfDevice(makedev(4, 64), kMachine);
    ASSERT_TRUE(uart);
    EXPECT_FALSE(uart->usb);
    EXPECT_FALSE(portOfDevice(makedev(4, 65), kMachine));  // no such entry in dev/char
}

TEST(Ports, TheListingMarksThePortInUseAndTheConsole)
{
    const std::string others = "/dev/ttyACM0 (cdc_acm, Arduino (www.arduino.cc) Arduino Uno, serial "
                               "85736323838351F0E1A1)  " +
                               kMachine.byId +
                               "/usb-Arduino__www.arduino.cc__Arduino_Uno_85736323838351F0E1A1-if00\n" +
                               "/dev/ttyS0 (serial)  [refused: the system console]\n";
    // No newline yet, as the mark for the port in use goes between this text and the line's end.
    const std::string ftdi = "/dev/ttyUSB0 (ftdi_sio, FTDI FT232R USB UART, serial A50285BI)  " + kFtdiById;
    const std::string ch340 =
        "/dev/ttyUSB1 (ch341-uart, USB Serial)  " + kMachine.byId + "/usb-1a86_USB_Serial-if00-port0\n";
    const auto ports = findPorts(kMachine);
    // The port may be chosen by its device path or by its by-id link; both must mark the same
    // line.
    for (const std::string& chosen : {std::string("/dev/ttyUSB0"), kFtdiById}) {
        SCOPED_TRACE(chosen);
        EXPECT_EQ(listPorts(ports, chosen, kMachine), others + ftdi + "  [used]\n" + ch340);
    }
    // A chosen port that is not in the list marks no line and adds none.
    EXPECT_EQ(listPorts(ports, "/dev/ttyS7", kMachine), others + ftdi + "\n" + ch340);
    EXPECT_EQ(listPorts({}, "/dev/ttyS0", kMachine), "");
}
