// The error box: its text as the user reads it at any width, and its choices.
#include "window/error_report.h"

#include <algorithm>
#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QMessageBox>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

namespace {

const SerialError kMissing(2,
                           "Cannot open /dev/ttyS0: No such file or directory. The serial ports on this "
                           "machine: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0, "
                           "/dev/ttyUSB0.",
                           SerialError::Cause::Missing);

// The lines a text box of this width shows, as plain text.
QStringList linesAt(const QString& richText, int width)
{
    QTextDocument document;
    document.setHtml(richText);
    document.setTextWidth(width);
    document.size();  // lays the text out
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines << block.text().mid(line.textStart(), line.textLength()).remove(QChar(0x2060)).trimmed();
        }
    }
    return lines;
}

// Clicks the button whose text is given, in the box once it is up.
void clickInTheBox(const QString& text)
{
    QTimer::singleShot(0, [text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        for (QAbstractButton* button : box->buttons())
            if (button->text().remove(QLatin1Char('&')) == text)
                return button->click();
        QFAIL(qPrintable("no button " + text));
    });
}

}  // namespace

class ErrorBoxTest : public QObject {
    Q_OBJECT
private slots:
    void pathsStayWholeAtEveryWidth();
    void theChoiceTakenIsReturned();
};

void ErrorBoxTest::pathsStayWholeAtEveryWidth()
{
    const QString text = boxText(kMissing);
    const QStringList paths = {
        QStringLiteral("/dev/ttyS0:"), QStringLiteral("/dev/ttyUSB0."),
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0,")};
    for (int width = 120; width <= 640; width += 8) {
        const QStringList lines = linesAt(text, width);
        const QString shown = lines.join(QLatin1Char('\n')).replace(QChar(0x2011), QLatin1Char('-'));
        // A path wider than the box must break somewhere; any other stays whole.
        for (const QString& path : paths)
            if (QFontMetricsF(QTextDocument().defaultFont()).horizontalAdvance(path) < width - 16)
                QVERIFY2(shown.contains(path),
                         qPrintable(QStringLiteral("at %1 px:\n%2").arg(width).arg(shown)));
        // A sentence a line: the second starts one.
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
            return l.startsWith(QLatin1String("The serial ports"));
        }));
    }
    // What the box shows is the error's text, markup escaped.
    QVERIFY(boxText(SerialError(1, "a <b> & c")).contains(QLatin1String("a &lt;b&gt; &amp; c")));
}

void ErrorBoxTest::theChoiceTakenIsReturned()
{
    const QStringList choices = {QStringLiteral("Use /dev/ttyUSB0"), QStringLiteral("Use /dev/ttyACM0")};
    clickInTheBox(choices[1]);
    QCOMPARE(showErrorBox(kMissing, choices), std::optional<std::size_t>(1));
    clickInTheBox(QStringLiteral("OK"));
    QCOMPARE(showErrorBox(kMissing, choices), std::optional<std::size_t>());
    // Enter takes OK, the default: a choice is never made by accident.
    QTimer::singleShot(0, [] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return); });
    QCOMPARE(showErrorBox(kMissing, choices), std::optional<std::size_t>());
}

QTEST_MAIN(ErrorBoxTest)
#include "error_box_test.moc"
