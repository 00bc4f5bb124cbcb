#include "register_driver.h"

#include <string_view>

void RegisterDriver::StartUp()
{
    ClearBits();
    comm_.setCommPort(kPort);
    comm_.setSettings(kSettings);
    comm_.setPortOpen(true);
    comm_.setRTSEnable(true);
    comm_.setDTREnable(true);
}

void RegisterDriver::SetBit(std::int16_t Index)
{
    bitFlags_.at(Index) = -1;
    panel_.paintBit(Index, Colour::kRed);
}

void RegisterDriver::ClearBits()
{
    for (int i = 0; i < 8; ++i) {
        bitFlags_[i] = 0;
        panel_.paintBit(i, Colour::kButtonFace);
    }
}

void RegisterDriver::ComPortOut()
{
    comm_.setDTREnable(true);
    for (int i = 0; i < 8; ++i) {
        const int b = 7 - i;
        if (bitFlags_[b] == -1)
            comm_.setRTSEnable(true);
        if (bitFlags_[b] == 0)
            comm_.setRTSEnable(false);
        comm_.setOutput(std::string_view(&kClockByte, 1));
    }
    // The pump may run any handler, a nested transfer included; a closed window ends the drain.
    do {
        if (!panel_.pumpEvents())
            break;
        comm_.Input();
    } while (comm_.InBufferCount() != 0);
    comm_.setDTREnable(false);
}
