#pragma once

#include <string>

// What a line on standard error is worth, in the journal's priorities (sd-daemon(3)).
enum class LogPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Standard error is the stream systemd connected to the journal: JOURNAL_STREAM names its
// device and inode. A child that inherited the variable but not the stream says false.
bool stderrIsJournal();

// Writes the text to standard error as it is, in one write. When standard error is the
// journal, each of its lines begins with the priority as "<N>", which the journal takes
// off and keeps as the line's priority; elsewhere nothing is added.
void logText(LogPriority priority, const std::string& text);

// "tavolin: text", a line of its own.
void logLine(LogPriority priority, const std::string& text);
