#include "posix_line.h"
#include "program.h"

int main(int argc, char* argv[])
{
    prepareProcess();
    return runTavolin(argc, argv, std::make_unique<PosixLine>());
}
