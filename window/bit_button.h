#pragma once

#include <optional>
#include <QColor>
#include <QPushButton>

// A bit button: a push button whose whole face shows one flat colour, the palette's
// button colour unless another is set. Painted by hand, as a style sheet would load
// Qt's style sheet machinery for eight buttons.
class BitButton : public QPushButton {
    Q_OBJECT

public:
    using QPushButton::QPushButton;

    void setFace(std::optional<QColor> colour);  // nullopt: the palette's button colour

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<QColor> face_;
};
