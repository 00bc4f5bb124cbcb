// A second service on a taken address says which file gives its port an address of its own.
#include "app/address_in_use.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(AddressInUse, NamesTheFileWhereThisPortsAddressGoes)
{
    std::string made = (std::filesystem::temp_directory_path() / "tavolin-inuse-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    const std::filesystem::path folder = made;
    std::filesystem::create_directories(folder / "etc");
    std::ofstream(folder / "etc" / "ttyUSB1.toml") << "[serve]\n";
    const std::string taken = "cannot listen on 127.0.0.1:7595: " + std::string(std::strerror(EADDRINUSE));
    struct Case {
        const char* name;
        ConfigPlaces places;
        std::string device, file;
    };
    const Case cases[] = {
        {"the system unit's user, a file there",
         {std::nullopt, "/", folder / "etc"},
         "/dev/ttyUSB1",
         (folder / "etc" / "ttyUSB1.toml").string()},
        {"the system unit's user, no file yet",
         {std::nullopt, "/", folder / "etc"},
         "/dev/ttyUSB2",
         (folder / "etc" / "ttyUSB2.toml").string()},
        {"a user",
         {std::nullopt, "/home/ana", folder / "etc"},
         "/dev/ttyUSB2",
         "/home/ana/.config/tavolin/ttyUSB2.toml"},
        {"a user with XDG_CONFIG_HOME",
         {"/cfg", "/home/ana", folder / "etc"},
         "/dev/serial/by-id/usb-FTDI_A5",
         "/cfg/tavolin/usb-FTDI_A5.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> line = addressInUse(taken, c.device, c.places);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind(taken + "; ", 0), 0u) << *line;
        EXPECT_NE(line->find("give " + c.device + " an address of its own in " + c.file + ", as listen = "),
                  std::string::npos)
            << *line;
    }
    const std::string served =
        "cannot listen on /run/tavolin/ttyUSB1.sock: another service answers there, so "
        "the port is served already";
    EXPECT_EQ(addressInUse(served, "/dev/ttyUSB1", {}), served);
    EXPECT_FALSE(addressInUse("cannot listen on 127.0.0.1:80: Permission denied", "/dev/ttyUSB1", {}));
    std::filesystem::remove_all(folder);
}
