/*
 * Words the three states of a confirmation; empty is tested first, since not compared yet differs
 * from not confirmed.
 */
#include "window/readback_mark.h"

ReadbackMark readbackMark(std::optional<bool> confirmed)
{
    if (!confirmed)
        return {QStringLiteral("?"), QStringLiteral("not read back yet")};
    if (*confirmed)
        return {QStringLiteral("\u2713"), QStringLiteral("confirmed by the read-back")};
    return {QStringLiteral("\u2717"), QStringLiteral("not confirmed by the read-back")};
}
