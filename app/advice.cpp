/*
 * Turns a serial port's failure into words the user can act on. withAdvice() picks the advice by
 * the error's number and cause: a busy port gets its holders named, a missing one gets the ports
 * there are, a denied one gets what permissionAdvice() makes of the device's owner, group and
 * mode. permissionAdviceFor() serves a caller with no error in hand: it tests the access itself,
 * then takes the same path through adviceOnDevice().
 */
#include "app/advice.h"

#include "serial/port_holder.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

std::string permissionAdvice(const std::string& device, const struct stat& st, const std::string& user)
{
    // A group or an owner with no entry is shown by its number instead.
    const group* g = ::getgrgid(st.st_gid);
    const std::string groupName = g ? g->gr_name : std::to_string(st.st_gid);
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    // Joining a group helps only where the group may read and write; never advise group 0.
    if (st.st_gid != 0 && (st.st_mode & kGroupReadWrite) == kGroupReadWrite)
        return "The port belongs to the group \"" + groupName + "\": add your user to it (sudo usermod -aG " +
               groupName + " " + user + ") and log in again.";
    const passwd* owner = ::getpwuid(st.st_uid);
    const std::string ownerName = owner ? owner->pw_name : std::to_string(st.st_uid);
    // Four octal digits and the end fit: the mask drops the file type bits, so an owner-only
    // device gives 0600.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::error_code ec;
    // KERNEL== matches the kernel's name for the device, so a link under /dev/serial/by-id/ is
    // resolved to its target, ttyUSB0. Where that fails, the part after the last slash stands in.
    const std::string name = std::filesystem::canonical(device, ec).filename().string();
    return "The port is only " + ownerName + "'s (owner " + ownerName + ", group " + groupName + ", mode " +
           mode + "): no group may use it. Give it to the group dialout with a udev rule, a line in " +
           "/etc/udev/rules.d/99-tavolin.rules: KERNEL==\"" +
           (ec ? device.substr(device.rfind('/') + 1) : name) +
           "\", GROUP=\"dialout\", MODE=\"0660\" then run sudo udevadm control --reload && sudo udevadm "
           "trigger, add your user to dialout (sudo usermod -aG dialout " +
           user + ") and log in again.";
}

namespace {

// The advice from the device as it stands now, for the user this process runs as.
std::string adviceOnDevice(const std::string& device)
{
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0)
        return {};
    // With no entry for the user, $USER stays in the command for the shell to fill in.
    const passwd* pw = ::getpwuid(::getuid());
    return permissionAdvice(device, st, pw ? pw->pw_name : "$USER");
}

}  // namespace

std::string permissionAdviceFor(const std::string& device)
{
    // errno counts only once access() has failed. A port that is not there gives ENOENT and so no
    // advice.
    if (::access(device.c_str(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
        return {};
    return adviceOnDevice(device);
}

namespace {

// "... is in use by another program: held by minicom, PID 4242 (...)": who, as /proc tells.
std::string namingTheHolder(const std::string& text, const std::string& device)
{
    struct stat st {};
    // st_rdev names a device only for a character device; anything else is described with an empty
    // list of holders.
    const std::string holders =
        describeHolders(::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? findPortHolders(st.st_rdev)
                                                                                : std::vector<PortHolder>{});
    static constexpr std::string_view kInUse = "in use by another program";
    const std::size_t at = text.find(kInUse);
    if (at == std::string::npos)
        return text + ": " + holders;
    // The holders go right after the known phrase, before whatever followed it.
    return text.substr(0, at + kInUse.size()) + ": " + holders + text.substr(at + kInUse.size());
}

}  // namespace

SerialError withAdvice(const SerialError& error, const std::string& device, const SystemPaths& paths)
{
    std::string text = error.text();
    // A port another program holds: the console's refusal says EBUSY too, with its own cause.
    if (error.number() == EBUSY && error.cause() == SerialError::Cause::Other)
        return SerialError(error.number(), namingTheHolder(text, device), error.cause());
    switch (error.cause()) {
    case SerialError::Cause::Missing: {
        text += ". " + missingPortFacts(paths);
        const std::vector<PortInfo> offered = portsToOffer(paths);
        if (!offered.empty())
            text += " Start on one with: tavolin --port " + offered.front().device;
        break;
    }
    case SerialError::Cause::Denied: {
        const std::string advice = adviceOnDevice(device);
        text += "." + (advice.empty() ? "" : " " + advice);
        break;
    }
    default: return error;
    }
    // Number and cause stay as they were, so a caller can still tell errors apart by them.
    return SerialError(error.number(), text, error.cause());
}
