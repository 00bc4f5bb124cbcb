#pragma once

#include "board/board.h"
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
#include <QWidget>

class BitButton;
class QLabel;
class QPushButton;

// The program's one window: eight bit buttons, send, clear, a label, and the serial
// control. Controls keep their numbered names.
class Form1 : public QWidget, private Panel {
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
    // buttons, and their interlocks hold for every send. Without one, every bit is plain.
    void setBoard(Board board);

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

private:
    void Command1_Click(int Index);
    void Command2_Click();
    void Command3_Click();
    void sendPlanned();
    void sendServed();
    bool waitDeadTime(std::uint32_t ms);
    void refuse(const std::string& why);

    void paintBit(int index, std::uint32_t colour) override;
    bool pumpEvents() override;

    bool guarded(const std::function<void()>& handler);

    ErrorReport report_;
    ServedSend served_;
    RegisterDriver driver_;
    bool drainStopped_ = false;
    Board board_;
    std::optional<std::uint64_t> latched_;  // what the outputs hold; unknown until a send
    int transfers_ = 0;                     // started, to tell when a send ran inside another
};
