// The executable behind --serve: the same command line, always served, in this process. It
// links neither the window nor --send, so it loads no display library.
#include "app/entry.h"
#include "app/port_choice.h"
#include "app/serve.h"
#include "serial/posix_line.h"

int main(int argc, char* argv[])
{
    prepareProcess();
    // Started by hand or by a unit without --serve, it still serves: given twice, it is once.
    QStringList arguments = argumentsOf(argc, argv);
    if (arguments.isEmpty())
        arguments << QStringLiteral("tavolin");  // started with no argv[0] at all
    arguments.insert(1, QStringLiteral("--serve"));
    std::unique_ptr<Line> line = std::make_unique<PosixLine>();
    Faces faces;
    faces.serve = [&](const CommandLine& options) {
        return serveHeadless(options, rememberedPorts(), std::move(line));
    };
    return runCommandLine(argc, argv, arguments, {}, faces);
}
