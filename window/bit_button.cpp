#include "window/bit_button.h"

#include <QPainter>

BitButton::BitButton(int bit, QWidget* parent) : QPushButton(QString::number(bit), parent), bit_(bit)
{
    setCheckable(true);
    setAccessibleName(QStringLiteral("Bit %1").arg(bit));
    setFace(std::nullopt);
}

void BitButton::setFace(std::optional<QColor> colour)
{
    face_ = colour;
    setChecked(colour.has_value());  // which tells a screen reader when it changes
    setToolTip(
        QStringLiteral("Bit %1: %2").arg(bit_).arg(colour ? QStringLiteral("set") : QStringLiteral("clear")));
    update();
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
