#include "window/form1.h"

#include "icon_pixels.h"
#include "window/bit_button.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <vector>

namespace {

QRect fromTwips(int left, int top, int width, int height)
{
    constexpr int k = Form1::kTwipsPerPixel;
    return QRect(left / k, top / k, width / k, height / k);
}

// A colour as a face: 0x00BBGGRR, or with the high bit a system colour, of which only the
// button face is ever painted; that one follows the desktop's palette.
std::optional<QColor> faceColour(std::uint32_t colour)
{
    if (colour & 0x80000000u) {
        Q_ASSERT(colour == Colour::kButtonFace);
        return std::nullopt;
    }
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

}  // namespace

Form1::Form1(std::unique_ptr<Line> line, ErrorReport report, std::string firstPort, std::string settings,
             QWidget* parent)
    : QWidget(parent), MSComm1(std::move(line), std::move(firstPort)), report_(std::move(report)),
      driver_(MSComm1, *this, std::move(settings))
{
    setWindowTitle(QStringLiteral("Tavolin"));
    setWindowIcon(QIcon(QPixmap::fromImage(QImage(reinterpret_cast<const uchar*>(kIconPixels), kIconWidth,
                                                  kIconHeight, QImage::Format_ARGB32))));
    const QRect client = fromTwips(0, 0, 1785, 2265);
    resize(client.size());

    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPointSize(8);
    setFont(font);

    for (int i = 0; i < 8; ++i) {
        auto* button = new BitButton(i, this);
        button->setObjectName(QStringLiteral("Command1(%1)").arg(i));
        button->setGeometry(fromTwips(120, 120 + 240 * i, 375, 255));
        // One handler for the array, given the Index. Not a QButtonGroup: Tab passes over
        // checkable buttons in one as over a group of radio buttons.
        connect(button, &QPushButton::clicked, this, [this, i] { Command1_Click(i); });
        Command1[i] = button;
    }
    Command2 = new QPushButton(QStringLiteral("Ввод"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    Command2->setGeometry(fromTwips(720, 360, 855, 495));
    Command3 = new QPushButton(QStringLiteral("Очистить"), this);
    Command3->setObjectName(QStringLiteral("Command3"));
    Command3->setGeometry(fromTwips(720, 1320, 855, 495));
    Command2->setAccessibleName(QStringLiteral("Send"));
    Command2->setToolTip(QStringLiteral("Send the pattern to the register"));
    Command2->setAccessibleDescription(Command2->toolTip());
    Command3->setAccessibleName(QStringLiteral("Clear"));
    Command3->setToolTip(QStringLiteral("Clear the pattern (the register keeps its outputs)"));
    Command3->setAccessibleDescription(Command3->toolTip());
    Label1 = new QLabel(QString::fromLatin1(kAddress), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(fromTwips(0, 2040, 1695, 255));

    setAccessibleDescription(Label1->text());

    std::vector<QWidget*> tabOrder(Command1.begin(), Command1.end());
    tabOrder.push_back(Command2);
    tabOrder.push_back(Command3);
    for (std::size_t i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    for (QWidget* w : tabOrder)
        w->installEventFilter(this);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3_Click);
}

// Errors stop at the handler that raised them: Qt cannot carry an exception through
// its own frames, and the report ends the program anyway.
bool Form1::guarded(const std::function<void()>& handler)
{
    return reportErrors(handler, report_);
}

void Form1::sendThrough(ServedSend send, const QString& where)
{
    served_ = std::move(send);
    setReadback(std::nullopt);  // the service reads its chain back, and the window shows its marks
    // Where it sends first: a narrow title bar cuts the end.
    setWindowTitle(where + QStringLiteral(" \u2014 Tavolin"));
}

std::uint64_t Form1::pattern() const
{
    std::uint64_t value = 0;
    for (int b = 0; b < 8; ++b)
        value |= driver_.bitFlags()[b] == -1 ? std::uint64_t{1} << b : 0;
    return value;
}

void Form1::showPattern(std::uint64_t value)
{
    if (value == pattern())
        return;
    guarded([&] {
        driver_.ClearBits();
        for (int b = 0; b < 8; ++b)
            if ((value >> b) & 1)
                driver_.SetBit(static_cast<std::int16_t>(b));
    });
}

bool Form1::Form_Load()
{
    // Served, the port stays its owner's: only the pattern starts clear.
    return guarded([this] { served_ ? driver_.ClearBits() : driver_.StartUp(); });
}

void Form1::Command1_Click(int Index)
{
    guarded([&] { driver_.SetBit(static_cast<std::int16_t>(Index)); });
}

void Form1::Command2_Click()
{
    guarded([this] {
        if (served_)
            sendServed();
        else if (board_.configured())
            sendPlanned();
        else
            driver_.ComPortOut();
    });
}

// The port's owner latches the pattern, under its own interlocks; refused here first, the
// window stays open as a refusal of its own leaves it.
void Form1::sendServed()
{
    const std::uint64_t wanted = pattern();
    if (const Expected<void> allowed = board_.check(wanted); !allowed)
        return refuse(allowed.error());
    if (const Expected<void> sent = served_(wanted); !sent)
        refuse(sent.error());
}

void Form1::Command3_Click()
{
    guarded([this] { driver_.ClearBits(); });
}

// Return and Enter click the focused button, as Space does: a plain window has no default
// button to take them. The click is the button's own, so it runs what a mouse click runs.
bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (!key->isAutoRepeat())
                static_cast<QAbstractButton*>(watched)->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::paintBit(int index, std::uint32_t colour)
{
    Command1.at(index)->setFace(faceColour(colour));
}

bool Form1::pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return isVisible() && !drainStopped_;
}
