/*
 * Asks the chain on the serial line for its length and prints the --bits to use. The choice of
 * port gives the device and its settings, the driver runs the start-up on the line, and
 * detectChain then counts over the same SerialControl. A configuration, when there is one, is
 * compared with the count and at most warned about. Faults of the line arrive as SerialError and
 * are printed with advice.
 */
#include "app/detect_chain.h"

#include "app/advice.h"
#include "app/port_choice.h"
#include "app/termination.h"
#include "board/readback_watch.h"
#include "driver/chain_probe.h"
#include "driver/register_driver.h"
#include "serial/error_report.h"
#include "serial/log_line.h"
#include "serial/serial_control.h"

#include <cstdio>

namespace {

// What the file says of the chain's length, against what answered; empty when they agree.
std::string bitsWarning(const BoardConfig& config, int found, const std::string& device)
{
    if (config.bits == found)
        return {};
    const std::string chain = "the chain on " + device + " answers with " + chainText(found);
    // With bits = 8 in the file and 16 found, the warning points at that entry. Without the entry
    // there is no place to point at, so only the file is named, with the value in use.
    if (config.serve.bits)
        return config.errorAt(config.serve.bits->place,
                              "warning: bits = " + std::to_string(config.bits) + ", but " + chain);
    return config.file + ": warning: no bits in [serve], so " + std::to_string(config.bits) + ", but " +
           chain;
}

}  // namespace

int detectChainHeadless(const CommandLine& options, const QSettings& remembered, std::unique_ptr<Line> line,
                        const SystemPaths& paths)
{
    const PortChoice port = choosePort(options, remembered);
    const ReadbackLine wire = readbackLineOf(options.config).value_or(ReadbackLine{});
    SerialControl comm(std::move(line), port.device);
    HeadlessPanel panel([] { return !Termination::pending(); });
    RegisterDriver driver(comm, panel, port.settings());
    driver.setReadback(wire);
    int status = 0;
    const bool ran = reportErrors(
        [&] {
            // The count comes after the start-up, on the line the driver has set up.
            driver.StartUp();
            const Expected<ChainFound> found = detectChain(comm, wire);
            if (!found) {
                logLine(LogPriority::Error, port.device + ": " + found.error());
                status = 1;
                return;
            }
            std::printf("%s: %s answer%s on %s: use --bits %d\n", port.device.c_str(),
                        chainText(found->bits).c_str(), found->bits == 8 ? "s" : "",
                        std::string(inputName(wire.input)).c_str(), found->bits);
            std::fflush(stdout);
            if (options.config)
                if (const std::string warning = bitsWarning(*options.config, found->bits, port.device);
                    !warning.empty())
                    logText(LogPriority::Warning, warning + "\n");
        },
        [&](const SerialError& error) { printError(withAdvice(error, port.device, paths)); });
    // A SerialError caught by reportErrors gives 1 whatever status holds; a differing
    // configuration alone leaves it 0.
    return ran ? status : 1;
}
