/*
 * Walks the process folders under proc and compares what each open descriptor leads to with the
 * wanted device number. A process that exits or denies access during the walk is passed over
 * without an error, so an empty result does not prove the port free, and describeHolders words it
 * that way.
 */
#include "serial/port_holder.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isPid(const char* name)
{
    // all_of is true for an empty range, so the empty name is ruled out first.
    return *name && std::all_of(name, name + std::char_traits<char>::length(name),
                                [](unsigned char c) { return std::isdigit(c); });
}

bool holds(const std::string& fdFolder, dev_t device)
{
    DIR* dir = ::opendir(fdFolder.c_str());
    if (!dir)
        return false;  // gone, or not ours to read
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // stat follows the descriptor's link to what it has open, without opening it.
        if (entry->d_name[0] != '.' && ::stat((fdFolder + "/" + entry->d_name).c_str(), &st) == 0 &&
            S_ISCHR(st.st_mode) && st.st_rdev == device) {
            // One matching descriptor is enough, so a process with the port open twice is listed
            // once.
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::string programOf(const std::string& processFolder)
{
    std::ifstream comm(processFolder + "/comm");
    std::string name;
    std::getline(comm, name);
    // The name stays empty when comm cannot be read, as when the process has just exited; its PID
    // is still reported.
    return name.empty() ? "an unnamed program" : name;
}

}  // namespace

std::vector<PortHolder> findPortHolders(dev_t device, const std::string& proc)
{
    std::vector<PortHolder> holders;
    DIR* dir = ::opendir(proc.c_str());
    if (!dir)
        return holders;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!isPid(entry->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
        const std::string folder = proc + "/" + entry->d_name;
        // The PID is tested first, so this process's own descriptors are never searched.
        if (pid != self && holds(folder + "/fd", device))
            holders.push_back({pid, programOf(folder)});
    }
    ::closedir(dir);
    // readdir promises no order.
    std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return holders;
}

std::string describeHolders(const std::vector<PortHolder>& holders)
{
    if (holders.empty())
        return "which program holds it cannot be told from /proc";
    std::string text = "held by ";
    // Two holders read "held by minicom, PID 42, screen, PID 97".
    for (std::size_t i = 0; i < holders.size(); ++i)
        text += (i ? ", " : "") + holders[i].program + ", PID " + std::to_string(holders[i].pid);
    return text;
}
