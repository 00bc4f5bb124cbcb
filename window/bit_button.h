#pragma once

#include <optional>
#include <QColor>
#include <QPushButton>

// A bit button: a push button whose whole face shows one flat colour, the palette's
// button colour unless another is set. Painted by hand, as a style sheet would load
// Qt's style sheet machinery for eight buttons. A coloured face is a set bit: the button
// is then checked, which is what screen readers announce; a click itself never toggles it.
class BitButton : public QPushButton {
    Q_OBJECT

public:
    BitButton(int bit, QWidget* parent);

    void setFace(std::optional<QColor> colour);  // nullopt: the palette's button colour
    // The name a config file gives the bit's output, for screen readers and the tooltip;
    // empty: the bit is only "Bit I".
    void setOutputName(const QString& name);

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {}  // only the flags set or clear a bit

private:
    void describe();

    int bit_;
    QString outputName_;
    std::optional<QColor> face_;
};
