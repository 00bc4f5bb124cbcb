#pragma once

#include "serial/expected.h"

#include <cstddef>
#include <string>

// The token --serve asks of every API request, read from its file: refused, with why, when
// it is not a small regular file (a link is not followed, a FIFO not waited on), when
// group or others may read or change the file (a file under $CREDENTIALS_DIRECTORY, which
// systemd shows as 0440 root:root with the service's user in its ACL, may be group-readable),
// when it holds no token, one under 16 characters, or one that cannot travel in a header.
// The reason never quotes the token.
Expected<std::string> readTokenFile(const std::string& path);

// The shortest token taken: a guessable one would make the check a formality.
inline constexpr std::size_t kShortestToken = 16;

// The broker's password for --mqtt: the first line of its file, its line break dropped. The
// same rules keep it private as the token's file: refused, with why, when it is not a small
// regular file, when group or others may read or change it, or when it holds no password.
// Never quoted.
Expected<std::string> readPasswordFile(const std::string& path);
