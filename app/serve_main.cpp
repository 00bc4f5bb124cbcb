// The executable behind --serve: the same command line, served in this process.
#include "app/port_choice.h"
#include "app/program.h"
#include "app/serve.h"
#include "serial/posix_line.h"

namespace {

int serveHere(char**, const CommandLine& options, std::unique_ptr<Line> line)
{
    return serveHeadless(options, rememberedPorts(), std::move(line));
}

}  // namespace

int main(int argc, char* argv[])
{
    prepareProcess();
    return runTavolin(argc, argv, std::make_unique<PosixLine>(), {}, serveHere);
}
