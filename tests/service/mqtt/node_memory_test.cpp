// The node name remembered beside the state file: read back as written, and anything that
// is not a small regular file holding one node name is not a name.
#include "service/mqtt/node_memory.h"
#include "tests/fixtures/succeeded.h"

#include <fstream>
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

TEST(NodeMemory, KeepsTheNameAndRefusesWhatIsNotOne)
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const std::filesystem::path file = NodeMemory::besideStateFile(folder / "ttyUSB0.json");
    EXPECT_EQ(file, folder / "ttyUSB0.node");
    const auto loaded = [&](const std::filesystem::path& from) {
        const Expected<std::optional<std::string>> name = NodeMemory::load(from);
        EXPECT_TRUE(succeeded(name));
        return name ? *name : std::nullopt;
    };
    EXPECT_EQ(loaded(file), std::nullopt) << "no file is no name, and nothing to say";
    ASSERT_TRUE(succeeded(NodeMemory::save(file, "greenhouse")));
    EXPECT_EQ(loaded(file), "greenhouse");
    ASSERT_TRUE(succeeded(NodeMemory::save(file, "garage")));
    EXPECT_EQ(loaded(file), "garage");

    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* said;
    };
    const Case cases[] = {
        {"not a node name", [](const auto& p) { std::ofstream(p) << "a/b\n"; }, "holds no node name"},
        {"a FIFO", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, "is not a small regular file"},
        {"a link", [&](const auto& p) { std::filesystem::create_symlink(file, p); }, "cannot read"},
        {"too long", [](const auto& p) { std::ofstream(p) << std::string(300, 'a'); },
         "not a small regular file"},
    };
    for (const Case& c : cases) {
        const std::filesystem::path bad = folder / (std::string(c.what) + ".node");
        c.make(bad);
        const Expected<std::optional<std::string>> name = NodeMemory::load(bad);
        ASSERT_FALSE(name) << c.what;
        EXPECT_NE(name.error().find(c.said), std::string::npos) << c.what << ": " << name.error();
    }
    ::chmod(folder.c_str(), 0500);
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_FALSE(NodeMemory::save(folder / "x.node", "n"));
    }
    ::chmod(folder.c_str(), 0700);
}
