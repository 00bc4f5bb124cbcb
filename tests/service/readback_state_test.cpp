// The chain's answers as clients get them: the service over a simulated line with a chain
// wired back, its watch fed as the served program feeds it, and each state event read as
// JSON. Every change is confirmed by the repeat after its latch, and each fault of a board is
// named within the change's two transfers.
#include "board/readback_watch.h"
#include "service/register_state.h"
#include "tests/service/service_fixture.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Confirming {
    TempFolder folder;
    std::shared_ptr<UnpluggableLine::Plug> plug = std::make_shared<UnpluggableLine::Plug>();
    ReadbackWatch watch;
    std::unique_ptr<RegisterService> service;
    std::vector<json> events;  // each stateChanged, as the events and MQTT send it
    std::vector<int> eventAt;  // how many transfers had answered when each event went out
    int transfers = 0;

    Confirming(int bits, ChainModel::Options chain) : watch(bits, nullptr)
    {
        RegisterService::Options options{"/dev/ttyUSB0", "115200,N,8,1", bits, false, folder.path, nullptr};
        options.readback = ReadbackLine{};
        options.readBack = [this](std::uint64_t read, std::uint64_t latched) {
            watch.transferred(read, latched);
            ++transfers;
        };
        options.confirmation = [this] { return watch.state(); };
        service = std::make_unique<RegisterService>(
            std::make_unique<UnpluggableLine>(plug, SimLine::Options{.registerBits = bits, .chain = chain}),
            std::move(options));
        QObject::connect(service.get(), &RegisterService::stateChanged, [this](const RegisterState& state) {
            watch.online(state.online);
            events.push_back(json::parse(stateJson(state).toStdString()));
            eventAt.push_back(transfers);
        });
        EXPECT_TRUE(succeeded(service->start()));
    }
    // The change, and the event of the repeat that confirms it; the events it brought.
    std::vector<json> put(std::uint64_t value)
    {
        const std::size_t before = events.size();
        const int transfersBefore = transfers;
        EXPECT_TRUE(succeeded(changeAndWait(*service, RegisterChange::wholeValue(value)).latched));
        EXPECT_TRUE(
            waitUntil([&] { return events.size() > before && eventAt.back() >= transfersBefore + 2; }));
        return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
    }
};

std::string marks(const json& state)
{
    std::string out;
    for (const json& output : state["outputs"])
        out += output["confirmed"].is_null() ? '?' : output["confirmed"].get<bool>() ? '+' : '-';
    return out;
}

}  // namespace

TEST(ReadbackState, EachChangeIsConfirmedRightAfterItsLatchAndNotBefore)
{
    Confirming rig(16, ChainModel::Options{.registers = 2});
    EXPECT_TRUE(rig.service->state().readback);
    EXPECT_TRUE(json::parse(stateJson(rig.service->state()).toStdString())["confirmed"].is_null());
    std::optional<std::uint64_t> before;
    for (const std::uint64_t value : {0xA55Au, 0x0001u, 0xFFFFu, 0xFFFFu, 0x8000u}) {
        SCOPED_TRACE(value);
        const std::vector<json> seen = rig.put(value);
        ASSERT_EQ(seen.size(), 2u);  // the latch's, then the repeat's
        // The latch's own transfer read the word before: a new word's answer is still to come.
        EXPECT_EQ(seen[0]["value"], value);
        EXPECT_EQ(seen[0]["confirmed"], before == value ? json(true) : json(nullptr));
        before = value;
        EXPECT_EQ(seen[1]["value"], value);
        EXPECT_EQ(seen[1]["confirmed"], true);
        EXPECT_EQ(marks(seen[1]), std::string(16, '+'));
        EXPECT_FALSE(seen[1].contains("mismatch"));
        EXPECT_EQ(seen[1]["seq"], seen[0]["seq"]) << "the repeat is no latch of its own";
    }
    EXPECT_EQ(rig.watch.state().mismatches, 0u);
}

TEST(ReadbackState, EachFaultIsNamedWithinTheChangesTwoTransfers)
{
    struct Case {
        const char* what;
        ChainModel::Options chain;
        const char* named;  // in the problem
        const char* mismatch;
        const char* marks;  // bit 0 first, after the change's repeat: a stuck line confirms no bit
    };
    // 0xA55A: bits 1, 3, 4, 6, 8, 10, 13 and 15 set.
    using F = ChainModel::Fault;
    const Case cases[] = {
        {"the wire back cut",
         {.registers = 2, .fault = F::CutWire},
         "the QH' wire is cut",
         "[0,2,5,7,9,11,12,14]",
         "----------------"},
        {"the board unpowered",
         {.registers = 2, .fault = F::Unpowered},
         "check the register's power",
         "[1,3,4,6,8,10,13,15]",
         "----------------"},
        {"one register fewer",
         {.registers = 2, .fault = F::Shorter},
         "one register fewer than the 16 bits",
         nullptr,
         "----------------"},
        {"a bit that does not latch",
         {.registers = 2, .fault = F::StuckBit, .stuckBit = 3},
         "bit 3 reads back 0: the register did not take that bit",
         "[3]",
         "+++-++++++++++++"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Confirming rig(16, c.chain);
        const std::vector<json> seen = rig.put(0xA55A);
        ASSERT_FALSE(seen.empty());
        const json& last = seen.back();
        EXPECT_LE(rig.transfers, 2);
        EXPECT_EQ(last["value"], 0xA55A) << "the change latched all the same";
        EXPECT_EQ(last["confirmed"], false);
        EXPECT_NE(last.value("problem", "").find(c.named), std::string::npos) << last.dump();
        if (c.mismatch) {
            EXPECT_EQ(last["mismatch"].dump(), c.mismatch);
        }
        EXPECT_EQ(marks(last), c.marks);
    }
}

// A line stuck while the words differ, change after change, is a register that does not
// answer: every output unconfirmed, and changes latch on.
TEST(ReadbackState, ARegisterThatDoesNotAnswerLeavesEveryOutputUnconfirmed)
{
    Confirming rig(8, ChainModel::Options{.fault = ChainModel::Fault::CutWire});
    rig.put(0x5A);
    const std::vector<json> seen = rig.put(0x3C);
    for (const json& state : seen) {
        EXPECT_EQ(state["confirmed"], false) << "a problem stays shown through the next latch";
        EXPECT_EQ(state["value"], 0x3C);
    }
    EXPECT_EQ(seen.back()["problem"].get<std::string>().rfind(Confirmer::kNotAnswering, 0), 0u)
        << seen.back().dump();
    EXPECT_EQ(marks(seen.back()), "--------");
}

// Away, nothing is confirmed: what a replugged board holds is not what was latched before.
TEST(ReadbackState, NothingIsConfirmedWhileThePortIsAwayNorAfterItUntilCompared)
{
    Confirming rig(8, ChainModel::Options{});
    rig.put(0x81);
    rig.plug->duringDrain = [&] { rig.plug->in = false; };
    const std::size_t before = rig.events.size();
    EXPECT_FALSE(changeAndWait(*rig.service, RegisterChange::wholeValue(0x42)).latched);
    ASSERT_TRUE(waitUntil([&] { return rig.events.size() > before; }));
    const json& away = rig.events.back();
    EXPECT_EQ(away["online"], false);
    EXPECT_TRUE(away["confirmed"].is_null()) << away.dump();
    EXPECT_EQ(marks(away), "????????");
    EXPECT_TRUE(rig.watch.state().confirmed == std::nullopt) << "forgotten, not only hidden";

    rig.plug->in = true;
    ASSERT_TRUE(waitUntil([&] { return rig.service->state().online; }, std::chrono::milliseconds(3000)));
    EXPECT_TRUE(json::parse(stateJson(rig.service->state()).toStdString())["confirmed"].is_null());
    EXPECT_EQ(rig.put(0x42).back()["confirmed"], true);
}
