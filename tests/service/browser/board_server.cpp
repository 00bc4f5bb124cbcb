// The service with a board's config, over the simulated line, for the page in a browser:
// prints the HTTP port it listens on (loopback, any free one), writes each latched value to
// LATCH_LOG as it falls on the wire, and ends when its standard input closes.
// Usage: board_server CONFIG LATCH_LOG STATE_FOLDER
#include "board/config_file.h"
#include "service/http/http_server.h"
#include "service/register_service.h"
#include "tests/fixtures/sim_line.h"

#include <cstdio>
#include <fstream>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <unistd.h>

namespace {

class LoggedLine : public SimLine {
public:
    explicit LoggedLine(const char* path) : log_(path) {}
    void setDtr(bool asserted) override
    {
        const bool falls = dtr() && !asserted;
        SimLine::setDtr(asserted);
        if (falls && !latched().empty())
            log_ << latched().back() << std::endl;
    }

private:
    std::ofstream log_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: board_server CONFIG LATCH_LOG STATE_FOLDER\n");
        return 2;
    }
    const Expected<BoardConfig> config = readConfigFile(argv[1]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 2;
    }
    const auto log = [](const std::string& line) {
        std::fprintf(stderr, "board_server: %s\n", line.c_str());
    };
    RegisterService service(
        std::make_unique<LoggedLine>(argv[2]),
        {"/dev/ttyUSB0", "115200,N,8,1", config->bits, true, argv[3], log, nullptr, Board(*config)});
    if (const auto failed = service.start()) {
        log(*failed);
        return 1;
    }
    HttpServer::Options web;
    web.port = 0;
    web.log = log;
    HttpServer http(service, web);
    if (const auto failed = http.listen()) {
        log(*failed);
        return 1;
    }
    std::printf("%u\n", http.port());
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            service.stop([] { QCoreApplication::exit(0); });
    });
    return app.exec();
}
