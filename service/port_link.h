#pragma once

#include "driver/register_driver.h"
#include "serial/line.h"
#include "serial/serial_control.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <string>

class ServicePanel;

// The service's hold on its port: the start-up, each transfer, and the watch that notices the
// port going (its node leaving the folder, the tty hung up while its node stays, a failing
// read between transfers) without polling, and the retry every second until it is back. Never
// closes the port under a transfer: what is seen in one is looked at once it has ended.
class PortLink : public QObject {
    Q_OBJECT
public:
    PortLink(std::unique_ptr<Line> line, std::string device, std::string settings,
             std::function<void()> onTheWire, std::function<void(const std::string&)> log);
    ~PortLink() override;

    RegisterDriver& driver() { return *driver_; }
    const std::string& device() const { return device_; }
    bool transferring() const { return transferring_; }

    // The start-up, the port opened again first; a failure is thrown, the port left closed.
    void startUp();
    // Online: the device's folder and the line are watched until close().
    void watch();
    void close();
    // One transfer, latched no earlier than latchAt; its failure is thrown.
    void send(std::uint64_t value, int bits, std::chrono::steady_clock::time_point latchAt = {});
    // A device event seen in the last transfer, looked at now that it has ended.
    void afterTransfer();
    // Tries the start-up every second until it works, then says back().
    void retry();
    // A stop: the drain under way ends at its next pump, and no retry starts.
    void stopping();

signals:
    void lost(const std::string& why);  // the port went while online
    void back();                        // the retry's start-up worked

private:
    void watchLine();
    void checkLine();
    void deviceEvent();
    void checkDevice();

    std::string device_;
    std::function<void(const std::string&)> log_;
    bool stopping_ = false;
    bool watching_ = false;  // online: what goes is lost()
    bool transferring_ = false;
    std::unique_ptr<SerialControl> comm_;
    std::unique_ptr<ServicePanel> panel_;
    std::unique_ptr<RegisterDriver> driver_;
    QTimer retry_;
    int watchFd_ = -1;  // inotify on the device's folder: no polling while online
    std::unique_ptr<QSocketNotifier> watchNotifier_;
    // The open line itself, for a hang-up whose node stays: gone before the line is closed.
    std::unique_ptr<QSocketNotifier> lineNotifier_;
    bool deviceEventWaits_ = false;  // seen during a transfer, looked at after it
};
