#include "bit_button.h"

#include <QPainter>

void BitButton::setFace(std::optional<QColor> colour)
{
    face_ = colour;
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
