#pragma once

#include "board/board.h"
#include "board/readback_watch.h"
#include "board/sequencer.h"
#include "driver/register_driver.h"
#include "serial/expected.h"
#include "serial/line.h"
#include "serial/serial_control.h"
#include "window/error_report.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <QWidget>

class BitButton;
class QLabel;
class QPushButton;

// The program's one window: eight bit buttons, send, clear, a label, and the serial
// control. Controls keep their numbered names.
class Form1 : public QWidget, private Panel, private Sequencer::Port {
    Q_OBJECT

public:
    // Port 1 names the given device, opened with the given settings.
    explicit Form1(std::unique_ptr<Line> line, ErrorReport report = showErrorAndExit,
                   std::string firstPort = portDevice(1), std::string settings = RegisterDriver::kSettings,
                   QWidget* parent = nullptr);

    // Another owner of the port latches the window's patterns: the send hands it the
    // pattern as a value (bit i is 1 << i) instead of opening the port, and says why it
    // failed, which the window tells in a box and stays; the title says where it sends.
    using ServedSend = std::function<Expected<void>(std::uint64_t value)>;
    void sendThrough(ServedSend send, const QString& where);
    // The pattern as a value, and one drawn from a value (the owner's), its set bits red.
    std::uint64_t pattern() const;
    void showPattern(std::uint64_t value);

    // The Load event: runs the start-up before the window is first shown. False when it
    // failed, after the error has been reported.
    bool Form_Load();
    // The outputs the bits drive, from the port's config file: their names label the bit
    // buttons, and their rules (interlocks, dead times, buttons, pulses, max_on_s) hold for
    // every send, through the sequencer every face latches by. Without one, every bit is plain.
    void setBoard(Board board);
    // The config file's wire back from the chain: each send is shifted again and the chain's
    // answer marked beside each bit (confirmed, not, or not compared yet). Only on a port of
    // the window's own, under a config file; a service confirms what it latches itself.
    void setReadback(std::optional<ReadbackLine> readback);
    // Latches every off still owed (a button held, a max_on_s running), then calls then: before
    // the program ends by a signal, as a close does.
    void finishThen(std::function<void()> then);

    std::array<BitButton*, 8> Command1{};
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QLabel* Label1 = nullptr;
    SerialControl MSComm1;

    const RegisterDriver& driver() const { return driver_; }
    // Ends the drain under way at its next pump, as a closed window does: the program is
    // about to end, and DTR must fall first.
    void stopDrain() { drainStopped_ = true; }

    static constexpr int kTwipsPerPixel = 15;
    static constexpr const char* kAddress = "https://tavolin.org";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Command1_Click(int Index);
    void Command2_Click();
    void Command3_Click();
    void sendPlanned();
    void sendServed();
    void refuse(const std::string& why);

    Sent latch(std::uint64_t value, std::uint64_t save, bool asked,
               Sequencer::Clock::time_point latchAt) override;
    void latched(Sequencer::Clock::duration, const std::string&, const std::string&, bool) override {}
    void settled() override {}
    void portFailed() override {}
    std::string unavailable(bool stopping) const override;

    void paintBit(int index, std::uint32_t colour) override;
    bool pumpEvents() override;

    bool guarded(const std::function<void()>& handler);
    void showConfirmation();

    ErrorReport report_;
    ServedSend served_;
    RegisterDriver driver_;
    bool drainStopped_ = false;
    Board board_;
    std::unique_ptr<Sequencer> sequencer_;  // with a config file: the outputs' rules
    std::optional<ReadbackWatch> readback_;
    std::array<QLabel*, 8> marks_{};  // with readback: beside each bit, what the chain answered
    bool finishing_ = false;          // the offs owed go out before the window closes
    bool finished_ = false;
};
