// The executable behind --serve: the same command line, served in this process.
#include "port_choice.h"
#include "posix_line.h"
#include "program.h"
#include "serve.h"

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
