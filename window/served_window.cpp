/*
 * Turns the window into a view of a register that a service owns. The constructor widens the form
 * with output labels and a status line, and routes its sends to the ServiceLink; start() draws the
 * first state and starts the link. From then on the link's signals drive everything: each arriving
 * state is merged with the user's unsent edits, and a loss or refusal is told in the status line.
 * shown_ holds the service value last merged into the pattern, the base against which edits are
 * recognised.
 */
#include "window/served_window.h"

#include "driver/value_text.h"
#include "window/bit_button.h"
#include "window/form1.h"
#include "window/readback_mark.h"
#include "window/service_link.h"

#include <cstdio>
#include <QFontMetrics>
#include <QLabel>

namespace {

// The window's bits are the register's lowest eight.
constexpr std::uint64_t kWindowBits = 0xFF;

QString hex(std::uint64_t value)
{
    // Pads to two digits: 5 gives 0x05, 0x1234 stays 0x1234. The longest text, 0x with 16 digits
    // and the final zero, takes 19 characters.
    char text[24];
    std::snprintf(text, sizeof text, "0x%02llX", static_cast<unsigned long long>(value));
    return QString::fromLatin1(text);
}

// Wide enough for a window manager's title bar to show the title up to "via the service",
// beside its icon and buttons, in a title font a little larger than the window's own.
int widthForTitle(const QString& where, const QFont& font)
{
    // The 15 added below is the length of "via the service", so the measured text ends right after
    // that phrase.
    QFont title = font;
    title.setPointSizeF(font.pointSizeF() * 1.4);
    title.setBold(true);
    const QString shown = where.left(where.indexOf(QLatin1String("via the service")) + 15);
    return QFontMetrics(title).horizontalAdvance(shown) + 140;
}

}  // namespace

ServedWindow::ServedWindow(Form1& form, std::unique_ptr<ServiceLink> link, const QString& where,
                           const ServedState& first)
    : QObject(&form), form_(form), link_(std::move(link)), state_(first), shown_(first.value)
{
    form_.setBoard(first.board);
    form_.sendThrough(
        [this](std::uint64_t pattern) -> Expected<void> {
            // Returning success only means the value was handed to the link; the outcome arrives
            // later through sent or notSent.
            send(pattern);
            return {};
        },
        where);
    // Taken before the resize below: the labels go into the strip added beyond the form's old
    // right edge.
    const int left = form_.width();
    for (int i = 0; i < 8; ++i) {
        auto* label = new QLabel(&form_);
        label->setObjectName(QStringLiteral("output%1").arg(i));
        // Level with bit i's button.
        const QRect bit = form_.Command1[i]->geometry();
        label->setGeometry(left, bit.top(), kSideWidth - 8, bit.height());
        outputs_[i] = label;
    }
    status_ = new QLabel(&form_);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int width = std::max(left + kSideWidth, widthForTitle(where, form_.font()));
    const int lines = 3 * QFontMetrics(form_.font()).lineSpacing();
    status_->setGeometry(8, form_.height() + 4, width - 16, lines);
    form_.resize(width, form_.height() + lines + 8);
    connect(link_.get(), &ServiceLink::stateArrived, this, &ServedWindow::follow);
    connect(link_.get(), &ServiceLink::lost, this, &ServedWindow::lose);
    connect(link_.get(), &ServiceLink::sent, this, &ServedWindow::answered);
    connect(link_.get(), &ServiceLink::notSent, this, &ServedWindow::refused);
}

// Defined where ServiceLink is a complete type, which unique_ptr needs to delete it.
ServedWindow::~ServedWindow() = default;

void ServedWindow::start()
{
    // Form_Load clears the pattern, so it has to run before this: afterwards it would wipe the
    // value drawn here, and follow() would take the cleared bits for the user's edits.
    form_.showPattern(state_.value.value_or(0) & kWindowBits);
    showOutputs();
    say(state_.online
            ? QStringLiteral("Online, via the service.")
            : QStringLiteral("Offline: the service's port is away; a send is refused until it is back."),
        !state_.online);
    link_->start();
}

// The service's state: what the user has not changed follows it, what the user changed stays.
void ServedWindow::follow(const ServedState& state)
{
    const std::uint64_t mine = form_.pattern();
    // An edit is a bit that differs from the value last merged. With shown_ 0001, the window at
    // 0101 and the service now at 0010, changed is 0100 and the new pattern 0110: bits 0 and 1
    // follow the service, the user's bit 2 stays.
    const std::uint64_t changed = (mine ^ shown_.value_or(0)) & kWindowBits;
    const std::uint64_t now = state.value.value_or(0) & kWindowBits;
    form_.showPattern((now & ~changed) | (mine & changed));
    // Compared before reached_ and state_ are overwritten. Without news the status line is left
    // alone, so a message such as "Sent 0x05." outlasts later states.
    const bool news = !reached_ || state.online != state_.online;
    shown_ = state.value;
    state_ = state;
    reached_ = true;
    form_.setBoard(state_.board);  // a reload of the service's file may have renamed outputs
    showOutputs();
    if (news)
        say(state_.online
                ? QStringLiteral("Online, via the service.")
                : QStringLiteral("Offline: the service's port is away; a send is refused until it is back."),
            !state_.online);
}

void ServedWindow::lose(const QString& why)
{
    // state_ and shown_ are kept, so edits made while the link is away are still recognised and
    // merged when the next state arrives; the outputs read "unknown" until then.
    reached_ = false;
    showOutputs();
    say(QStringLiteral("Offline: %1. Trying again every second.").arg(why), true);
}

// The pattern over the service's latest value: its bits beyond the window's eight stay.
void ServedWindow::send(std::uint64_t pattern)
{
    // With the service at 0x1234 and the pattern 0x0F the result is 0x120F, cut to the register's
    // width. A value not yet known counts as 0.
    const std::uint64_t value =
        ((state_.value.value_or(0) & ~kWindowBits) | (pattern & kWindowBits)) & registerMask(state_.bits);
    say(QStringLiteral("Sending %1...").arg(hex(value)), false);
    link_->send(value);
}

void ServedWindow::answered(std::uint64_t value, const ServedState& state)
{
    say(QStringLiteral("Sent %1.").arg(hex(value)), false);
    // Once the service's value matches the pattern, shown_ does too, and the bits just sent no
    // longer count as edits.
    follow(state);
}

void ServedWindow::refused(std::uint64_t, const QString& why)
{
    // The pattern is left as it is, so the user can change it or send it again.
    say(why + QLatin1Char('.'), true);
}

void ServedWindow::showOutputs()
{
    const Board& board = state_.board;
    for (int i = 0; i < 8; ++i) {
        QLabel* label = outputs_[i];
        if (i >= board.bits()) {
            // A reloaded board may have fewer outputs than before, so an old text must go.
            label->clear();
            continue;
        }
        const QString name = QString::fromStdString(board.output(i).name);
        const QString on = !reached_ || !state_.value     ? QStringLiteral("unknown")
                           : board.isOn(*state_.value, i) ? QStringLiteral("on")
                                                          : QStringLiteral("off");
        // With the chain read back, a mark says whether its answer showed the output as latched.
        QString mark, told;
        // confirmed may hold fewer than eight entries; an output without one gets no mark.
        if (reached_ && static_cast<std::size_t>(i) < state_.confirmed.size()) {
            const ReadbackMark shown = readbackMark(state_.confirmed[static_cast<std::size_t>(i)]);
            mark = QLatin1Char(' ') + shown.mark;
            told = QStringLiteral(", ") + shown.told;
        }
        label->setText(name + QStringLiteral(": ") + on + mark);
        label->setAccessibleName(name + QStringLiteral(": ") + on + told);
    }
}

void ServedWindow::say(const QString& text, bool failed)
{
    // Starts from the form's palette each time, so the red of an earlier failure does not linger.
    QPalette palette = form_.palette();
    if (failed)
        palette.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x00));
    status_->setPalette(palette);
    status_->setText(text);
    status_->setAccessibleName(text);
}
