#pragma once

#include <filesystem>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A folder closed to the user that runs a check, as the token recipe of old left /etc/tavolin
// (mode 700, root's) for the service's own user. Root enters any folder: where the tests run
// as root, the check runs as nobody in a child; elsewhere the folder is closed to its owner.
class ClosedFolder {
public:
    explicit ClosedFolder(std::filesystem::path folder) : folder_(std::move(folder))
    {
        ::chmod(folder_.c_str(), ::geteuid() == 0 ? 0700 : 0000);
    }
    ~ClosedFolder() { ::chmod(folder_.c_str(), 0755); }
    ClosedFolder(const ClosedFolder&) = delete;
    ClosedFolder& operator=(const ClosedFolder&) = delete;

    // What check returns, run by a user this folder is closed to; "child failed" when the
    // child could not become that user or ended otherwise.
    static std::string asOutsider(const std::function<std::string()>& check)
    {
        int out[2];
        if (::pipe(out) != 0)
            return "child failed: no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            constexpr uid_t kNobody = 65534;
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0))
                ::_exit(3);
            const std::string seen = check();
            const bool written =
                ::write(out[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size());
            ::_exit(written ? 0 : 4);
        }
        ::close(out[1]);
        std::string seen;
        char chunk[4096];
        for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
            seen.append(chunk, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? seen
                   : "child failed: status " + std::to_string(status);
    }

    // The user the check runs as, as the program names it.
    static std::string outsiderName()
    {
        const passwd* user = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
        return user ? user->pw_name : "uid " + std::to_string(::geteuid());
    }

private:
    std::filesystem::path folder_;
};
