/*
 * Builds the whole text in one string. describeBoard goes over the outputs twice, first to find
 * the widest name and then to print, because the rows are padded to common columns. Widths are
 * measured in characters, and the blanks that padding leaves at a row's end are stripped.
 */
#include "board/describe.h"

#include "board/names.h"

#include <algorithm>

namespace {

// Text already wider than width comes back whole. The sizes are unsigned, so subtracting without
// the comparison would wrap to a huge count.
std::string padded(std::string text, std::size_t width)
{
    const std::size_t shown = characterCount(text);
    return text + std::string(width > shown ? width - shown : 0, ' ');
}

std::string trimmed(std::string line)
{
    // For a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// A button starts off whatever power_on says: it is only ever pressed.
std::string outputLine(const Output& o, std::size_t bitWidth, std::size_t nameWidth)
{
    const bool button = o.kind == OutputKind::Button;
    std::string line = padded("bit " + std::to_string(o.bit), bitWidth + 4) + "  " +
                       padded(o.name, nameWidth) + "  " + padded(std::string(kindName(o.kind)), 6) +
                       "  active " + padded(std::string(activeName(o.active)), 4) +
                       "  power on: " + padded(std::string(button ? "off" : powerOnName(o.powerOn)), 7);
    if (button)
        line += "  pulse " + std::to_string(o.pulseMs) + " ms";
    // A stop ends the limit's time by switching the output off: what is restored after one is off.
    if (o.maxOnS)
        line += "  max on " + std::to_string(*o.maxOnS) + " s" +
                (o.powerOn == PowerOn::Restore ? ", so off after a stop" : "");
    return trimmed(line) + "\n";
}

std::string interlockLine(const Board& board, const Interlock& group)
{
    std::string members;
    for (int bit : group.bits)
        members += (members.empty() ? "" : ", ") + board.output(bit).name;
    return "interlock " + group.name + ": " + members + " (at most one on), dead time " +
           std::to_string(group.deadTimeMs) + " ms\n";
}

}  // namespace

std::string describeBoard(const Board& board)
{
    std::string text =
        (board.name().empty() ? std::string("board without a name") : "board \"" + board.name() + "\"") +
        ", " + std::to_string(board.bits()) + " bits" +
        (board.configured() ? "" : ", no config file: every bit a plain switch") + "\n";
    std::size_t nameWidth = 0;
    for (const Output& o : board.outputs())
        nameWidth = std::max(nameWidth, characterCount(o.name));
    // Bits count from 0, so the last one has the longest number: 16 bits end at 15, two digits.
    const std::size_t bitWidth = std::to_string(board.bits() - 1).size();
    for (const Output& o : board.outputs())
        text += outputLine(o, bitWidth, nameWidth);
    for (const Interlock& group : board.interlocks())
        text += interlockLine(board, group);
    return text;
}
