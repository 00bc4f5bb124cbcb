#pragma once

#include "app/command_line.h"
#include "serial/ports.h"

#include <functional>
#include <QStringList>

// What both executables do with their command line, the window's and the service's: parse
// it, answer --help, --version and --list-ports, and hand the rest to a face.
struct Faces {
    using Face = std::function<int(const CommandLine&)>;
    Face window;  // run without an application object: it makes its own
    Face send;
    Face serve;
    Face detectChain;
};

// The application's name and version, for its settings' folder and --version.
void nameTheApplication();

// The arguments as Qt takes them, argv[0] first.
QStringList argumentsOf(int argc, char** argv);

// Parses the arguments (argv[0] first) and runs their mode; a mode whose face is empty is
// not this executable's. Returns the exit status, 2 for bad input.
int runCommandLine(int& argc, char** argv, const QStringList& arguments, const SystemPaths& paths,
                   const Faces& faces);

// What every process of the program does first, before any thread exists.
void prepareProcess();
