#pragma once

#include <optional>
#include <QString>

// How the window shows the chain's answer for one output, on its own port or through a
// service: a mark (? not compared yet, a check confirmed, a cross not) and the same in words.
struct ReadbackMark {
    QString mark;
    QString told;
};
ReadbackMark readbackMark(std::optional<bool> confirmed);
