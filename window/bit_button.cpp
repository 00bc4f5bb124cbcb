#include "window/bit_button.h"

#include <QPainter>

BitButton::BitButton(int bit, QWidget* parent) : QPushButton(QString::number(bit), parent), bit_(bit)
{
    setCheckable(true);
    setFace(std::nullopt);
}

void BitButton::setFace(std::optional<QColor> colour)
{
    face_ = colour;
    setChecked(colour.has_value());  // which tells a screen reader when it changes
    describe();
    update();
}

void BitButton::setOutputName(const QString& name)
{
    outputName_ = name;
    describe();
}

// "Bit 5" or "Bit 5: Door up" to a screen reader, which hears the state as checked; the
// tooltip says the state in words.
void BitButton::describe()
{
    const QString bit = QStringLiteral("Bit %1").arg(bit_);
    const QString state = face_ ? QStringLiteral("set") : QStringLiteral("clear");
    if (outputName_.isEmpty()) {
        setAccessibleName(bit);
        setToolTip(bit + QStringLiteral(": ") + state);
    } else {
        setAccessibleName(bit + QStringLiteral(": ") + outputName_);
        setToolTip(accessibleName() + QStringLiteral(" (") + state + QStringLiteral(")"));
    }
}

void BitButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPalette& pal = palette();
    const QRect r = rect();
    p.fillRect(r, face_.value_or(pal.color(QPalette::Button)));
    p.setPen(pal.color(QPalette::Shadow));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    if (isDown()) {  // sunken: a second line along the top and left
        p.drawLine(1, 1, r.width() - 2, 1);
        p.drawLine(1, 1, 1, r.height() - 2);
    }
    if (hasFocus()) {
        p.setPen(pal.color(QPalette::Highlight));
        p.drawRect(r.adjusted(1, 1, -2, -2));
    }
    p.setPen(pal.color(QPalette::ButtonText));
    p.drawText(r, Qt::AlignCenter, text());
}
