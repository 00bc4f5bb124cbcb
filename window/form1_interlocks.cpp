// The send under a config file's rules: the pattern goes to the sequencer every face latches
// by, which refuses two members of an interlock on, keeps break before make and the dead time
// across sends, and owes a button's release, a pulse's end and a max_on_s while the window is
// open; what is owed goes out before it closes.
#include "board/names.h"
#include "serial/log_line.h"
#include "window/bit_button.h"
#include "window/form1.h"
#include "window/readback_mark.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>

void Form1::setBoard(Board board)
{
    board_ = std::move(board);
    for (int i = 0; i < 8 && i < board_.bits(); ++i) {
        const std::string& name = board_.output(i).name;
        const bool named = board_.configured() && name != defaultName(i);
        Command1[i]->setOutputName(named ? QString::fromStdString(name) : QString());
    }
    sequencer_.reset();
    if (board_.configured()) {
        Sequencer::Port& port = *this;
        sequencer_ = std::make_unique<Sequencer>(board_, port, nullptr, this);
        sequencer_->setConfirming(readback_.has_value());
        sequencer_->goOnline(std::nullopt);  // what the register holds is unknown until a send
    }
}

void Form1::setReadback(std::optional<ReadbackLine> readback)
{
    driver_.setReadback(readback);
    readback_.reset();
    if (readback)
        readback_.emplace(8, [](const std::string& line) { logLine(LogPriority::Warning, line); });
    if (sequencer_)
        sequencer_->setConfirming(readback_.has_value());
    for (int i = 0; i < 8; ++i) {
        if (readback_ && !marks_[i]) {
            // In the gap right of the bit's button, level with it.
            const QRect bit = Command1[i]->geometry();
            marks_[i] = new QLabel(this);
            marks_[i]->setObjectName(QStringLiteral("mark%1").arg(i));
            marks_[i]->setAlignment(Qt::AlignCenter);
            marks_[i]->setGeometry(bit.right() + 1, bit.top(), Command2->x() - bit.right() - 2, bit.height());
        }
        if (marks_[i])
            marks_[i]->setVisible(readback_.has_value());
    }
    showConfirmation();
}

void Form1::showConfirmation()
{
    if (!readback_)
        return;
    const Confirmer::State state = readback_->state();
    for (int i = 0; i < 8; ++i) {
        const std::optional<bool> confirmed = bitConfirmed(state, i);
        QLabel* mark = marks_[i];
        QPalette palette = this->palette();
        if (confirmed == false)
            palette.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x00));
        mark->setPalette(palette);
        const ReadbackMark shown = readbackMark(confirmed);
        mark->setText(shown.mark);
        QString told = QStringLiteral("Bit %1: ").arg(i) + shown.told;
        if (confirmed == false && !state.problem.empty())
            told += QStringLiteral(" (") + QString::fromStdString(state.problem) + QLatin1Char(')');
        mark->setAccessibleName(told);
        mark->setToolTip(told);
    }
}

void Form1::sendPlanned()
{
    std::uint64_t wanted = 0;
    for (int b = 0; b < 8; ++b)
        wanted |= driver_.bitFlags()[b] == -1 ? std::uint64_t{1} << b : 0;
    RegisterChange change = RegisterChange::wholeValue(wanted);
    change.by = "the window";
    sequencer_->submit(change, [this](const Sequencer::Outcome& outcome) {
        if (!outcome && !finishing_)
            refuse(outcome.error().why);
    });
}

Sequencer::Port::Sent Form1::latch(std::uint64_t value, std::uint64_t, bool,
                                   Sequencer::Clock::time_point latchAt)
{
    bool failed = true;
    guarded([&] {
        driver_.sendValue(value, 8, latchAt);
        failed = false;
    });
    if (!failed && readback_ && driver_.readWord()) {
        readback_->transferred(*driver_.readWord(), value);
        showConfirmation();
    }
    if (failed)
        return notSent("the port failed", true);
    return {};
}

std::string Form1::unavailable(bool stopping) const
{
    return stopping ? "the window is closing" : "the port failed";
}

void Form1::finishThen(std::function<void()> then)
{
    if (!sequencer_ || finishing_) {
        if (!finishing_)
            then();
        return;
    }
    finishing_ = true;
    sequencer_->stop(std::move(then));
}

// A close waits for the offs owed, latched at once: no relay stays on behind a closed window.
void Form1::closeEvent(QCloseEvent* event)
{
    if (!sequencer_ || finished_ || sequencer_->idle()) {
        QWidget::closeEvent(event);
        return;
    }
    event->ignore();
    // Closed again from the loop: the stop may end inside this close, which Qt does not enter twice.
    finishThen([this] {
        finished_ = true;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });
}

// Told in a box of its own that leaves the window's handler at once; nothing was sent.
void Form1::refuse(const std::string& why)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavolin"),
                                QStringLiteral("Not sent: %1.").arg(QString::fromStdString(why)),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("refusal"));
    box->setInformativeText(QStringLiteral("The register keeps its outputs as they were."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
