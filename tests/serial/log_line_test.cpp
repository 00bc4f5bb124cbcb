// Standard error's lines, with the journal's priority only where standard error is the
// journal's own stream.
#include "serial/error_report.h"
#include "serial/log_line.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the step writes to standard error, which is a file meanwhile; JOURNAL_STREAM is set
// to what the given function makes of the file's device and inode, or unset for nullptr.
std::string stderrOf(const std::function<void()>& step,
                     const std::function<std::string(const struct stat&)>& journalStream)
{
    const std::string path =
        std::filesystem::temp_directory_path() / ("tavolin-stderr-" + std::to_string(getpid()));
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    struct stat st {};
    ::fstat(file, &st);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    if (journalStream)
        ::setenv("JOURNAL_STREAM", journalStream(st).c_str(), 1);
    else
        ::unsetenv("JOURNAL_STREAM");
    step();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    ::unsetenv("JOURNAL_STREAM");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::filesystem::remove(path);
    return text.str();
}

std::string numbers(const struct stat& st)
{
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

TEST(LogLine, ThePriorityPrefixOnlyWhenStandardErrorIsTheJournal)
{
    const auto lines = [] {
        logLine(LogPriority::Error, "e");
        logLine(LogPriority::Warning, "w");
        logLine(LogPriority::Info, "i");
        logLine(LogPriority::Debug, "d");
        logText(LogPriority::Error, "two\nlines\n");
        printError(SerialError(2, "Cannot open /dev/ttyUSB0: No such file or directory"));
    };
    const std::string plain = "tavolin: e\ntavolin: w\ntavolin: i\ntavolin: d\ntwo\nlines\n"
                              "tavolin: Error 2: Cannot open /dev/ttyUSB0: No such file or directory\n";
    struct Case {
        const char* name;
        std::function<std::string(const struct stat&)> journalStream;
        std::string written;
    };
    const Case cases[] = {
        {"no journal", nullptr, plain},
        {"the journal", numbers,
         "<3>tavolin: e\n<4>tavolin: w\n<6>tavolin: i\n<7>tavolin: d\n<3>two\n<3>lines\n"
         "<3>tavolin: Error 2: Cannot open /dev/ttyUSB0: No such file or directory\n"},
        // A child given the variable but another standard error, as a shell's 2>file does.
        {"another inode", [](const struct stat& st) { return numbers(st) + "1"; }, plain},
        {"another device",
         [](const struct stat& st) {
             return std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
         },
         plain},
        {"not numbers", [](const struct stat& st) { return numbers(st) + "x"; }, plain},
        {"empty", [](const struct stat&) { return std::string(); }, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stderrOf(lines, c.journalStream), c.written);
    }
}
