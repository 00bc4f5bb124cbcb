// The send under a config file's interlocks: refused when the pattern has two members of
// one on, else sent break before make, as the service sends it.
#include "board/names.h"
#include "window/bit_button.h"
#include "window/form1.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>

void Form1::setBoard(Board board)
{
    board_ = std::move(board);
    for (int i = 0; i < 8 && i < board_.bits(); ++i) {
        const std::string& name = board_.output(i).name;
        const bool named = board_.configured() && name != defaultName(i);
        Command1[i]->setOutputName(named ? QString::fromStdString(name) : QString());
    }
}

void Form1::sendPlanned()
{
    std::uint64_t wanted = 0;
    for (int b = 0; b < 8; ++b)
        wanted |= driver_.bitFlags()[b] == -1 ? std::uint64_t{1} << b : 0;
    const Expected<std::vector<Latch>> latches = board_.plan(latched_, wanted);
    if (!latches) {
        refuse(latches.error());
        return;
    }
    // A send clicked inside this one's drain or wait latches after it: the rest of this
    // plan is then stale, and the newer send's latch is what the outputs hold.
    int mine = transfers_;
    for (const Latch& latch : *latches) {
        if (latch.waitMs && (!waitDeadTime(latch.waitMs) || transfers_ != mine))
            return;
        mine = ++transfers_;
        driver_.sendValue(latch.value, 8);
        if (transfers_ != mine)
            return;
        latched_ = latch.value;
    }
}

// The window stays alive through the dead time. False when it was closed meanwhile, or the
// program is ending: the latch that would turn an output on is not sent.
bool Form1::waitDeadTime(std::uint32_t ms)
{
    if (!isVisible() || drainStopped_)
        return false;
    QEventLoop wait;
    QTimer::singleShot(std::chrono::milliseconds(ms), &wait, &QEventLoop::quit);
    wait.exec();
    return isVisible() && !drainStopped_;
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
