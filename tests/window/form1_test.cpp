#include "board/config_file.h"
#include "tests/fixtures/sim_line.h"
#include "window/bit_button.h"
#include "window/form1.h"

#include <private/qguiapplication_p.h>
#include <QAccessible>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

namespace {

// A Form1 over a simulated line, whose error report records instead of ending the process.
struct Rig {
    SimLine* line;
    std::vector<SerialError> reported;
    std::vector<std::vector<std::string>> callsAtReport;
    Form1 form;

    explicit Rig(SimLine::Options o = {}) : Rig(std::make_unique<SimLine>(o)) {}
    explicit Rig(std::unique_ptr<SimLine> l)
        : line(l.get()), form(std::move(l), [this](const SerialError& e) {
              reported.push_back(e);
              callsAtReport.push_back(line->calls());
          })
    {
    }

    void start()
    {
        QVERIFY(form.Form_Load());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }

    QColor faceOf(int bit)
    {
        const QImage image = form.grab().toImage();
        const QRect g = form.Command1[bit]->geometry();
        return image.pixelColor(g.left() + 5, g.top() + 5);  // clear of caption and borders
    }
    QColor buttonFace() const { return form.Command1[0]->palette().color(QPalette::Button); }
};

// Runs f during the next event pump, that is inside a drain when a send is clicked next.
void duringNextPump(std::function<void()> f)
{
    QTimer::singleShot(0, std::move(f));
}

// A line that notes when, in real time, each latch happened: the dead time is waited for real.
class TimedLine : public SimLine {
public:
    void setDtr(bool asserted) override
    {
        SimLine::setDtr(asserted);
        if (!asserted)
            falls.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> falls;
};

// A garage's door: up on bit 0, down on bit 1, never both, 150 ms between.
const char* const kDoor = "[output.0]\nname = \"Door up\"\n[output.1]\nname = \"Door down\"\n"
                          "[output.3]\nkind = \"fan\"\n"
                          "[interlock.door]\noutputs = [\"Door up\", \"Door down\"]\ndead_time_ms = 150\n";

Board boardOf(const QString& toml)
{
    const Expected<BoardConfig> config = parseConfig(toml.toStdString(), "board.toml", 8);
    if (!config)
        qFatal("%s", config.error().c_str());
    return Board(*config);
}

int patternOf(const BitFlags& flags)
{
    int p = 0;
    for (int b = 0; b < 8; ++b)
        p |= flags[b] == -1 ? 1 << b : 0;
    return p;
}

}  // namespace

class Form1Test : public QObject {
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void clientAreaAndLayoutStayPut();
    void captionsFitInTheirFont();
    void focusMovesThroughTheBitsThenSendThenClear();
    void coloursFollowTheFlags();
    void clicksRunTheirOperations();
    void errorsReachTheReport_data();
    void errorsReachTheReport();
    void faultsReachTheReportToo_data();
    void faultsReachTheReportToo();
    void keysClickTheFocusedButton_data();
    void keysClickTheFocusedButton();
    void screenReadersHearEachBitsState();
    void scaleFactorTwo();
    void windowClosedDuringADrain();
    void randomClickSequences();
    void bitsAreNamedAfterTheirOutputs_data();
    void bitsAreNamedAfterTheirOutputs();
    void aPatternThatBreaksAnInterlockIsRefused_data();
    void aPatternThatBreaksAnInterlockIsRefused();
    void oneMemberOnAfterAnotherBreaksBeforeItMakes();
    void theWindowClosedInTheDeadTimeSendsNoSecondLatch();
    void aButtonIsReleasedAndAClosedWindowLeavesNothingOwedOn();
    void eachSendIsReadBackAndMarkedBesideItsBits_data();
    void eachSendIsReadBackAndMarkedBesideItsBits();
    void servedSendsThePatternThroughItsOwner();
    void servedHoldsTheInterlocksOfItsBoard();
};

void Form1Test::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");  // left, top, width, height
    for (int i = 0; i < 8; ++i)
        QTest::addRow("Command1(%d)", i) << QStringLiteral("Command1(%1)").arg(i) << "BitButton"
                                         << QString::number(i) << QRect(120, 120 + 240 * i, 375, 255);
    QTest::newRow("Command2") << "Command2"
                              << "QPushButton"
                              << "Ввод" << QRect(720, 360, 855, 495);
    QTest::newRow("Command3") << "Command3"
                              << "QPushButton"
                              << "Очистить" << QRect(720, 1320, 855, 495);
    QTest::newRow("Label1") << "Label1"
                            << "QLabel" << Form1::kAddress << QRect(0, 2040, 1695, 255);
}

void Form1Test::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);
    Rig rig;
    auto* w = rig.form.findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->metaObject()->className(), kind);
    QCOMPARE(w->property("text").toString(), caption);
    const int k = Form1::kTwipsPerPixel;
    QCOMPARE(w->geometry(), QRect(twips.x() / k, twips.y() / k, twips.width() / k, twips.height() / k));
}

void Form1Test::clientAreaAndLayoutStayPut()
{
    Rig rig;
    QCOMPARE(rig.form.windowTitle(), QStringLiteral("Tavolin"));
    // The installed icon, rasterised from its SVG: its top bit cell is red, the frame dark.
    const QImage icon = rig.form.windowIcon().pixmap(64, 64).toImage();
    QCOMPARE(icon.size(), QSize(64, 64));
    QCOMPARE(icon.pixelColor(18, 9), QColor(255, 0, 0));
    QCOMPARE(icon.pixelColor(5, 32), QColor(0x2e, 0x34, 0x40));
    QCOMPARE(rig.form.size(), QSize(1785 / 15, 2265 / 15));
    QCOMPARE(rig.form.findChildren<QPushButton*>().size(), 10);
    QCOMPARE(rig.form.Label1->geometry().bottom() + 1 - rig.form.height(), 30 / 15);
    const QRect send = rig.form.Command2->geometry();
    rig.form.resize(400, 500);
    QCOMPARE(rig.form.Command2->geometry(), send);
    QCOMPARE(rig.form.Command1[7]->geometry(), QRect(8, 120, 25, 17));
}

void Form1Test::captionsFitInTheirFont()
{
    Rig rig;
    for (QWidget* w : rig.form.findChildren<QWidget*>()) {
        const QString text = w->property("text").toString();
        QVERIFY(!text.isEmpty());
        const QFontMetrics fm(w->font());
        QVERIFY2(fm.horizontalAdvance(text) + 4 <= w->width() && fm.height() <= w->height(),
                 qPrintable(w->objectName()));
        for (QChar c : text)
            QVERIFY2(fm.inFont(c), qPrintable(QStringLiteral("no glyph for ") + c));
    }
    QCOMPARE(QFontInfo(rig.form.font()).family(), QStringLiteral("DejaVu Sans Condensed"));
}

void Form1Test::focusMovesThroughTheBitsThenSendThenClear()
{
    Rig rig;
    rig.start();
    QVERIFY(QTest::qWaitForWindowActive(&rig.form));
    rig.form.Command1[0]->setFocus();
    QList<QWidget*> expected(rig.form.Command1.begin(), rig.form.Command1.end());
    expected << rig.form.Command2 << rig.form.Command3 << rig.form.Command1[0];
    for (QWidget* w : expected) {
        QCOMPARE(QApplication::focusWidget(), w);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
}

void Form1Test::coloursFollowTheFlags()
{
    Rig rig;
    rig.start();
    const QColor red(255, 0, 0);
    auto expectColours = [&](int pattern) {
        for (int b = 0; b < 8; ++b)
            QCOMPARE(rig.faceOf(b), (pattern >> b) & 1 ? red : rig.buttonFace());
    };
    expectColours(0);
    QTest::mouseClick(rig.form.Command1[2], Qt::LeftButton);
    expectColours(0x04);
    QTest::mouseClick(rig.form.Command1[2], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[7], Qt::LeftButton);
    expectColours(0x84);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    expectColours(0x84);
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    expectColours(0);
}

void Form1Test::clicksRunTheirOperations()
{
    Rig rig;
    rig.start();
    QCOMPARE(rig.line->calls(), (std::vector<std::string>{"open /dev/ttyS0 115200,N,8,1", "rts 1", "dtr 1"}));
    QTest::mouseClick(rig.form.Command1[0], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[6], Qt::LeftButton);
    QCOMPARE(rig.form.driver().bitFlags(), (BitFlags{-1, 0, 0, 0, 0, 0, -1, 0}));
    const std::size_t before = rig.line->calls().size();
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    QCOMPARE(rig.form.driver().bitFlags(), BitFlags{});
    QCOMPARE(rig.line->calls().size(), before);  // clearing touches no line

    QTest::mouseClick(rig.form.Command1[6], Qt::LeftButton);
    QTest::keyClick(rig.form.Command2, Qt::Key_Space);  // the keyboard sends too
    QCOMPARE(rig.line->latched(), std::vector<int>{0x40});
    QCOMPARE(rig.line->written(), std::string(8, '\xff'));
    QVERIFY(rig.reported.empty());
}

void Form1Test::errorsReachTheReport_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<QString>("lastCall");
    QTest::newRow("start-up: open") << "open" << 1 << false << "open /dev/ttyS0 115200,N,8,1 FAILED";
    QTest::newRow("start-up: DTR") << "dtr" << 1 << false << "dtr 1 FAILED";
    QTest::newRow("transfer: fifth write") << "write" << 5 << false << "write ff FAILED";
    QTest::newRow("transfer: final DTR") << "dtr" << 3 << false << "dtr 0 FAILED";
    QTest::newRow("nested transfer: third write") << "write" << 11 << true << "write ff FAILED";
    QTest::newRow("nested transfer: its read") << "read" << 1 << true << "read FAILED";
}

void Form1Test::errorsReachTheReport()
{
    QFETCH(QString, op);
    QFETCH(int, nth);
    QFETCH(bool, nested);
    QFETCH(QString, lastCall);
    Rig rig;
    const std::string text = "Cannot do " + op.toStdString() + " on /dev/ttyS0: Input/output error";
    rig.line->failAt(op.toStdString(), nth, SerialError(EIO, text));
    const bool startUpFails = op == "open" || (op == "dtr" && nth == 1);
    QCOMPARE(rig.form.Form_Load(), !startUpFails);
    if (!startUpFails) {
        rig.form.show();
        if (nested)
            duringNextPump([&] { rig.form.Command2->click(); });
        rig.form.Command2->click();
    }
    QCOMPARE(rig.reported.size(), std::size_t(1));
    // Failed with DTR up: the close is told to leave it up, and the text says so.
    const bool dtrLeftHigh = op == "write" || op == "read";
    const std::string told =
        text + (dtrLeftHigh ? ". DTR is left high, so the register keeps its last complete pattern" : "");
    QCOMPARE(rig.reported[0].number(), EIO);
    QCOMPARE(rig.reported[0].text(), told);
    QCOMPARE(rig.reported[0].line(), "Error 5: " + told);
    // The failing call is the last one the line saw when the report was made.
    std::vector<std::string> calls = rig.callsAtReport[0];
    if (dtrLeftHigh) {
        QCOMPARE(calls.back(), std::string("hangup 0"));
        calls.pop_back();
    }
    QCOMPARE(QString::fromStdString(calls.back()), lastCall);
    if (startUpFails)
        QVERIFY(!rig.form.isVisible());
}

void Form1Test::faultsReachTheReportToo_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("thrown");
    QTest::addColumn<QString>("text");
    QTest::newRow("out_of_range in start-up") << "open"
                                              << "range"
                                              << "Internal error: bit 9";
    QTest::newRow("bad_alloc in a transfer") << "write"
                                             << "alloc"
                                             << "Internal error: std::bad_alloc";
    QTest::newRow("not an exception at all") << "read"
                                             << "int"
                                             << "Internal error: an unknown exception";
}

// Whatever a handler throws ends in the report, never unwinding through Qt.
void Form1Test::faultsReachTheReportToo()
{
    QFETCH(QString, op);
    QFETCH(QString, thrown);
    QFETCH(QString, text);
    Rig rig;
    const std::exception_ptr error = thrown == "range"   ? std::make_exception_ptr(std::out_of_range("bit 9"))
                                     : thrown == "alloc" ? std::make_exception_ptr(std::bad_alloc())
                                                         : std::make_exception_ptr(42);
    rig.line->failAt(op.toStdString(), 1, error);
    if (rig.form.Form_Load()) {
        rig.form.show();
        rig.form.Command2->click();
    }
    QCOMPARE(rig.reported.size(), std::size_t(1));
    QCOMPARE(rig.reported[0].number(), kInternalError);
    QCOMPARE(QString::fromStdString(rig.reported[0].text()), text);
    QCOMPARE(rig.reported[0].line(), "Error 51: " + text.toStdString());
    QVERIFY(QString::fromStdString(rig.callsAtReport[0].back()).endsWith(" FAILED"));
}

void Form1Test::keysClickTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("operation");
    const std::pair<Qt::Key, const char*> keys[] = {
        {Qt::Key_Return, "Return"}, {Qt::Key_Enter, "Enter"}, {Qt::Key_Space, "Space"}};
    for (const auto& [key, name] : keys) {
        for (int i = 0; i < 8; ++i)
            QTest::addRow("%s on Command1(%d)", name, i)
                << QStringLiteral("Command1(%1)").arg(i) << int(key) << QStringLiteral("set %1").arg(i);
        QTest::addRow("%s on Command2", name) << "Command2" << int(key) << "send";
        QTest::addRow("%s on Command3", name) << "Command3" << int(key) << "clear";
    }
    QTest::newRow("Shift+Return does nothing")
        << "Command2" << (Qt::ShiftModifier | Qt::Key_Return).toCombined() << "none";
}

void Form1Test::keysClickTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QString, operation);
    Rig rig;
    rig.start();
    QVERIFY(QTest::qWaitForWindowActive(&rig.form));
    QTest::mouseClick(rig.form.Command1[6], Qt::LeftButton);  // a pattern for send and clear to act on
    auto* target = rig.form.findChild<QWidget*>(button);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);
    const std::size_t callsBefore = rig.line->calls().size();

    const auto modifiers = Qt::KeyboardModifiers(key & Qt::KeyboardModifierMask) |
                           (key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key & ~Qt::KeyboardModifierMask), modifiers);

    int expected = 0x40;
    if (operation.startsWith(QLatin1String("set ")))
        expected |= 1 << operation.mid(4).toInt();
    if (operation == "clear")
        expected = 0;
    QCOMPARE(patternOf(rig.form.driver().bitFlags()), expected);
    if (operation == "send")
        QCOMPARE(rig.line->latched(), std::vector<int>{0x40});
    else
        QCOMPARE(rig.line->calls().size(), callsBefore);  // only a send touches the line
    QVERIFY(rig.reported.empty());
}

namespace {

std::vector<QAccessible::State> stateChanges;  // what the accessibility bridge was told
void recordStateChange(QAccessibleEvent* event)
{
    if (event->type() == QAccessible::StateChanged)
        stateChanges.push_back(static_cast<QAccessibleStateChangeEvent*>(event)->changedStates());
}

}  // namespace

// What a screen reader hears, read through Qt's accessibility interfaces (AT-SPI on Linux).
void Form1Test::screenReadersHearEachBitsState()
{
    Rig rig;
    rig.start();
    auto expectBits = [&](int pattern) {
        for (int b = 0; b < 8; ++b) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(rig.form.Command1[b]);
            QVERIFY(a);
            QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Bit %1").arg(b));
            QCOMPARE(a->role(), QAccessible::CheckBox);  // what Qt makes of a checkable button
            QVERIFY(a->state().checkable);
            const bool set = (pattern >> b) & 1;
            QCOMPARE(bool(a->state().checked), set);
            QCOMPARE(rig.form.Command1[b]->toolTip(),
                     QStringLiteral("Bit %1: %2").arg(b).arg(set ? "set" : "clear"));
        }
    };
    const auto send = QAccessible::queryAccessibleInterface(rig.form.Command2);
    QCOMPARE(send->text(QAccessible::Name), QStringLiteral("Send"));
    QCOMPARE(send->text(QAccessible::Description), QStringLiteral("Send the pattern to the register"));
    const auto clear = QAccessible::queryAccessibleInterface(rig.form.Command3);
    QCOMPARE(clear->text(QAccessible::Name), QStringLiteral("Clear"));
    QCOMPARE(clear->text(QAccessible::Description),
             QStringLiteral("Clear the pattern (the register keeps its outputs)"));
    QCOMPARE(QAccessible::queryAccessibleInterface(&rig.form)->text(QAccessible::Description),
             QString::fromLatin1(Form1::kAddress));
    QVERIFY(!send->state().checkable);

    expectBits(0);
    stateChanges.clear();
    // As when a screen reader listens: only then does Qt pass events on.
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    QAccessible::installUpdateHandler(recordStateChange);
    QTest::mouseClick(rig.form.Command1[5], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[5], Qt::LeftButton);  // already set: no change to announce
    const std::size_t afterSet = stateChanges.size();
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    QAccessible::installUpdateHandler(nullptr);
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
    QCOMPARE(afterSet, std::size_t(1));
    QVERIFY(stateChanges[0].checked);
    QCOMPARE(stateChanges.size(), std::size_t(2));  // the clear: bit 5 only, the others were clear
    expectBits(0);
    QTest::mouseClick(rig.form.Command1[0], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[7], Qt::LeftButton);
    expectBits(0x81);
}

// Run with QT_SCALE_FACTOR=2: every control twice its size in device pixels, and each
// caption's ink inside its control, clear of the frame.
void Form1Test::scaleFactorTwo()
{
    if (qEnvironmentVariable("QT_SCALE_FACTOR") != QLatin1String("2"))
        QSKIP("runs with QT_SCALE_FACTOR=2 (CTest window.Form1.scale2)");
    Rig rig;
    rig.start();
    QCOMPARE(rig.form.devicePixelRatio(), 2.0);
    QCOMPARE(rig.form.grab().toImage().size(), 2 * QSize(1785 / 15, 2265 / 15));
    for (QWidget* w : rig.form.findChildren<QWidget*>()) {
        const QImage image = w->grab().toImage();
        QCOMPARE(image.size(), 2 * w->size());
        // The ink: pixels of the text's colour. A button's must stay clear of its frame (a
        // band of 4 pixels); the label has none, and its text must not run off its end.
        const bool button = qobject_cast<QAbstractButton*>(w) != nullptr;
        const QColor text = w->palette().color(w->foregroundRole());
        const QRect inside = button ? image.rect().adjusted(4, 4, -4, -4) : image.rect();
        QRect ink;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.lightness() - text.lightness()) < 60 && c.lightness() < 128 &&
                    inside.contains(x, y))
                    ink |= QRect(x, y, 1, 1);
            }
        QVERIFY2(!ink.isEmpty(), qPrintable(w->objectName()));
        const QRect clear = button ? inside.adjusted(1, 1, -1, -1) : image.rect().adjusted(0, 1, -2, -1);
        QVERIFY2(clear.contains(ink), qPrintable(w->objectName() + ": caption cut"));
    }
}

void Form1Test::windowClosedDuringADrain()
{
    Rig rig;
    rig.start();
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    duringNextPump([&] {
        rig.line->receive("more");
        rig.form.close();
    });
    rig.form.Command2->click();
    QVERIFY(!rig.form.isVisible());
    QCOMPARE(rig.line->calls().back(), std::string("dtr 0"));
    QCOMPARE(rig.line->count("read"), 0);
    QVERIFY(!rig.line->dtr());
    QVERIFY(rig.reported.empty());
}

// Clicks at random, some of them inside drains, with data arriving meanwhile: after every
// step the buttons show the flags, and every transfer put on the line the flags it read.
void Form1Test::randomClickSequences()
{
    Rig rig(SimLine::Options{.readChunk = 3});
    rig.start();
    QRandomGenerator random(20261231);
    std::vector<int> sentPatterns;  // the flags each transfer read, in the order they started
    const QColor red(255, 0, 0);

    std::function<void(int)> act = [&](int depth) {
        const int kind = random.bounded(depth == 0 ? 10 : 8);
        if (kind < 4) {
            rig.form.Command1[random.bounded(8)]->click();
        } else if (kind < 5) {
            rig.form.Command3->click();
        } else if (kind < 6) {
            std::string data(random.bounded(1, 8), '\0');
            for (char& c : data)
                c = static_cast<char>(random.bounded(256));
            rig.line->receive(data);
        } else {
            // A send, with up to three more actions (nested sends among them) in its drain.
            if (depth < 3)
                for (int n = random.bounded(4); n > 0; --n)
                    duringNextPump([&act, depth] { act(depth + 1); });
            sentPatterns.push_back(patternOf(rig.form.driver().bitFlags()));
            rig.form.Command2->click();
        }
    };

    const QColor face = rig.buttonFace();
    for (int step = 0; step < 3000; ++step) {
        act(0);
        QCoreApplication::processEvents();  // what the last drain left queued
        const QImage image = rig.form.grab().toImage();
        for (int b = 0; b < 8; ++b) {
            const std::int16_t flag = rig.form.driver().bitFlags()[b];
            QVERIFY(flag == 0 || flag == -1);
            const QRect g = rig.form.Command1[b]->geometry();
            QCOMPARE(image.pixelColor(g.left() + 5, g.top() + 5), flag ? red : face);
        }
    }
    QVERIFY(rig.reported.empty());

    // Each transfer's eight clocks carry its pattern, bit 7 first, under DTR.
    const auto edges = rig.line->clockEdges();
    QCOMPARE(rig.line->written(), std::string(8 * sentPatterns.size(), '\xff'));
    QCOMPARE(edges.size(), 8 * sentPatterns.size());
    for (std::size_t t = 0; t < sentPatterns.size(); ++t) {
        int shifted = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            QVERIFY(edges[8 * t + k].dtr);
            shifted = shifted << 1 | edges[8 * t + k].rts;
        }
        QCOMPARE(shifted, sentPatterns[t]);
    }
    // DTR falls once per outermost transfer, latching what the latest transfer shifted in.
    QVERIFY(rig.line->latched().size() > 100);
    QVERIFY(sentPatterns.size() > rig.line->latched().size());
    qInfo("%zu transfers, %zu latches", sentPatterns.size(), rig.line->latched().size());
}

void Form1Test::bitsAreNamedAfterTheirOutputs_data()
{
    QTest::addColumn<QString>("toml");  // empty: no config file
    QTest::addColumn<QStringList>("names");
    QTest::newRow("no config file") << QString() << QStringList(8, QString());
    QStringList door(8, QString());
    door[0] = "Door up";
    door[1] = "Door down";  // bit 3 is in the file, but without a name: plain
    QTest::newRow("a door") << kDoor << door;
    QTest::newRow("every bit")
        << "[output.0]\nname = \"A\"\n[output.1]\nname = \"B\"\n[output.2]\nname = \"C\"\n"
           "[output.3]\nname = \"D\"\n[output.4]\nname = \"E\"\n[output.5]\nname = \"F\"\n"
           "[output.6]\nname = \"G\"\n[output.7]\nname = \"Dörr ∆\"\n"
        << QStringList{"A", "B", "C", "D", "E", "F", "G", "Dörr ∆"};
}

void Form1Test::bitsAreNamedAfterTheirOutputs()
{
    QFETCH(QString, toml);
    QFETCH(QStringList, names);
    Rig rig;
    if (!toml.isEmpty())
        rig.form.setBoard(boardOf(toml));
    rig.start();
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    for (int b = 0; b < 8; ++b) {
        const QString bit = QStringLiteral("Bit %1").arg(b);
        const QString name = names[b].isEmpty() ? bit : bit + ": " + names[b];
        const QString state = b == 1 ? "set" : "clear";
        QCOMPARE(QAccessible::queryAccessibleInterface(rig.form.Command1[b])->text(QAccessible::Name), name);
        QCOMPARE(rig.form.Command1[b]->toolTip(),
                 names[b].isEmpty() ? bit + ": " + state : name + " (" + state + ")");
        QCOMPARE(rig.form.Command1[b]->text(), QString::number(b));  // the caption stays the number
    }
}

void Form1Test::aPatternThatBreaksAnInterlockIsRefused_data()
{
    QTest::addColumn<QString>("toml");
    QTest::addColumn<int>("pattern");
    QTest::addColumn<QString>("refusal");  // empty: sent
    QTest::newRow("both doors") << kDoor << 0x03 << "Door up and Door down of interlock \"door\"";
    QTest::newRow("every bit") << kDoor << 0xFF << "Door up and Door down of interlock \"door\"";
    QTest::newRow("one door and the fan") << kDoor << 0x09 << QString();
    // Active low: a clear bit is an output on, so the cleared pattern has both on.
    QTest::newRow("active low, cleared") << "[output.5]\nname = \"Up\"\nactive = \"low\"\n[output.6]\nname = "
                                            "\"Down\"\nactive = \"low\"\n[interlock.m]\noutputs = [5, 6]\n"
                                         << 0x00 << "Up and Down of interlock \"m\"";
    QTest::newRow("active low, one off") << "[output.5]\nname = \"Up\"\nactive = \"low\"\n[output.6]\nname = "
                                            "\"Down\"\nactive = \"low\"\n[interlock.m]\noutputs = [5, 6]\n"
                                         << 0x20 << QString();
}

void Form1Test::aPatternThatBreaksAnInterlockIsRefused()
{
    QFETCH(QString, toml);
    QFETCH(int, pattern);
    QFETCH(QString, refusal);
    Rig rig;
    rig.form.setBoard(boardOf(toml));
    rig.start();
    for (int b = 0; b < 8; ++b)
        if ((pattern >> b) & 1)
            QTest::mouseClick(rig.form.Command1[b], Qt::LeftButton);
    const std::size_t callsBefore = rig.line->calls().size();
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    auto* box = rig.form.findChild<QMessageBox*>(QStringLiteral("refusal"));
    if (refusal.isEmpty()) {
        QVERIFY(!box);
        QTRY_VERIFY(!rig.line->latched().empty());
        QTRY_COMPARE(rig.line->latched().back(), pattern);
        return;
    }
    QTRY_VERIFY((box = rig.form.findChild<QMessageBox*>(QStringLiteral("refusal"))));
    QTRY_VERIFY(box->isVisible());
    QCOMPARE(box->windowTitle(), QStringLiteral("Tavolin"));
    QCOMPARE(box->text(), "Not sent: " + refusal + " may not be on together.");
    QCOMPARE(rig.line->calls().size(), callsBefore);  // nothing on the wire, not even DTR
    QCOMPARE(rig.line->written(), std::string());
    QCOMPARE(patternOf(rig.form.driver().bitFlags()), pattern);  // the pattern stays, to be mended
    box->close();
    QVERIFY(rig.reported.empty());
}

// Up, then down: each time the other is (or may be) on, it goes off in a first latch, and
// the one asked for comes on the dead time later; never both on at a latch.
void Form1Test::oneMemberOnAfterAnotherBreaksBeforeItMakes()
{
    auto owned = std::make_unique<TimedLine>();
    TimedLine* line = owned.get();
    Rig rig(std::move(owned));
    rig.form.setBoard(boardOf(kDoor));
    rig.start();
    const auto send = [&](std::initializer_list<int> bits) {
        QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
        for (int b : bits)
            QTest::mouseClick(rig.form.Command1[b], Qt::LeftButton);
        QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    };
    send({0});     // unknown before: down may be on
    send({0, 3});  // up stays on: one latch
    send({1});     // up was on
    send({});      // off: one latch
    send({1, 3});  // down was off: no wait
    QTRY_COMPARE(line->latched(), (std::vector<int>{0x00, 0x01, 0x09, 0x00, 0x02, 0x00, 0x0A}));
    const std::vector<int> waits{0, 150, 0, 0, 150, 0, 0};
    QCOMPARE(line->falls.size(), waits.size());
    for (std::size_t i = 1; i < waits.size(); ++i)
        QVERIFY2(line->falls[i] - line->falls[i - 1] >= std::chrono::milliseconds(waits[i]),
                 qPrintable(QString::number(i)));
    for (int value : line->latched())
        QVERIFY((value & 3) != 3);
    QVERIFY(rig.reported.empty());
}

void Form1Test::theWindowClosedInTheDeadTimeSendsNoSecondLatch()
{
    Rig rig;
    rig.form.setBoard(boardOf(kDoor));
    rig.start();
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    rig.form.Command2->click();
    QTRY_COMPARE(rig.line->latched(), std::vector<int>{0x00});  // the break; the make waits 150 ms
    rig.form.close();
    // The close ends the wait: the window goes, and with it the make that was to follow.
    QTRY_VERIFY(!rig.form.isVisible());
    QCOMPARE(rig.line->latched(), std::vector<int>{0x00});
    QVERIFY(!rig.line->dtr());
    QVERIFY(rig.reported.empty());
}

// The window holds the outputs' times while it is open: a button pressed is released at its
// pulse_ms; a max_on_s output still on when it closes is switched off before it goes.
void Form1Test::aButtonIsReleasedAndAClosedWindowLeavesNothingOwedOn()
{
    Rig rig;
    rig.form.setBoard(boardOf("[output.5]\nname = \"Gate\"\nkind = \"button\"\npulse_ms = 40\n"
                              "[output.4]\nname = \"Pump\"\nmax_on_s = 600\n"));
    rig.start();
    QTest::mouseClick(rig.form.Command1[5], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QTRY_COMPARE(rig.line->latched(), (std::vector<int>{0x20, 0x00}));
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[4], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QTRY_COMPARE(rig.line->latched().back(), 0x10);
    rig.form.close();
    QTRY_VERIFY(!rig.form.isVisible());
    QCOMPARE(rig.line->latched(), (std::vector<int>{0x20, 0x00, 0x10, 0x00}));
    QVERIFY(!rig.line->dtr());
    QVERIFY(rig.reported.empty());
}

void Form1Test::eachSendIsReadBackAndMarkedBesideItsBits_data()
{
    QTest::addColumn<int>("fault");      // ChainModel::Fault
    QTest::addColumn<QString>("marks");  // bits 0 to 7 after the send of 0x0A
    QTest::addColumn<QString>("problem");
    QTest::newRow("the chain answers")
        << int(ChainModel::Fault::None) << QString(8, QChar(0x2713)) << QString();
    QTest::newRow("bit 3 is not taken") << int(ChainModel::Fault::StuckBit)
                                        << QStringLiteral("\u2713\u2713\u2713\u2717\u2713\u2713\u2713\u2713")
                                        << "bit 3 reads back 0: the register did not take that bit";
    // A line stuck at one level matches the word's zeros by chance: no bit is confirmed.
    QTest::newRow("a cut wire") << int(ChainModel::Fault::CutWire) << QString(8, QChar(0x2717))
                                << "the QH' wire is cut";
}

// The send goes out, then once more: the chain's answer to the repeat marks each bit.
void Form1Test::eachSendIsReadBackAndMarkedBesideItsBits()
{
    QFETCH(int, fault);
    QFETCH(QString, marks);
    QFETCH(QString, problem);
    SimLine::Options o;
    o.chain = ChainModel::Options{1, ChainModel::Fault(fault), 3, false};
    Rig rig(o);
    rig.form.setBoard(boardOf("[output.1]\nname = \"Pump\"\n[readback]\nline = \"cts\"\n"));
    rig.form.setReadback(ReadbackLine{});
    rig.start();
    const auto shown = [&] {
        QString text;
        for (int b = 0; b < 8; ++b) {
            auto* mark = rig.form.findChild<QLabel*>(QStringLiteral("mark%1").arg(b));
            if (!mark || !mark->isVisible())
                return QString();
            text += mark->text();
        }
        return text;
    };
    QCOMPARE(shown(), QString(8, QChar('?')));  // nothing compared before a send
    const QRect bit = rig.form.Command1[0]->geometry();
    const QRect mark = rig.form.findChild<QLabel*>(QStringLiteral("mark0"))->geometry();
    QVERIFY(mark.left() > bit.right() &&
            mark.right() < rig.form.Command2->x());  // in the gap, nothing covered
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[3], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QTRY_COMPARE(rig.line->latched(), (std::vector<int>{0x0A, 0x0A}));  // the outputs do not move
    QCOMPARE(shown(), marks);
    const QString told = rig.form.findChild<QLabel*>(QStringLiteral("mark3"))->accessibleName();
    if (problem.isEmpty())
        QCOMPARE(told, QStringLiteral("Bit 3: confirmed by the read-back"));
    else
        QVERIFY2(told.startsWith(QStringLiteral("Bit 3: not confirmed by the read-back (")) &&
                     told.contains(problem),
                 qPrintable(told));
    QVERIFY(rig.reported.empty());
}

// Served, the window never touches the line: its title names the owner, each send hands it
// the pattern as a value, and a refusal is told in a box while the window stays.
void Form1Test::servedSendsThePatternThroughItsOwner()
{
    Rig rig;
    std::vector<std::uint64_t> sent;
    std::optional<std::string> refusal;
    rig.form.sendThrough(
        [&](std::uint64_t value) -> Expected<void> {
            sent.push_back(value);
            if (refusal)
                return unexpected(*refusal);
            return {};
        },
        QStringLiteral("/dev/ttyUSB0 via the service"));
    rig.start();
    QCOMPARE(rig.form.windowTitle(), QStringLiteral("/dev/ttyUSB0 via the service \u2014 Tavolin"));
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[0], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[7], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QCOMPARE(sent, (std::vector<std::uint64_t>{0x00, 0x81}));
    QVERIFY(rig.line->calls().empty());
    QVERIFY(rig.reported.empty());

    refusal =
        "The service at /run/tavolin/ttyUSB0.sock refused to send 0x81 (409): Up and Down are interlocked";
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    auto* box = rig.form.findChild<QMessageBox*>(QStringLiteral("refusal"));
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("Not sent: %1.").arg(QString::fromStdString(*refusal)));
    QVERIFY(rig.reported.empty());
    QVERIFY(rig.form.isVisible());
    QVERIFY(rig.line->calls().empty());
}

// With the port's config file, a pattern its interlocks refuse never reaches the owner: the
// window says so as it does for its own port, and stays; the rest goes whole, in one PUT.
void Form1Test::servedHoldsTheInterlocksOfItsBoard()
{
    Rig rig;
    std::vector<std::uint64_t> sent;
    rig.form.setBoard(boardOf(kDoor));
    rig.form.sendThrough(
        [&](std::uint64_t value) -> Expected<void> {
            sent.push_back(value);
            return {};
        },
        QStringLiteral("/dev/ttyUSB0 via the service"));
    rig.start();
    QTest::mouseClick(rig.form.Command1[0], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    auto* box = rig.form.findChild<QMessageBox*>(QStringLiteral("refusal"));
    QVERIFY(box);
    QCOMPARE(box->text(),
             QStringLiteral("Not sent: Door up and Door down of interlock \"door\" may not be on "
                            "together."));
    box->close();
    QVERIFY(sent.empty());
    QTest::mouseClick(rig.form.Command3, Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[1], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command1[3], Qt::LeftButton);
    QTest::mouseClick(rig.form.Command2, Qt::LeftButton);
    QCOMPARE(sent, std::vector<std::uint64_t>{0x0A});
    QVERIFY(rig.line->calls().empty());
    QVERIFY(rig.reported.empty());
}

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
