// The service's readback hook: each transfer's answer from the chain, fed to the watch
// beside the service, which confirms each change with the transfer after it.
#include "board/readback_watch.h"
#include "tests/service/service_fixture.h"

namespace {

struct Watched {
    TempFolder folder;
    std::vector<std::string> logged;
    ReadbackWatch watch{8, [this](const std::string& l) { logged.push_back(l); }};
    std::unique_ptr<RegisterService> service;

    explicit Watched(ChainModel::Options chain)
    {
        RegisterService::Options options{"/dev/ttyUSB0", "115200,N,8,1", 8,
                                         false,          folder.path,    [](const std::string&) {}};
        options.readback = ReadbackLine{};
        options.readBack = [this](std::uint64_t read, std::uint64_t latched) {
            watch.transferred(read, latched);
            ++answers;
        };
        service = std::make_unique<RegisterService>(
            std::make_unique<SimLine>(SimLine::Options{.chain = chain}), std::move(options));
        EXPECT_TRUE(succeeded(service->start()));
    }
    // The change, and the repeat of its word that confirms it once nothing else waits.
    void put(std::uint64_t value)
    {
        const int before = answers;
        EXPECT_TRUE(succeeded(changeAndWait(*service, RegisterChange::wholeValue(value)).latched));
        EXPECT_TRUE(waitUntil([&] { return answers >= before + 2; }));
    }
    int answers = 0;
};

}  // namespace

TEST(ReadbackHook, EachChangeIsConfirmedByTheTransferAfterIt)
{
    Watched rig(ChainModel::Options{});
    rig.put(0xA5);
    EXPECT_EQ(rig.watch.state().confirmed, true);  // by the repeat, the outputs unmoved
    rig.put(0x3C);
    EXPECT_EQ(rig.watch.state().confirmed, true);
    rig.put(0x3C);
    EXPECT_EQ(rig.watch.state().confirmed, true);
    EXPECT_EQ(rig.watch.state().mismatches, 0u);
    EXPECT_TRUE(rig.logged.empty());
}

TEST(ReadbackHook, ARegisterThatDoesNotAnswerIsLoggedOnceAndChangesStillLatch)
{
    Watched rig(ChainModel::Options{.fault = ChainModel::Fault::Unpowered});
    for (const std::uint64_t value : {0xA5u, 0x3Cu, 0x81u, 0x42u})
        rig.put(value);
    EXPECT_EQ(rig.service->state().value, 0x42u);
    EXPECT_EQ(rig.watch.state().confirmed, false);
    EXPECT_FALSE(rig.watch.state().answering);
    const auto notAnswering = std::count_if(rig.logged.begin(), rig.logged.end(), [](const std::string& l) {
        return l.find(Confirmer::kNotAnswering) != std::string::npos;
    });
    EXPECT_EQ(notAnswering, 1) << ::testing::PrintToString(rig.logged);
}
