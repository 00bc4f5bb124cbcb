#pragma once

#include "serial/expected.h"
#include "service/register_state.h"

#include <QByteArray>
#include <string>

// A change as its request's JSON body gives it, checked strictly: an object of at most 32
// levels, no key twice, every number an integer in range and no other type where a
// number belongs, no field the call does not take.
//   PUT:   {"value": 165}
//   PATCH: {"set": [0, 3], "clear": [1]} raw bits, and in outputs' terms {"on": ["Pump", 2],
//          "off": [..], "pulse": ["Gate"] or {"Gate": 300}}; any may be left out, not all.
//          Names are found, and each output's active level applied, by the service's board.
// Anything else is the reason it is refused, for a 400.
enum class ChangeKind { Put, Patch };
Expected<RegisterChange> parseChange(ChangeKind kind, const QByteArray& body, int bits);
