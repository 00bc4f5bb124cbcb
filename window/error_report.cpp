#include "window/error_report.h"

#include "serial/posix_line.h"

#include <cstdlib>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <vector>

QString boxText(const SerialError& error)
{
    // One sentence a line: the longer texts (the ports there are, what to do) read better
    // so. A line may break after '/' or '-', which cut paths such as /dev/ttyUSB0 in two:
    // inside a path a word joiner follows each '/', and '-' is the non-breaking hyphen.
    const QStringList words = QString::fromStdString(error.line()).split(QLatin1Char(' '));
    QStringList shown;
    for (const QString& word : words) {
        QString w = word.toHtmlEscaped();
        if (word.contains(QLatin1Char('/')))
            w.replace(QLatin1Char('/'), QStringLiteral("/&#8288;"))
                .replace(QLatin1Char('-'), QStringLiteral("&#8209;"));
        shown << w;
    }
    return shown.join(QLatin1Char(' ')).replace(QStringLiteral(". "), QStringLiteral(".<br>"));
}

std::optional<std::size_t> showErrorBox(const SerialError& error, const QStringList& choices)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavolin"), boxText(error));
    box.setTextFormat(Qt::RichText);
    std::vector<QPushButton*> buttons;
    for (const QString& choice : choices)
        buttons.push_back(box.addButton(choice, QMessageBox::AcceptRole));
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return i;
    return std::nullopt;
}

std::optional<std::size_t> reportError(const SerialError& error, const QStringList& choices)
{
    printError(error);
    // Released before the box waits for the user: another program may want the port.
    PosixLine::closeAll();
    return showErrorBox(error, choices);
}

void showErrorAndExit(const SerialError& error)
{
    reportError(error);
    // Straight out: the failing handler may sit inside a drain whose outer steps must not run.
    std::_Exit(1);
}
