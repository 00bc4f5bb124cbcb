#pragma once

#include "board/served_state.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <QObject>
#include <QString>

class Form1;
class QLabel;
class ServiceLink;

// The window through the service that owns its port: it starts from the service's state and
// follows its events, so that a change made by another client shows; the bits the user
// changed since are kept over what the service holds, and Send puts that pattern. Beside
// the bits, each output's name and whether it is on in its own terms; below, whether the
// service is reached and what became of the last send. A refusal, a timeout, the port
// offline or the service gone is said there: the window stays and takes the service back
// when it answers again. The window is wider to have room for it, so that its title shows
// "via the service".
class ServedWindow : public QObject {
    Q_OBJECT

public:
    // where: "/dev/ttyUSB0 via the service", and " at URL" for a URL's.
    ServedWindow(Form1& form, std::unique_ptr<ServiceLink> link, const QString& where,
                 const ServedState& first);
    ~ServedWindow() override;

    // After the window's Load: shows the first state and starts following the events.
    void start();

    static constexpr int kSideWidth = 230;  // pixels, right of the bits and buttons

private:
    void follow(const ServedState& state);
    void lose(const QString& why);
    void send(std::uint64_t pattern);
    void answered(std::uint64_t value, const ServedState& state);
    void refused(std::uint64_t value, const QString& why);
    void showOutputs();
    void say(const QString& text, bool failed);

    Form1& form_;
    std::unique_ptr<ServiceLink> link_;
    ServedState state_;
    bool reached_ = true;                 // the events come
    std::optional<std::uint64_t> shown_;  // the service's value the pattern was last drawn from
    std::array<QLabel*, 8> outputs_{};
    QLabel* status_ = nullptr;
};
