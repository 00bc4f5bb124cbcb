#include "board/config_location.h"
#include "board/port_config.h"
#include "tests/board/closed_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ConfigLocation : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("config_location." + std::to_string(getpid()));
        fs::create_directories(root / "home/.config/tavolin");
        fs::create_directories(root / "xdg/tavolin");
        fs::create_directories(root / "etc");
    }
    void TearDown() override { fs::remove_all(root); }
    void touch(const fs::path& file) { std::ofstream(root / file) << "\n"; }
    std::optional<fs::path> found(const std::optional<fs::path>& given, const std::string& device,
                                  std::optional<std::string> xdg) const
    {
        const ConfigPlaces places{std::move(xdg), (root / "home").string(), root / "etc"};
        return findConfigFile(given, device, places);
    }
    fs::path root;
};

// Each place in turn: --config, then the user's folder (XDG, else ~/.config), then /etc.
TEST_F(ConfigLocation, ThePlacesAreTriedInOrder)
{
    const std::string xdg = (root / "xdg").string();
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", xdg), std::nullopt);
    touch("etc/ttyUSB0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", xdg), root / "etc/ttyUSB0.toml");
    touch("home/.config/tavolin/ttyUSB0.toml");  // not XDG's folder while it is set
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", xdg), root / "etc/ttyUSB0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", std::nullopt), root / "home/.config/tavolin/ttyUSB0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", ""), root / "home/.config/tavolin/ttyUSB0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", "relative/xdg"),
              root / "home/.config/tavolin/ttyUSB0.toml");
    touch("xdg/tavolin/ttyUSB0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB0", xdg), root / "xdg/tavolin/ttyUSB0.toml");
    EXPECT_EQ(found(root / "given.toml", "/dev/ttyUSB0", xdg), root / "given.toml");  // even when missing
    EXPECT_EQ(found(std::nullopt, "/dev/ttyUSB1", xdg), std::nullopt);                // another port's
}

// A by-id link is its own name, so that a config follows the adapter, not the number it got.
TEST_F(ConfigLocation, ALinksOwnNameIsThePorts)
{
    const std::string link = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KZ-if00-port0";
    EXPECT_EQ(portName(link), "usb-FTDI_FT232R_USB_UART_A10KZ-if00-port0");
    EXPECT_EQ(portName("/dev/ttyUSB0"), "ttyUSB0");
    touch("etc/usb-FTDI_FT232R_USB_UART_A10KZ-if00-port0.toml");
    EXPECT_EQ(found(std::nullopt, link, std::nullopt),
              root / "etc/usb-FTDI_FT232R_USB_UART_A10KZ-if00-port0.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/", std::nullopt), std::nullopt);
}

// A file there that cannot be read is found, so that reading it says why.
TEST_F(ConfigLocation, ABrokenLinkIsFound)
{
    fs::create_symlink(root / "nowhere.toml", root / "etc/ttyS1.toml");
    EXPECT_EQ(found(std::nullopt, "/dev/ttyS1", std::nullopt), root / "etc/ttyS1.toml");
}

// A folder on the way that this user may not look in hides whether the port has a file: that
// is the error, naming the folder and how to open it, never a board of plain outputs.
TEST_F(ConfigLocation, AFolderClosedToThisUserIsAnErrorNamingIt)
{
    const ConfigPlaces places{(root / "xdg").string(), (root / "home").string(), root / "etc"};
    std::ofstream(root / "etc/ttyUSB0.toml") << "[output.0]\nname = \"Pump\"\nactive = \"low\"\n";
    const auto loaded = [&](const std::string& device) {
        return ClosedFolder::asOutsider([&] {
            const auto config = loadPortConfig(std::nullopt, device, places);
            return config ? std::string(config->has_value() ? "a board" : "no file") : config.error();
        });
    };
    const std::string user = ClosedFolder::outsiderName();
    const auto closedFolder = [&](const fs::path& folder, const std::string& file) {
        return (folder / file).string() + ": cannot read it: Permission denied; the folder " +
               folder.string() + " is closed to this user (" + user + "): open it with chmod 755 " +
               folder.string() + " (a secret kept beside the board goes in a file of its own, mode 600)";
    };
    {
        const ClosedFolder closed(root / "etc");
        EXPECT_EQ(loaded("/dev/ttyUSB0"), closedFolder(root / "etc", "ttyUSB0.toml"));
        // Whether another port has a file there cannot be told either.
        EXPECT_EQ(loaded("/dev/ttyUSB1"), closedFolder(root / "etc", "ttyUSB1.toml"));
    }
    {
        const ClosedFolder closed(root / "xdg/tavolin");
        EXPECT_EQ(loaded("/dev/ttyUSB0"), closedFolder(root / "xdg/tavolin", "ttyUSB0.toml"));
    }
    EXPECT_EQ(loaded("/dev/ttyUSB0"), "a board");
    EXPECT_EQ(loaded("/dev/ttyUSB1"), "no file");
    // The file itself closed, in an open folder.
    ::chmod((root / "etc/ttyUSB0.toml").c_str(), ::geteuid() == 0 ? 0600 : 0000);
    EXPECT_EQ(loaded("/dev/ttyUSB0"),
              (root / "etc/ttyUSB0.toml").string() +
                  ": cannot read it: Permission denied; the file is closed to this user (" + user +
                  "): chmod 644 " + (root / "etc/ttyUSB0.toml").string() +
                  " (it holds no secret: a token or a password goes in a file of its own)");
}

// Read without blocking: a FIFO where the file should be is refused at once, not waited on.
TEST_F(ConfigLocation, AConfigThatIsNotARegularFileIsRefusedAtOnce)
{
    const ConfigPlaces places{std::nullopt, (root / "home").string(), root / "etc"};
    ASSERT_EQ(::mkfifo((root / "etc/ttyUSB0.toml").c_str(), 0644), 0);
    const auto config = loadPortConfig(std::nullopt, "/dev/ttyUSB0", places);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), (root / "etc/ttyUSB0.toml").string() + ": not a regular file");
}

// What a face starts with: no file is no config; a bad one is the error, never a plain board.
TEST_F(ConfigLocation, APortsConfigIsFoundThenRead)
{
    const ConfigPlaces places{std::nullopt, (root / "home").string(), root / "etc"};
    const auto none = loadPortConfig(std::nullopt, "/dev/ttyUSB0", places);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    std::ofstream(root / "etc/ttyUSB0.toml") << "[output.3]\nname = \"Fan\"\n";
    const auto found = loadPortConfig(std::nullopt, "/dev/ttyUSB0", places);
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->outputs.at(0).name, "Fan");
    const auto narrow = loadPortConfig(std::nullopt, "/dev/ttyUSB0", places, 2);
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error(), (root / "etc/ttyUSB0.toml").string() +
                                  ":1:9: output 3 is beyond the register's 2 bits (0 to 1)");
    const auto missing = loadPortConfig(root / "none.toml", "/dev/ttyUSB0", places);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (root / "none.toml").string() + ": cannot read it: No such file or directory");
}

}  // namespace
