/*
 * Prepares the process, then runs the program on a POSIX serial line.
 */
#include "app/entry.h"
#include "app/program.h"
#include "serial/posix_line.h"

int main(int argc, char* argv[])
{
    prepareProcess();
    return runTavolin(argc, argv, std::make_unique<PosixLine>());
}
