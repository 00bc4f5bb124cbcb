/*
 * Runs a mosquitto broker as a child process for the tests and makes the certificates and password
 * file for its TLS form. Both constructors make a temporary folder and then start the broker:
 * ports are picked, the configuration written, the process forked, and its listeners polled until
 * they accept. The destructor stops the process before it removes the folder. pid_ is the state
 * that start and stop share: above zero while a child is still to be reaped, -1 once it has been.
 */
#include "tests/service/mqtt/broker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string makeFolder(const char* what)
{
    // mkdtemp overwrites the six X in place with a unique ending, so it needs the string's own
    // writable buffer.
    std::string path = (std::filesystem::temp_directory_path() / (std::string(what) + "-XXXXXX")).string();
    if (!::mkdtemp(path.data()))
        throw std::runtime_error("mkdtemp failed");
    return path;
}

bool accepts(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

// Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
// socket is closed before the return, so the port is no longer reserved.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

Broker::Broker() : folder_(makeFolder("tavolin-broker"))
{
    start();
}

Broker::Broker(Tls tls) : folder_(makeFolder("tavolin-broker")), tls_(std::move(tls)), usesTls_(true)
{
    start();
}

Broker::~Broker()
{
    stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void Broker::writeConfig()
{
    std::ofstream conf(folder_ + "/mosquitto.conf");
    // Run as root, the broker would become the user mosquitto, who cannot read this folder.
    conf << "user root\npersistence false\nlog_dest stderr\nlog_type error\n";
    // In mosquitto's configuration the certificate options belong to the listener before them, so
    // they are repeated for the second one.
    const auto listener = [&](int port, const char* address) {
        conf << "listener " << port << " " << address << "\n";
        if (usesTls_)
            conf << "cafile " << tls_.caFile << "\ncertfile " << tls_.certFile << "\nkeyfile " << tls_.keyFile
                 << "\n";
    };
    listener(port_, "127.0.0.1");
    if (usesTls_) {
        listener(otherPort_, "127.0.0.2");
        conf << "password_file " << tls_.passwordFile << "\nallow_anonymous false\n";
    } else {
        conf << "allow_anonymous true\n";
    }
}

void Broker::start()
{
    // A port found free may be taken before the broker binds it: then another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port from an earlier start is tried first, so a broker started again comes back at the
        // same address.
        if (port_ == 0 || attempt > 0) {
            port_ = freeLoopbackPort();
            otherPort_ = usesTls_ ? freeLoopbackPort() : 0;
        }
        writeConfig();
        pid_ = ::fork();
        if (pid_ == 0) {
            // execl returns only on failure; _exit then ends the child without running the exit
            // handlers it copied from the test.
            const std::string conf = folder_ + "/mosquitto.conf";
            ::execl(TAVOLIN_MOSQUITTO, TAVOLIN_MOSQUITTO, "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG keeps the poll from blocking. Once the child is reaped, pid_ is cleared so
            // that the stop below does not signal a process that is gone.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // it could not bind: try another port
            }
            if (accepts("127.0.0.1", port_) && (!usesTls_ || accepts("127.0.0.2", otherPort_)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop();
    }
    throw std::runtime_error("the test's mosquitto broker did not start");
}

void Broker::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait before the child has ended; it is then simply waited for
    // again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

TestCertificates::TestCertificates() : folder(makeFolder("tavolin-certs"))
{
    caFile = folder + "/ca.crt";
    otherCaFile = folder + "/other-ca.crt";
    tls = {caFile, folder + "/server.crt", folder + "/server.key", folder + "/passwords"};
    const std::string f = folder;
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + key + " -keyout " + f + "/ca.key -out " + caFile +
        " -days 2 -subj /CN=tavolin-test-ca");
    run("openssl req -x509 " + key + " -keyout " + f + "/other-ca.key -out " + otherCaFile +
        " -days 2 -subj /CN=another-ca");
    run("openssl req " + key + " -keyout " + tls.keyFile + " -out " + f + "/server.csr -subj /CN=localhost");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(f + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl x509 -req -in " + f + "/server.csr -CA " + caFile + " -CAkey " + f +
        "/ca.key -CAcreateserial -out " + tls.certFile + " -days 2 -extfile " + f + "/server.ext");
    run(std::string(TAVOLIN_MOSQUITTO_PASSWD) + " -c -b " + tls.passwordFile + " " + kUser + " '" +
        kPassword + "'");
}

TestCertificates::~TestCertificates()
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
