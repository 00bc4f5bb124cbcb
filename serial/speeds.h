#pragma once

#include <termios.h>

// The speeds the program offers: the standard termios constants from 50 to 4000000 baud
// (the kernel can set others through BOTHER, which we do not use). The one table that
// both parsing and the line use.
struct Speed {
    unsigned baud;
    speed_t constant;
};

inline constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The table's entry for a speed in baud, or for a termios constant; null when there is none.
inline const Speed* speedOfBaud(unsigned baud)
{
    for (const Speed& s : kSpeeds)
        if (s.baud == baud)
            return &s;
    return nullptr;
}
inline const Speed* speedOfConstant(speed_t constant)
{
    for (const Speed& s : kSpeeds)
        if (s.constant == constant)
            return &s;
    return nullptr;
}
