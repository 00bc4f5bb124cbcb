// The program as it ships, but with its serial control on the simulated line, so that
// start-up completes anywhere and can be timed.
#include "app/program.h"
#include "app/termination.h"
#include "tests/fixtures/sim_line.h"

int main(int argc, char* argv[])
{
    Termination::block();
    return runTavolin(argc, argv, std::make_unique<SimLine>());
}
