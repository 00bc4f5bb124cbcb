/*
 * The output is built whole in one string and then written and flushed. logLine adds the prefix
 * and newline and passes on to logText, which asks stderrIsJournal anew on each call.
 */
#include "serial/log_line.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

bool stderrIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || ::fstat(2, &st) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The trailing %c must find nothing: "8:123" converts two fields and can match, while "8:123x"
    // converts three and is refused.
    return std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 && device == st.st_dev &&
           inode == st.st_ino;
}

void logText(LogPriority priority, const std::string& text)
{
    std::string out;
    if (stderrIsJournal()) {
        const std::string mark = "<" + std::to_string(static_cast<int>(priority)) + ">";
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            // The newline stays with its line: at Info, "a\nb" becomes "<6>a\n<6>b".
            const std::size_t size = end == std::string_view::npos ? rest.size() : end + 1;
            out += mark;
            out += rest.substr(0, size);
            rest.remove_prefix(size);
        }
    } else {
        out = text;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void logLine(LogPriority priority, const std::string& text)
{
    logText(priority, "tavolin: " + text + "\n");
}
