// A second service on a taken address says which file gives its port an address of its own.
#include "app/address_in_use.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The address's advice names where the --listen came from: the file's listen is changed
// there, one in /etc/default/tavolin is every instance's and comes out of it.
TEST(AddressInUse, TheAdviceNamesWhereTheClashingAddressCameFrom)
{
    const std::string taken = "cannot listen on 127.0.0.1:7595: " + std::string(std::strerror(EADDRINUSE));
    const ConfigPlaces places{std::nullopt, "/", "/etc/tavolin"};
    const std::pair<OptionSource, std::string> cases[] = {
        {OptionSource::ConfigFile, "another address in /etc/tavolin/ttyUSB7.toml, its listen under [serve]"},
        {OptionSource::Defaults, "take --listen out of TAVOLIN_OPTIONS in /etc/default/tavolin"},
        {OptionSource::CommandLine, "(a --listen on the command line wins over it)"},
    };
    for (const auto& [source, words] : cases) {
        const auto line = addressInUse(taken, "/dev/ttyUSB7", places, source);
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(words), std::string::npos) << *line;
    }
}

// A port another Tavolin service holds open is told by that service's lock, as /proc/locks
// shows it to every user, and its socket by that process's runtime folder.
TEST(AddressInUse, APortServedByAnotherServiceNamesItsSocket)
{
    std::string made = (std::filesystem::temp_directory_path() / "tavolin-proc-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    const std::filesystem::path proc = made;
    struct stat node {};
    ASSERT_EQ(::stat("/dev/null", &node), 0);  // a character device standing for the port
    const auto process = [&](int pid, const std::string& comm, const std::string& cmdline,
                             const std::string& env) {
        std::filesystem::create_directories(proc / std::to_string(pid));
        std::ofstream(proc / std::to_string(pid) / "comm") << comm << "\n";
        std::ofstream(proc / std::to_string(pid) / "cmdline") << cmdline;
        std::ofstream(proc / std::to_string(pid) / "environ") << env;
    };
    const auto locks = [&](int pid) {
        char line[128];
        std::snprintf(line, sizeof line, "1: FLOCK  ADVISORY  WRITE %d %02x:%02x:%lu 0 EOF\n", pid,
                      major(node.st_dev), minor(node.st_dev), static_cast<unsigned long>(node.st_ino));
        std::ofstream(proc / "locks") << "2: POSIX  ADVISORY  WRITE 99 00:01:5 0 EOF\n" << line;
    };
    using namespace std::string_literals;
    process(4242, "tavolin", "/usr/libexec/tavolin/tavolin\0--serve\0--port\0/dev/null\0"s,
            "HOME=/\0XDG_RUNTIME_DIR=/run/user/1000\0"s);
    process(5151, "minicom", "minicom\0-D\0/dev/null\0"s, "");
    process(6161, "tavolin", "tavolin\0--send\0"s, "");
    process(7171, "tavolin", "tavolin\0--serve\0"s, "RUNTIME_DIRECTORY=/run/tavolin\0"s);
    const std::pair<int, std::optional<std::string>> cases[] = {
        {4242, "/run/user/1000/tavolin/null.sock"},
        {7171, "/run/tavolin/null.sock"},
        {5151, std::nullopt},  // not ours: the port error names it as it is
        {6161, std::nullopt},  // a --send holds it for a moment, serves nothing
    };
    for (const auto& [pid, socket] : cases) {
        locks(pid);
        EXPECT_EQ(servingSocketOf("/dev/null", proc.string()), socket) << pid;
    }
    std::filesystem::remove_all(proc);
}
