// The window through a service, against a service of the test's own behind the window's
// link: it starts from the service's state and follows it, keeps the user's changes over it,
// and says a refusal, a timeout, the port offline and the service gone in the window, which
// stays and takes the service back.
#include "tests/fixtures/sim_line.h"
#include "window/bit_button.h"
#include "window/form1.h"
#include "window/served_window.h"
#include "window/service_link.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <QLabel>
#include <QMessageBox>
#include <QtTest>

namespace {

// The service as the window's connections see it; the test drives it from its own thread.
struct FakeService {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ServedState> events;  // the next ones a stream carries
    bool endStreams = false;         // every stream ends, as when the service stops
    bool reachable = true;
    std::optional<std::string> refusal;  // the answer of every send while set
    std::vector<std::uint64_t> puts;
    int connections = 0;
    ServedState state;  // what a send answers with, its value the one sent

    void publish(ServedState s)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(s));
        changed.notify_all();
    }
};

class FakeSession : public ServiceSession {
public:
    explicit FakeSession(FakeService& service) : service_(service) {}

    Expected<ServedState> put(std::uint64_t value) override
    {
        const std::lock_guard<std::mutex> lock(service_.mutex);
        service_.puts.push_back(value);
        if (service_.refusal)
            return unexpected(*service_.refusal);
        service_.state.value = value;
        return service_.state;
    }
    Expected<void> follow(const std::function<bool(const ServedState&)>& each) override
    {
        for (;;) {
            std::unique_lock<std::mutex> lock(service_.mutex);
            service_.changed.wait(
                lock, [this] { return stopped_ || service_.endStreams || !service_.events.empty(); });
            if (stopped_)
                return unexpected(std::string("stopped"));
            if (service_.endStreams)
                return unexpected(std::string("The service at /run/tavolin/ttyUSB0.sock ended its events"));
            const ServedState state = service_.events.front();
            service_.events.pop_front();
            lock.unlock();
            each(state);
        }
    }
    void interrupt() override
    {
        const std::lock_guard<std::mutex> lock(service_.mutex);
        stopped_ = true;
        service_.changed.notify_all();
    }

private:
    FakeService& service_;
    bool stopped_ = false;  // under the service's mutex
};

// Lights on bit 0 (active low), a door's two motors on 6 and 7, never on together.
Board workshop(int bits = 8)
{
    BoardConfig config;
    config.bits = bits;
    for (const auto& [bit, name] :
         {std::pair{0, "Lights"}, std::pair{6, "Door up"}, std::pair{7, "Door down"}}) {
        OutputConfig output;
        output.bit = bit;
        output.name = name;
        output.active = bit == 0 ? ActiveLevel::Low : ActiveLevel::High;
        config.outputs.push_back(output);
    }
    config.interlocks = {{"door", {6, 7}, 300}};
    return Board(config);
}

ServedState stateOf(std::optional<std::uint64_t> value, bool online = true, int bits = 8)
{
    ServedState state;
    state.port = "/dev/ttyUSB0";
    state.value = value;
    state.online = online;
    state.bits = bits;
    state.board = workshop(bits);
    return state;
}

struct Rig {
    FakeService service;
    std::vector<SerialError> reported;
    Form1 form{std::make_unique<SimLine>(), [this](const SerialError& e) { reported.push_back(e); }};
    ServedWindow* served = nullptr;

    explicit Rig(const ServedState& first)
    {
        service.state = first;
        auto link = std::make_unique<ServiceLink>([this]() -> Expected<std::unique_ptr<ServiceSession>> {
            const std::lock_guard<std::mutex> lock(service.mutex);
            if (!service.reachable)
                return unexpected(std::string(
                    "Cannot reach the service: no service answers on /run/tavolin/ttyUSB0.sock (No such file "
                    "or directory)"));
            ++service.connections;
            return std::unique_ptr<ServiceSession>(std::make_unique<FakeSession>(service));
        });
        served =
            new ServedWindow(form, std::move(link), QStringLiteral("/dev/ttyUSB0 via the service"), first);
        QVERIFY(form.Form_Load());
        served->start();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }

    QString output(int bit) { return form.findChild<QLabel*>(QStringLiteral("output%1").arg(bit))->text(); }
    QString status() { return form.findChild<QLabel*>(QStringLiteral("status"))->text(); }
    std::vector<std::uint64_t> puts()
    {
        const std::lock_guard<std::mutex> lock(service.mutex);
        return service.puts;
    }
    void click(int bit) { QTest::mouseClick(form.Command1[bit], Qt::LeftButton); }
    void send() { QTest::mouseClick(form.Command2, Qt::LeftButton); }
};

}  // namespace

class ServedWindowTest : public QObject {
    Q_OBJECT

private slots:
    void startsFromTheServiceAndFollowsIt();
    void theUsersChangesStayOverTheServicesValue();
    void aRefusalATimeoutAndTheOfflinePortAreSaidInTheWindow();
    void aServiceGoneIsOfflineAndTakenBackWhenItAnswers();
    void theReadBackIsMarkedPerOutput();
};

// With the chain read back, each output carries the service's mark: confirmed, not, or not
// compared yet; without it, no mark at all (the tests above).
void ServedWindowTest::theReadBackIsMarkedPerOutput()
{
    ServedState first = stateOf(0x41);
    first.confirmed.assign(8, true);
    first.confirmed[3] = false;
    first.confirmed[7] = std::nullopt;
    Rig rig(first);
    QCOMPARE(rig.output(0), QStringLiteral("Lights: off \u2713"));
    QCOMPARE(rig.output(3), QStringLiteral("Bit 3: off \u2717"));
    QCOMPARE(rig.output(7), QStringLiteral("Door down: off ?"));
    QLabel* label = rig.form.findChild<QLabel*>(QStringLiteral("output3"));
    QCOMPARE(label->accessibleName(), QStringLiteral("Bit 3: off, not confirmed by the read-back"));
    ServedState next = stateOf(0x41);
    next.confirmed.assign(8, true);
    rig.service.publish(next);
    QTRY_COMPARE(rig.output(3), QStringLiteral("Bit 3: off \u2713"));
}

// Its bits as the service holds them (a set bit red), each output in its own terms, and the
// title saying where it sends; then a change made by another client.
void ServedWindowTest::startsFromTheServiceAndFollowsIt()
{
    Rig rig(stateOf(0x41));
    QCOMPARE(rig.form.windowTitle(), QStringLiteral("/dev/ttyUSB0 via the service \u2014 Tavolin"));
    QCOMPARE(rig.form.pattern(), std::uint64_t{0x41});
    QVERIFY(rig.form.Command1[0]->isChecked());
    QCOMPARE(rig.output(0), QStringLiteral("Lights: off"));  // active low: a set bit is off
    QCOMPARE(rig.output(6), QStringLiteral("Door up: on"));
    QCOMPARE(rig.output(7), QStringLiteral("Door down: off"));
    QCOMPARE(rig.output(3), QStringLiteral("Bit 3: off"));
    QCOMPARE(rig.status(), QStringLiteral("Online, via the service."));
    QVERIFY(rig.form.width() > 119 + ServedWindow::kSideWidth / 2);

    rig.service.publish(stateOf(0x80));
    QTRY_COMPARE(rig.form.pattern(), std::uint64_t{0x80});
    QCOMPARE(rig.output(0), QStringLiteral("Lights: on"));
    QCOMPARE(rig.output(7), QStringLiteral("Door down: on"));
    QVERIFY(rig.reported.empty());
}

// A bit the user set or cleared stays as the user made it while the service's others move;
// Send puts that pattern over what the service holds, its bits beyond the window's kept.
void ServedWindowTest::theUsersChangesStayOverTheServicesValue()
{
    Rig rig(stateOf(0x0100, true, 16));
    rig.click(3);
    rig.service.publish(stateOf(0x0141, true, 16));
    QTRY_COMPARE(rig.form.pattern(), std::uint64_t{0x49});
    rig.send();
    QTRY_COMPARE(rig.puts(), std::vector<std::uint64_t>{0x0149});
    QTRY_COMPARE(rig.status(), QStringLiteral("Sent 0x149."));

    // Cleared by the user, bit 0 stays clear while the service sets it again.
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    rig.service.publish(stateOf(0x0143, true, 16));
    QTRY_COMPARE(rig.form.pattern(), std::uint64_t{0x02});
    rig.send();
    QTRY_COMPARE(rig.puts(), (std::vector<std::uint64_t>{0x0149, 0x0102}));

    // The service's interlocks hold here before anything is sent.
    rig.click(6);
    rig.click(7);
    rig.send();
    auto* box = rig.form.findChild<QMessageBox*>(QStringLiteral("refusal"));
    QVERIFY(box);
    QVERIFY(box->text().contains(QStringLiteral("Door up and Door down of interlock \"door\"")));
    box->close();
    QCOMPARE(rig.puts().size(), std::size_t(2));
}

void ServedWindowTest::aRefusalATimeoutAndTheOfflinePortAreSaidInTheWindow()
{
    Rig rig(stateOf(0x00));
    for (const char* said :
         {"The service at /run/tavolin/ttyUSB0.sock refused to send 0x04 (409): Door up and Door down may "
          "not be on "
          "together",
          "The service at /run/tavolin/ttyUSB0.sock did not answer within 5 s; whether it latched 0x04 is "
          "not known",
          "The service at /run/tavolin/ttyUSB0.sock cannot send 0x04 (503): the port is offline"}) {
        {
            const std::lock_guard<std::mutex> lock(rig.service.mutex);
            rig.service.refusal = said;
        }
        rig.click(2);
        rig.send();
        QTRY_COMPARE(rig.status(), QString::fromLatin1(said) + QLatin1Char('.'));
        QVERIFY(rig.form.isVisible());
        QVERIFY(rig.reported.empty());
    }
    rig.service.publish(stateOf(0x00, false));
    QTRY_COMPARE(rig.status(),
                 QStringLiteral("Offline: the service's port is away; a send is refused until it is back."));
    rig.service.publish(stateOf(0x00, true));
    QTRY_COMPARE(rig.status(), QStringLiteral("Online, via the service."));
}

// The events end and the service cannot be reached: the window says so and shows nothing it
// does not know; once the service answers again (restarted), it follows it as before.
void ServedWindowTest::aServiceGoneIsOfflineAndTakenBackWhenItAnswers()
{
    Rig rig(stateOf(0x41));
    {
        const std::lock_guard<std::mutex> lock(rig.service.mutex);
        rig.service.reachable = false;
        rig.service.endStreams = true;
        rig.service.changed.notify_all();
    }
    QTRY_VERIFY(rig.status().startsWith(QStringLiteral("Offline: ")));
    QTRY_VERIFY(rig.status().contains(QStringLiteral("no service answers on /run/tavolin/ttyUSB0.sock")));
    QVERIFY(rig.status().endsWith(QStringLiteral("Trying again every second.")));
    QCOMPARE(rig.output(6), QStringLiteral("Door up: unknown"));
    rig.click(2);
    rig.send();
    QTRY_VERIFY(rig.status().startsWith(QStringLiteral("Cannot reach the service")));
    QVERIFY(rig.reported.empty());

    {
        const std::lock_guard<std::mutex> lock(rig.service.mutex);
        rig.service.reachable = true;
        rig.service.endStreams = false;
        rig.service.events.push_back(stateOf(0x80));
        rig.service.changed.notify_all();
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringLiteral("Online, via the service."), 5000);
    QCOMPARE(rig.form.pattern(), std::uint64_t{0x84});  // bit 2, set by the user, stays
    QCOMPARE(rig.output(7), QStringLiteral("Door down: on"));
}

QTEST_MAIN(ServedWindowTest)
#include "served_window_test.moc"
