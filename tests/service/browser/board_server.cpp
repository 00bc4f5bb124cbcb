// The service with a board's config, over the simulated line, for the page in a browser:
// prints the HTTP port it listens on (loopback, any free one), writes each latched value to
// LATCH_LOG as it falls on the wire, and ends when its standard input closes. With the
// config's [readback], the line has a chain of the config's bits wired back and the service
// confirms each change as --serve does; "stuck=N" makes its bit N one that does not latch.
// Usage: board_server CONFIG LATCH_LOG STATE_FOLDER [stuck=N]
#include "board/config_file.h"
#include "board/readback_watch.h"
#include "service/http/http_server.h"
#include "service/register_service.h"
#include "tests/fixtures/sim_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <unistd.h>

namespace {

class LoggedLine : public SimLine {
public:
    LoggedLine(const char* path, Options options) : SimLine(options), log_(path) {}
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
    if (argc != 4 && !(argc == 5 && std::strncmp(argv[4], "stuck=", 6) == 0)) {
        std::fprintf(stderr, "usage: board_server CONFIG LATCH_LOG STATE_FOLDER [stuck=N]\n");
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
    RegisterService::Options options{"/dev/ttyUSB0", "115200,N,8,1", config->bits, true, argv[3], log,
                                     nullptr,        Board(*config)};
    SimLine::Options line{.registerBits = config->bits};
    ReadbackWatch watch(config->bits, log);
    if (config->readback) {
        ChainModel::Options chain{.registers = (config->bits + 7) / 8};
        if (argc == 5)
            chain = {chain.registers, ChainModel::Fault::StuckBit, std::atoi(argv[4] + 6)};
        line.chain = chain;
        options.readback = ReadbackLine{};
        options.readBack = [&watch](std::uint64_t read, std::uint64_t latched) {
            watch.transferred(read, latched);
        };
        options.confirmation = [&watch] { return watch.state(); };
    }
    RegisterService service(std::make_unique<LoggedLine>(argv[2], line), std::move(options));
    QObject::connect(&service, &RegisterService::stateChanged,
                     [&watch](const RegisterState& state) { watch.online(state.online); });
    if (const Expected<void> started = service.start(); !started) {
        log(started.error());
        return 1;
    }
    HttpServer::Options web;
    web.port = 0;
    web.log = log;
    HttpServer http(service, web);
    if (const Expected<void> listening = http.listen(); !listening) {
        log(listening.error());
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
