// Finding ports: the listing read from a device tree and a sysfs tree laid out as the kernel lays
// them out for a USB adapter, a UART and the placeholders around them. The machine running the
// tests has no USB adapter to plug in, so the trees are made here; the device node of the adapter
// is a real pseudo-terminal that a real simulator holds.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "SimProcess.h"
#include "orvoctl_platform.h"

namespace orvotest {
namespace {

namespace fs = std::filesystem;

class PortTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Started());
        char dir[] = "/tmp/orvoctl-ports-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_root = dir;
        m_dev = m_root + "/dev";
        m_sys = m_root + "/sys";

        // A USB adapter: the USB device with its ids, its interface, the usb-serial port and its
        // driver, and the tty class entry pointing at the port.
        const std::string usb = m_sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        const std::string port = usb + "/1-2:1.0/ttyUSB0";
        Dir(port + "/tty/ttyUSB0");
        File(usb + "/idVendor", "0403");
        File(usb + "/idProduct", "6001");
        File(usb + "/manufacturer", "FTDI");
        File(usb + "/product", "FT232R USB UART");
        File(usb + "/serial", "A10K1234");
        Dir(m_sys + "/bus/usb-serial/drivers/ftdi_sio");
        Link(m_sys + "/bus/usb-serial/drivers/ftdi_sio", port + "/driver");
        Dir(m_sys + "/class/tty/ttyUSB0");
        Link(port, m_sys + "/class/tty/ttyUSB0/device");

        // A UART that is there (type 4, a 16550A), and a placeholder that is not (type 0).
        for (const auto& [name, type] : {std::pair<const char*, const char*>{"ttyS1", "4"}, {"ttyS0", "0"}}) {
            const std::string uart = m_sys + "/devices/pnp0/00:0" + name[4] + "/tty/" + name;
            Dir(uart);
            Dir(m_sys + "/bus/pnp/drivers/serial");
            Link(m_sys + "/bus/pnp/drivers/serial", m_sys + "/devices/pnp0/00:0" + name[4] + "/driver");
            Dir(m_sys + "/class/tty/" + name);
            File(m_sys + "/class/tty/" + name + "/type", type);
            Link(m_sys + "/devices/pnp0/00:0" + std::string(1, name[4]),
                 m_sys + "/class/tty/" + name + "/device");
            File(m_dev + "/" + name, "");
        }
        // A virtual console (no hardware), and a serial line whose device node is missing.
        Dir(m_sys + "/class/tty/tty1");
        File(m_dev + "/tty1", "");
        Dir(m_sys + "/class/tty/ttyACM0");
        Link(port, m_sys + "/class/tty/ttyACM0/device");

        // The adapter's node is the simulator's terminal, so that a real process holds it.
        Link(m_sim.Device(), m_dev + "/ttyUSB0");
        Dir(m_dev + "/serial/by-id");
        Dir(m_dev + "/serial/by-path");
        Link("../../ttyUSB0", m_dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
        Link("../../ttyUSB0", m_dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    }

    void TearDown() override { fs::remove_all(m_root); }

    static void Dir(const std::string& path) { fs::create_directories(path); }
    static void File(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text << (text.empty() ? "" : "\n");
    }
    static void Link(const std::string& target, const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::create_symlink(target, path);
    }

    SimProcess m_sim{{"--ids", "1"}};
    std::string m_root, m_dev, m_sys;
};

TEST_F(PortTreeTest, ListsSerialDevicesWithTheirNamesIdsAndHolders) {
    const std::vector<orvoctl::SerialPortInfo> ports = orvoctl::ListSerialPorts(m_dev, m_sys);
    ASSERT_EQ(ports.size(), 2u);  // not the placeholder, the console or the line without a node

    const orvoctl::SerialPortInfo& uart = ports[0];
    EXPECT_EQ(uart.device, m_dev + "/ttyS1");
    EXPECT_EQ(uart.driver, "serial");
    EXPECT_TRUE(uart.aliases.empty());
    EXPECT_TRUE(uart.vendorId.empty());
    EXPECT_TRUE(uart.holders.empty());
    EXPECT_EQ(uart.mayOpen, access(uart.device.c_str(), R_OK | W_OK) == 0);

    const orvoctl::SerialPortInfo& usb = ports[1];
    EXPECT_EQ(usb.device, m_dev + "/ttyUSB0");
    EXPECT_EQ(usb.driver, "ftdi_sio");
    EXPECT_EQ(usb.vendorId, "0403");
    EXPECT_EQ(usb.productId, "6001");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(usb.serial, "A10K1234");
    ASSERT_EQ(usb.aliases.size(), 2u);
    EXPECT_EQ(usb.aliases[0], m_dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
    EXPECT_EQ(usb.aliases[1], m_dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    ASSERT_EQ(usb.holders.size(), 1u);
    EXPECT_EQ(usb.holders[0].pid, m_sim.Pid());
    EXPECT_EQ(usb.holders[0].name, "orvo-sim");
}

// An FTDI adapter shows its latency timer on the usb-serial port; a UART has none.
TEST_F(PortTreeTest, LatencyTimerOfAUsbAdapter) {
    EXPECT_EQ(orvoctl::ListSerialPorts(m_dev, m_sys)[1].latencyTimerMs, -1) << "none shown yet";
    const std::string timer =
        m_sys + "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer";
    File(timer, "16");
    const std::vector<orvoctl::SerialPortInfo> ports = orvoctl::ListSerialPorts(m_dev, m_sys);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].latencyTimerMs, -1);
    EXPECT_EQ(ports[1].latencyTimerMs, 16);

    const std::string byId = m_dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    for (const std::string& device : {m_dev + "/ttyUSB0", byId, byId + "?trace=/tmp/t.log"}) {
        std::string file;
        EXPECT_EQ(orvoctl::LatencyTimerMs(device, &file, m_dev, m_sys), 16) << device;
        EXPECT_EQ(file, m_sys + "/class/tty/ttyUSB0/device/latency_timer") << device;
    }
    EXPECT_EQ(orvoctl::LatencyTimerMs(m_dev + "/ttyS1", nullptr, m_dev, m_sys), -1);
    EXPECT_EQ(orvoctl::LatencyTimerMs("tcp://127.0.0.1:4001", nullptr, m_dev, m_sys), -1);
    File(timer, "1");
    EXPECT_EQ(orvoctl::LatencyTimerMs(byId, nullptr, m_dev, m_sys), 1);
}

// After an unplug the kernel may hand the adapter another number; its by-id name stays.
TEST_F(PortTreeTest, StableNameIsTheByIdLinkWithTheOptionsKept) {
    const std::string byId = m_dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0";
    const struct {
        std::string given, stable;
    } cases[] = {
        {m_dev + "/ttyUSB0", byId},
        {m_dev + "/ttyUSB0?trace=/tmp/t.log", byId + "?trace=/tmp/t.log"},
        {byId, byId},
        {m_dev + "/ttyS1", m_dev + "/ttyS1"},      // no by-id name: itself
        {m_dev + "/ttyUSB7", m_dev + "/ttyUSB7"},  // gone already
        {"tcp://127.0.0.1:4001", "tcp://127.0.0.1:4001"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvoctl::StableDeviceName(c.given, m_dev), c.stable) << c.given;
}

}  // namespace
}  // namespace orvotest
