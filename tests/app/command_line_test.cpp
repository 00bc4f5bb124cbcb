// The program's command line, run in-process over the simulated line: exit status, what
// it printed, whether it opened a port, and what the register latched.
#include "app/command_line.h"
#include "app/port_choice.h"
#include "app/program.h"
#include "app/token_file.h"
#include "board/config_file.h"
#include "tests/board/closed_folder.h"
#include "tests/driver/value_cases.h"
#include "tests/fixtures/sim_line.h"
#include "tests/fixtures/system_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What the line saw, kept after the program has destroyed it.
struct Seen {
    int opens = 0;
    std::string device, settings;
    std::vector<int> latched;
    std::vector<std::chrono::steady_clock::time_point> dtrFalls;  // in real time: a wait shows
};

// The first transfer's latch held up this long, as a machine busy at the start holds it.
std::chrono::milliseconds firstLatchHeld{0};

class RecordingLine : public SimLine {
public:
    RecordingLine(Seen& seen, Options options) : SimLine(options), seen_(seen) {}
    ~RecordingLine() override { seen_.latched = latched(); }
    void open(const std::string& device, const LineSettings& settings) override
    {
        ++seen_.opens;
        seen_.device = device;
        seen_.settings = settings.text();
        SimLine::open(device, settings);
    }
    void setDtr(bool asserted) override
    {
        if (!asserted && !held_ && firstLatchHeld.count() > 0) {
            held_ = true;
            std::this_thread::sleep_for(firstLatchHeld);
        }
        SimLine::setDtr(asserted);
        if (!asserted)
            seen_.dtrFalls.push_back(std::chrono::steady_clock::now());
    }

private:
    Seen& seen_;
    bool held_ = false;
};

struct Outcome {
    int status;
    std::string out, err;
    Seen seen;
};

// Runs the program with these arguments (and this standard input), on a simulated line
// whose register is the given width.
Outcome run(std::vector<std::string> args, const std::string& input = "", int registerBits = 8,
            const char* failingOp = nullptr,
            const SerialError& failure = SerialError(2,
                                                     "Cannot open /dev/ttyUSB7: No such file or directory"))
{
    Outcome r;
    args.insert(args.begin(), "tavolin");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    const std::string in =
        std::filesystem::temp_directory_path() / ("tavolin-stdin-" + std::to_string(getpid()));
    std::ofstream(in) << input;
    if (!std::freopen(in.c_str(), "r", stdin))
        ADD_FAILURE() << "no standard input";
    std::filesystem::remove(in);  // open, it stays readable
    auto line = std::make_unique<RecordingLine>(r.seen, SimLine::Options{.registerBits = registerBits});
    if (failingOp)
        line->failAt(failingOp, 1, failure);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = runTavolin(argc, argv.data(), std::move(line), fixtureMachine());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

std::filesystem::path configHome;

// The window's runs end by themselves: every window is closed as soon as the event loop
// starts, which ends the program with status 0 as a user's close does.
bool closeWindowsOnceShown = false;
void closeWindowsSoon()
{
    // Only where there are windows: --send runs an event loop of its own on a QCoreApplication.
    if (closeWindowsOnceShown && qobject_cast<QApplication*>(QCoreApplication::instance()))
        QTimer::singleShot(0, [] { QApplication::closeAllWindows(); });
}
Q_COREAPP_STARTUP_FUNCTION(closeWindowsSoon)

struct CommandLineTest : ::testing::Test {
    static void SetUpTestSuite()
    {
        // QSettings reads where the config folder is once per process.
        configHome = std::filesystem::temp_directory_path() / ("tavolin-config-" + std::to_string(getpid()));
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(configHome); }
    void SetUp() override { std::filesystem::remove_all(configHome); }
    static std::filesystem::path configFile() { return configHome / "tavolin" / "tavolin.conf"; }
};

}  // namespace

TEST_F(CommandLineTest, BadInputEndsWithStatus2BeforeAnyPortOpens)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "Unknown option 'frobnicate'."},
        // A negative number is a value Qt would take for an option named by its digits.
        {{"--send", "-5"}, "--send -5: negative values are not register values"},
        {{"--send", "1", "-0x10", "zz"}, "--send -0x10: negative values are not register values"},
        {{"--send", "zz", "-1"}, "--send zz: not a value"},
        {{"--send", "--", "-1"}, "--send -1: negative values"},
        {{"-1"}, "\"-1\": values are sent only with --send"},
        {{"--bits", "-1", "--send", "1"}, "--bits -1: not a number from 1 to 64"},
        {{"--port", "-2", "--send", "1"}, "--port \"-2\": not a device or a port number from 1"},
        {{"--bits=-1", "--send", "-1"}, "--bits -1: not a number"},
        {{"--send", "1,2,zz"}, "--send zz: not a value"},
        {{"--send", "1", ""}, "--send : not a value"},
        {{"--send", ", "}, "--send , : not a value"},
        {{"--port"}, "Missing value after '--port'."},
        {{"--port", "0", "--send", "1"}, "--port \"0\": not a device or a port number from 1"},
        {{"--port", "", "--send", "1"}, "--port \"\": not a device or a port number from 1"},
        {{"--speed", "12345", "--send", "1"},
         "--speed 12345: not a speed the serial port can be set to; use one of 50, "},
        {{"-s", "fast"}, "--speed fast: not a speed"},
        {{"--bits", "0", "--send", "1"}, "--bits 0: not a number from 1 to 64"},
        {{"--bits", "65", "--send", "1"}, "--bits 65: not a number from 1 to 64"},
        {{"--bits", "x", "--send", "1"}, "--bits x: not a number from 1 to 64"},
        {{"--bits", "16"}, "--bits 16: only with --send or --serve; the window always sends 8 bits"},
        {{"--send"}, "--send: nothing to send; give values, or - to read them from standard input"},
        {{"--send", "0x1FF"}, "--send 0x1FF: does not fit in 8 bits (--bits sets how many a transfer has)"},
        {{"--bits", "4", "--send", "16"}, "--send 16: does not fit in 4 bits (--bits"},
        {{"-b", "fast"}, "--speed fast: not a speed"},
        {{"--baud", "12345", "--send", "1"}, "--speed 12345: not a speed"},
        {{"--help-all"}, "Unknown option 'help-all'."},
        {{"--send", "0xZZ"}, "--send 0xZZ: not a value (hex 0x.., binary 0b.. or decimal, up to 64 bits)"},
        {{"--send", "0x"}, "--send 0x: not a value"},
        {{"--send", "0b102"}, "--send 0b102: not a value"},
        {{"--bits", "64", "--send", "0x10000000000000000"},
         "--send 0x10000000000000000: does not fit in 64 bits"},
        {{"0xA5"}, "\"0xA5\": values are sent only with --send"},
        {{"--list-ports", "--send", "1"}, "--list-ports and --send: give one or the other"},
        {{"--serve", "--send", "1"}, "--send and --serve: give one or the other"},
        {{"--serve", "-l"}, "--list-ports and --serve: give one or the other"},
        {{"--serve", "5"}, "\"5\": values are sent only with --send"},
        {{"--listen", "127.0.0.1:80"}, "--listen: only with --serve"},
        {{"--no-restore", "--send", "1"}, "--no-restore: only with --serve"},
        {{"--serve", "--listen", "localhost:80"}, "--listen localhost:80: not an IP address and a port"},
        {{"--serve", "--listen", "127.0.0.1"}, "--listen 127.0.0.1: not an IP address and a port"},
        {{"--serve", "--listen", "127.0.0.1:65536"}, "--listen 127.0.0.1:65536: not an IP address"},
        {{"--serve", "--listen", "::1:80"}, "--listen ::1:80: not an IP address"},
        {{"--serve", "--listen", "0.0.0.0:7595"},
         "--listen 0.0.0.0:7595: beyond the loopback address every request must carry a token; give one "
         "with --token-file FILE"},
        {{"--serve", "--listen", "[::]:7595"}, "--listen [::]:7595: beyond the loopback address"},
        {{"--serve", "--token-file", "/nonexistent/token"},
         "--token-file /nonexistent/token: cannot read it: "},
        {{"--serve", "--token-file", "/dev/null"},
         "--token-file /dev/null: a device, not a file holding a token"},
        {{"--serve", "--allow-host", "a.example:80"}, "--allow-host \"a.example:80\": not a host name"},
        {{"--mqtt", "mqtt://127.0.0.1"}, "--mqtt: only with --serve"},
        {{"--serve", "--name", "kitchen"}, "--name: only with --mqtt"},
        {{"--serve", "--mqtt-ca", "/etc/hostname"}, "--mqtt-ca: only with --mqtt"},
        {{"--serve", "--mqtt", "mqtt://hub:hunter2@broker.lan"},
         "--mqtt: a password in the URL would show in ps and in the shell's history: give only the user "
         "name there, and the password in --mqtt-password-file FILE or TAVOLIN_MQTT_PASSWORD"},
        {{"--serve", "--mqtt", "mqtts://hub:hunter2@broker.lan:99999"}, "--mqtt: a password in the URL"},
        {{"--serve", "--mqtt", "http://broker.lan"}, "--mqtt http://broker.lan: not a broker's address"},
        {{"--serve", "--mqtt", "mqtt://broker.lan", "--mqtt-ca", "/etc/hostname"},
         "--mqtt-ca /etc/hostname: only with an mqtts:// broker; mqtt:// is not encrypted"},
        {{"--serve", "--mqtt", "mqtts://broker.lan", "--mqtt-ca", "/nonexistent/ca.crt"},
         "--mqtt-ca /nonexistent/ca.crt: cannot read it: "},
        {{"--serve", "--mqtt", "mqtt://hub@broker.lan", "--mqtt-password-file", "/dev/null"},
         "--mqtt-password-file /dev/null: a device, not a file holding a password"},
        {{"--serve", "--mqtt", "mqtt://hub@broker.lan", "--mqtt-password-file", "/nonexistent/pw"},
         "--mqtt-password-file /nonexistent/pw: cannot read it: "},
        {{"--serve", "--mqtt", "mqtt://broker.lan", "--name", ""}, "--name \"\": an empty name"},
        {{"--connect", "ftp://bench", "--send", "1"},
         "--connect ftp://bench: not an http:// or https:// URL of a service (http://HOST:7595)"},
        {{"--connect", "bench:7595"}, "--connect bench:7595: not an http:// or https:// URL"},
        {{"--connect", "http://hub:hunter2@bench", "--send", "1"},
         "--connect: a login in the URL would show"},
        {{"--connect", "http://bench/?port=1"},
         "--connect http://bench/?port=1: the URL of a service has no query"},
        {{"--serve", "--connect", "http://bench"}, "--connect: only for the window or --send"},
        {{"--connect", "http://bench", "-l"}, "--connect: only for the window or --send"},
        {{"--connect", "http://bench", "--port", "/dev/ttyUSB0"},
         "--connect and --port: the service at the URL has its own port and speed"},
        {{"--connect", "http://bench", "--speed", "9600", "--send", "1"},
         "--connect and --speed: the service"},
        {{"--connect", "http://bench", "--token-file", "/nonexistent/token"},
         "--token-file /nonexistent/token: cannot read it: "},
        {{"--token-file", "/nonexistent/token", "--send", "1"},
         "--token-file: only with --serve or --connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')).rfind("tavolin: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try 'tavolin --help' for more information.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.seen.opens, 0);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "a password repeated";
    }
    EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(CommandLineTest, SendStartsUpThenShiftsEachValueOut)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int registerBits;
        std::string device, settings;
        std::vector<int> latched;
    };
    const Case cases[] = {
        {{"--send", "0xA5"}, "", 8, "/dev/ttyS0", "115200,N,8,1", {0xA5}},
        {{"-p", "/dev/ttyUSB0", "-s", "9600", "--send", "0b1010", "7", "0XfF"},
         "",
         8,
         "/dev/ttyUSB0",
         "9600,N,8,1",
         {0x0A, 7, 0xFF}},
        {{"--port", "3", "--send", "255"}, "", 8, "/dev/ttyS2", "115200,N,8,1", {0xFF}},
        {{"--port", "ttyACM0", "--send", "0"}, "", 8, "/dev/ttyACM0", "115200,N,8,1", {0}},
        {{"--bits", "16", "--send", "0xBEEF", "1"}, "", 16, "/dev/ttyS0", "115200,N,8,1", {0xBEEF, 1}},
        {{"--send", "-"}, "0x01 0x02\n\n\t3\n0b11111111", 8, "/dev/ttyS0", "115200,N,8,1", {1, 2, 3, 255}},
        {{"--send", "1", "-", "2"}, "5 6", 8, "/dev/ttyS0", "115200,N,8,1", {1, 5, 6, 2}},
        {{"-b", "9600", "--send", "-"},
         "# a chaser\n1,2, 4 # then the top bit\n#\n0x80,#no space\n",
         8,
         "/dev/ttyS0",
         "9600,N,8,1",
         {1, 2, 4, 0x80}},
        {{"--baud", "57600", "--send", "3"}, "", 8, "/dev/ttyS0", "57600,N,8,1", {3}},
        // Several in one argument, cut as a stream is.
        {{"--send", "1,2", "0x10, 0x20\t3"}, "", 8, "/dev/ttyS0", "115200,N,8,1", {1, 2, 0x10, 0x20, 3}},
        {{"--send", ",4,,"}, "", 8, "/dev/ttyS0", "115200,N,8,1", {4}},
        // Nothing sent: start-up left DTR up, and the close drops it, latching what the
        // register already held.
        {{"--send", "-"}, "", 8, "/dev/ttyS0", "115200,N,8,1", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::filesystem::remove_all(configHome);  // nothing remembered from the row before
        const Outcome r = run(c.args, c.input, c.registerBits);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.seen.opens, 1);
        EXPECT_EQ(r.seen.device, c.device);
        EXPECT_EQ(r.seen.settings, c.settings);
        EXPECT_EQ(r.seen.latched, c.latched);
    }
}

TEST_F(CommandLineTest, ABadValueOnStandardInputStopsTheStreamThere)
{
    const Outcome r = run({"--send", "-"}, "1\n2,3 # two and three\n\nzz 4\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "tavolin: standard input, line 4: \"zz\": not a value (hex 0x.., binary 0b.. or decimal, up "
              "to 64 bits)\n");
    EXPECT_EQ(r.seen.latched, (std::vector<int>{1, 2, 3}));
}

// The table every face reads values by: as an argument, and as a line of a stream.
TEST_F(CommandLineTest, ValuesAreReadAsEveryFaceReadsThem)
{
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE('"' + c.text + '"');
        const Outcome argument = run({"--send", c.text});
        const std::string message = "tavolin: --send " + c.text + ": " + c.reason;
        if (c.value) {
            EXPECT_EQ(argument.status, 0) << argument.err;
            EXPECT_EQ(argument.seen.latched, std::vector<int>{static_cast<int>(*c.value)});
        } else {
            EXPECT_EQ(argument.status, 2);
            EXPECT_EQ(argument.err.rfind(message, 0), 0u) << argument.err;
            EXPECT_EQ(argument.seen.opens, 0);
        }
        if (c.text.empty())
            continue;  // an empty stream is one with nothing to send
        const Outcome stream = run({"--send", "-"}, c.text + "\n");
        if (c.value) {
            EXPECT_EQ(stream.status, 0) << stream.err;
            EXPECT_EQ(stream.seen.latched, std::vector<int>{static_cast<int>(*c.value)});
        } else {
            EXPECT_EQ(stream.status, 2);
            EXPECT_EQ(stream.err.rfind("tavolin: standard input, line 1: \"" + c.text + "\": " + c.reason, 0),
                      0u)
                << stream.err;
        }
    }
}

TEST_F(CommandLineTest, HelpVersionAndTheListingNeedNoPort)
{
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tavolin " TAVOLIN_VERSION "\n");
    const Outcome help = run({"-h"});
    EXPECT_EQ(help.status, 0);
    std::istringstream helpLines(help.out);
    for (std::string line; std::getline(helpLines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    for (const char* option : {"-p, --port <DEVICE>", "-s, --speed, -b, --baud <BAUD>", "-l, --list-ports",
                               "--send", "--bits <N>", "-v, --version", "[VALUE...]"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const Outcome list = run({"-l", "--port", "/dev/ttyUSB1"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out.substr(0, 13), "/dev/ttyACM0 ");
    EXPECT_NE(list.out.find("/dev/ttyUSB1 (ch341-uart, USB Serial)  " + fixtureMachine().byId +
                            "/usb-1a86_USB_Serial-if00-port0  [used]\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(run({"-l"}).out.find("/dev/ttyS0 (serial)  [refused: the system console]\n"),
              std::string::npos);
    for (const Outcome* r : {&version, &help, &list})
        EXPECT_EQ(r->seen.opens, 0);
    EXPECT_EQ(help.out.substr(0, help.out.find('\n')), "Usage: tavolin [options] [VALUE...]");
}

// Started by a path (a build tree's, a package's), the usage still names the command.
TEST_F(CommandLineTest, TheUsageNamesTheCommandNotItsPath)
{
    std::vector<std::string> args{"/home/someone/build/app/tavolin", "--help"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(runTavolin(argc, argv.data(), std::make_unique<SimLine>(), fixtureMachine()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, out.find('\n')), "Usage: tavolin [options] [VALUE...]");
}

// Only the window remembers the port and speed, once its start-up given them has
// succeeded: it is what the desktop entry starts. --send reads them and never writes.
TEST_F(CommandLineTest, OnlyTheWindowRemembersThePortOnceItHasStartedUp)
{
    const auto remembered = [] {
        const QSettings file(QString::fromStdString(configFile().string()), QSettings::IniFormat);
        return file.value("port").toString().toStdString() + " " +
               file.value("speed").toString().toStdString();
    };
    // A script's one-off options: nothing remembered, whether the start-up worked or not.
    EXPECT_EQ(run({"--port", "/dev/ttyUSB0", "-s", "9600", "--send", "1"}).status, 0);
    EXPECT_EQ(run({"--port", "/dev/ttyUSB7", "--send", "1"}, "", 8, "open").status, 1);
    EXPECT_FALSE(std::filesystem::exists(configFile()));

    // The window given a speed remembers it, with the port it used; --send then starts there.
    closeWindowsOnceShown = true;
    Outcome r = run({"-s", "9600"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(remembered(), "/dev/ttyS0 9600");
    r = run({"--send", "1"});
    EXPECT_EQ(r.seen.settings, "9600,N,8,1");
    EXPECT_EQ(r.seen.device, "/dev/ttyS0");

    // A later --port replaces the port and keeps the speed; a --send elsewhere changes nothing.
    EXPECT_EQ(run({"--port", "/dev/ttyACM0"}).status, 0);
    EXPECT_EQ(remembered(), "/dev/ttyACM0 9600");
    run({"-p", "/dev/ttyUSB1", "-s", "57600", "--send", "1"});
    EXPECT_EQ(remembered(), "/dev/ttyACM0 9600");
    EXPECT_EQ(run({"--send", "1"}).seen.device, "/dev/ttyACM0");
    closeWindowsOnceShown = false;
}

// The serial layer says what failed; the report adds the ports there are and which option
// starts on one.
TEST_F(CommandLineTest, AMissingPortsErrorNamesTheOptionThatStartsOnOneThatExists)
{
    const std::string missing = "Cannot open /dev/ttyS0: No such file or directory";
    const Outcome r =
        run({"--send", "1"}, "", 8, "open", SerialError(2, missing, SerialError::Cause::Missing));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tavolin: Error 2: " + missing +
                  ". The serial ports on this machine: /dev/ttyACM0 (cdc_acm, Arduino (www.arduino.cc) "
                  "Arduino Uno, serial 85736323838351F0E1A1), /dev/ttyUSB0 (ftdi_sio, FTDI FT232R USB "
                  "UART, serial A50285BI), /dev/ttyUSB1 (ch341-uart, USB Serial). Start on one with: "
                  "tavolin --port /dev/ttyACM0\n");
    // Another failure is told as the line told it.
    EXPECT_EQ(
        run({"--send", "1"}, "", 8, "open", SerialError(13, "Cannot open /dev/ttyS0: Permission denied."))
            .err,
        "tavolin: Error 13: Cannot open /dev/ttyS0: Permission denied.\n");
}

// The manual page documents every option --help lists, so that a new option cannot be
// left out of it; and no option that does not exist.
TEST_F(CommandLineTest, TheManualPageListsEveryOptionHelpDoes)
{
    const Outcome help = run({"--help"});
    std::set<std::string> helped;
    const std::regex helpOption("(^|[ ,])(--?[a-z][a-z-]*)");
    std::istringstream lines(help.out.substr(help.out.find("Options:")));
    for (std::string line; std::getline(lines, line) && line.rfind("Arguments:", 0) != 0;) {
        // Only the option column: descriptions start after two or more spaces.
        const std::string column = line.substr(0, line.find("  ", 2));
        for (std::sregex_iterator m(column.begin(), column.end(), helpOption), end; m != end; ++m)
            helped.insert((*m)[2]);
    }
    std::set<std::string> documented;
    std::ifstream manual(TAVOLIN_MANUAL);
    ASSERT_TRUE(manual) << TAVOLIN_MANUAL;
    const std::regex manOption("Fl (-?[a-z][a-z-]*)");
    bool inOptions = false;
    for (std::string line; std::getline(manual, line);) {
        if (line.rfind(".Sh ", 0) == 0)
            inOptions = line == ".Sh OPTIONS";
        if (inOptions && line.rfind(".It ", 0) == 0)
            for (std::sregex_iterator m(line.begin(), line.end(), manOption), end; m != end; ++m)
                documented.insert("-" + (*m)[1].str());
    }
    EXPECT_GE(helped.size(), 13u);
    EXPECT_EQ(documented, helped);
}

// A token file is taken as ssh takes a key: only its owner may read or change it, except
// that systemd's credentials show as 0440 root:root (the service's user is in the ACL);
// and the token is long enough not to be guessed.
TEST_F(CommandLineTest, ATokenFileIsTakenOnlyWhenPrivateAndLongEnough)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("tavolin-tokens-" + std::to_string(getpid()));
    const fs::path credentials = work / "credentials";
    fs::create_directories(credentials);
    ::chmod(credentials.c_str(), 0550);  // as systemd leaves it, the user in its ACL
    fs::create_directories(work / "other");
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    const std::string good = "k2Vd9sVnQe0jX4b1tYqk3w";
    const std::string open = "by group or others (mode ";
    struct Case {
        fs::path file;
        std::optional<std::string> content;  // none: no file
        mode_t mode;
        std::string error;  // empty: taken, as good
    };
    const Case cases[] = {
        {work / "token", good + "\n", 0600, ""},
        {work / "token", good + "\r\n", 0400, ""},
        {work / "token", good, 0640,
         "the file is readable " + open + "0640): chmod 600 " + (work / "token").string()},
        {work / "token", good, 0604,
         "the file is readable " + open + "0604): chmod 600 " + (work / "token").string()},
        {work / "token", good, 0620,
         "the file is writable " + open + "0620): chmod 600 " + (work / "token").string()},
        {work / "token", good, 0440,
         "the file is readable " + open + "0440): chmod 600 " + (work / "token").string()},
        {work / "token", "0123456789abcde\n", 0600,
         "the token is shorter than 16 characters: make one with head -c 32 /dev/urandom | base64"},
        {work / "token", "", 0600, "the file holds no token"},
        {work / "token", "\n", 0600, "the file holds no token"},
        {work / "absent", std::nullopt, 0, "cannot read it: No such file or directory"},
        {credentials / "token", good, 0440, ""},
        {credentials / "token", good, 0400, ""},
        {credentials / "token", good, 0444,
         "the file is readable " + open + "0444): chmod 600 " + (credentials / "token").string()},
        {credentials / "token", good, 0460,
         "the file is writable " + open + "0460): chmod 600 " + (credentials / "token").string()},
        // Out of the folder by "..": an ordinary file again.
        {credentials / ".." / "other" / "token", good, 0440,
         "the file is readable " + open + "0440): chmod 600 " +
             (credentials / ".." / "other" / "token").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string() + " " + std::to_string(c.mode));
        fs::remove(c.file);
        if (c.content) {
            std::ofstream(c.file, std::ios::binary) << *c.content;
            ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
        }
        if (c.error.empty()) {
            CommandLine options;
            EXPECT_TRUE(options.parse({"tavolin", "--serve", "--token-file", QString::fromStdString(c.file)}))
                << options.error().toStdString();
            EXPECT_EQ(options.serve.token, good);
            continue;
        }
        const Outcome r = run({"--serve", "--token-file", c.file.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavolin: --token-file " + c.file.string() + ": " + c.error +
                             "\nTry 'tavolin --help' for more information.\n");
        EXPECT_EQ(r.err.find(good), std::string::npos) << "the token repeated";
        EXPECT_EQ(r.seen.opens, 0);
    }
    // A folder others may enter is not one systemd made: its 0440 is an ordinary file's.
    ::chmod(credentials.c_str(), 0755);
    ::chmod((credentials / "token").c_str(), 0440);
    CommandLine options;
    EXPECT_FALSE(
        options.parse({"tavolin", "--serve", "--token-file", QString::fromStdString(credentials / "token")}));
    EXPECT_NE(options.error().toStdString().find("(mode 0440): chmod 600"), std::string::npos)
        << options.error().toStdString();
    unsetenv("CREDENTIALS_DIRECTORY");
    fs::remove_all(work);
}

// A secret is read only from a small regular file of its own, opened without following a
// link and without blocking: a FIFO is refused at once, never waited on.
TEST(SecretFiles, AreReadOnlyFromSmallRegularFiles)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::temp_directory_path() / ("tavolin-secrets-" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string good = "k2Vd9sVnQe0jX4b1tYqk3w";
    const auto secret = [&](const std::string& name, const std::string& text) {
        const fs::path file = work / name;
        std::ofstream(file, std::ios::binary) << text;
        ::chmod(file.c_str(), 0600);
        return file;
    };
    const fs::path file = secret("token", good + "\n");
    fs::create_symlink(file, work / "link");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    fs::create_directory(work / "folder");
    ::chmod((work / "folder").c_str(), 0700);
    const struct {
        fs::path file;
        std::string token, password;  // what is read, or the error
    } cases[] = {
        {file, good, good},
        {work / "link", "a symbolic link, which is not followed to a secret: give the file itself",
         "a symbolic link, which is not followed to a secret: give the file itself"},
        {work / "fifo", "a FIFO, not a regular file holding a token",
         "a FIFO, not a regular file holding a password"},
        {work / "folder", "not a file, not a regular file holding a token",
         "not a file, not a regular file holding a password"},
        {"/dev/null", "a device, not a file holding a token", "a device, not a file holding a password"},
        {secret("long", std::string(4097, 'k')), "the token is longer than 4096 bytes",
         std::string(4097, 'k')},
        {secret("longer", std::string(4099, 'k')),
         "larger than 4098 bytes, too large for a file holding a token", std::string(4099, 'k')},
        {secret("longest", std::string(4096, 'k') + "\r\n"), std::string(4096, 'k'), std::string(4096, 'k')},
        {secret("huge", std::string(65537, 'k')),
         "larger than 4098 bytes, too large for a file holding a token",
         "larger than 65536 bytes, too large for a file holding a password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const Expected<std::string> token = readTokenFile(c.file.string());
        EXPECT_EQ(token ? *token : token.error(), c.token);
        const Expected<std::string> password = readPasswordFile(c.file.string());
        EXPECT_EQ(password ? *password : password.error(), c.password);
    }
    fs::remove_all(work);
}

// A --name the user typed is taken as it is or refused: changed, two names would meet in
// one client id. The refusal shows the name escaped, on its one line.
TEST_F(CommandLineTest, ANodeNameIsTakenAsTypedOrRefused)
{
    const std::string allowed =
        ": a node's name may hold only the letters A-Z and a-z, the digits 0-9, '_' and "
        "'-' (it is a level of every topic and part of the client id)";
    const std::pair<std::string, std::string> refused[] = {
        {"a b", "\"a b\""},
        {"a$b", "\"a$b\""},
        {"a\nb", "\"a\\x0Ab\""},
        {"a_b ", "\"a_b \""},
        {"lights/+", "\"lights/+\""},
        {"#", "\"#\""},
        {"k\xC3\xBC"
         "che",
         "\"k\xC3\xBC"
         "che\""},
        {"a.b", "\"a.b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    for (const auto& [name, shown] : refused) {
        SCOPED_TRACE(name);
        const Outcome r = run({"--serve", "--mqtt", "mqtt://127.0.0.1", "--name", name});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "tavolin: --name " + shown + allowed + "\nTry 'tavolin --help' for more information.\n");
        EXPECT_EQ(r.seen.opens, 0);
    }
    for (const char* name : {"kitchen-2_A", "a_b", "a-b", "0"}) {
        CommandLine options;
        EXPECT_TRUE(options.parse({"tavolin", "--serve", "--mqtt", "mqtt://127.0.0.1", "--name", name}))
            << options.error().toStdString();
        EXPECT_EQ(options.serve.mqtt->node, name);
    }
}

// The box after a failed start offers the machine's ports, and the one taken starts the
// program again with --port ahead of any "--", so that it wins over a --port given before.
TEST(PortOffer, OffersThePortsThereAreOnlyForAPortThatCannotBeUsedAtAll)
{
    using Cause = SerialError::Cause;
    const SystemPaths machine = fixtureMachine();
    for (const Cause cause : {Cause::Missing, Cause::Console, Cause::NoHardware}) {
        const std::vector<PortInfo> offered = portsInstead(SerialError(2, "x", cause), machine);
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(offered.size(), 3u);  // not the console, nor the ttyS without a UART
        EXPECT_EQ(offerText(offered.front()), "Use /dev/ttyACM0");
    }
    // Busy or forbidden: another port would not mend it.
    EXPECT_TRUE(portsInstead(SerialError(16, "busy", Cause::Other), machine).empty());

    using Args = std::vector<std::string>;
    EXPECT_EQ(argumentsOn({"tavolin"}, "/dev/ttyUSB0"), (Args{"tavolin", "--port", "/dev/ttyUSB0"}));
    EXPECT_EQ(argumentsOn({"tavolin", "-p", "3", "-s", "9600"}, "/dev/ttyACM0"),
              (Args{"tavolin", "-p", "3", "-s", "9600", "--port", "/dev/ttyACM0"}));
    EXPECT_EQ(argumentsOn({"tavolin", "--", "-x"}, "/dev/ttyUSB0"),
              (Args{"tavolin", "--port", "/dev/ttyUSB0", "--", "-x"}));
}

// --serve's options as parsed; the token is read from its file and never shown.
TEST(ServeOptionsTest, TheListeningAddressAndTheTokenFile)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tavolin-token-" + std::to_string(getpid()));
    const auto parse = [&](std::vector<QString> args, const char* token = nullptr) {
        if (token) {
            std::ofstream(file, std::ios::binary) << token;
            std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
        }
        args.insert(args.begin(), QStringLiteral("tavolin"));
        auto options = std::make_unique<CommandLine>();
        options->parse(QStringList(args.begin(), args.end()));
        return options;
    };
    const QString tokenFile = QString::fromStdString(file.string());

    auto o = parse({"--serve"});
    EXPECT_EQ(o->mode, CommandLine::Mode::Serve);
    EXPECT_EQ(o->serve.listen, (std::pair<std::string, std::uint16_t>{"127.0.0.1", 7595}));
    EXPECT_TRUE(o->serve.token.empty());
    EXPECT_TRUE(o->serve.restore);

    o = parse({"--serve", "--listen", "0.0.0.0:8080", "--token-file", tokenFile, "--no-restore", "--bits",
               "16", "--allow-host", "Tavolin.Example", "--allow-host", "b"},
              "s3cret-token-of-bench\r\n");
    EXPECT_EQ(o->mode, CommandLine::Mode::Serve) << o->error().toStdString();
    EXPECT_EQ(o->serve.listen, (std::pair<std::string, std::uint16_t>{"0.0.0.0", 8080}));
    EXPECT_EQ(o->serve.token, "s3cret-token-of-bench");
    EXPECT_FALSE(o->serve.restore);
    EXPECT_EQ(o->bits, 16);
    EXPECT_EQ(o->serve.allowedHosts, (std::vector<std::string>{"tavolin.example", "b"}));

    o = parse({"--serve", "--listen", "[::1]:0"});
    EXPECT_EQ(o->serve.listen, (std::pair<std::string, std::uint16_t>{"::1", 0}));
    o = parse({"--serve", "--listen", "none", "--mqtt", "mqtt://127.0.0.1"});
    EXPECT_EQ(o->mode, CommandLine::Mode::Serve);
    EXPECT_FALSE(o->serve.listen);
    // Neither HTTP nor MQTT: a service that would hold the port for nobody.
    o = parse({"--serve", "--listen", "none"});
    EXPECT_NE(o->mode, CommandLine::Mode::Serve);
    EXPECT_NE(o->error().indexOf(QLatin1String("nothing would reach the register")), -1);

    // A token that cannot travel in a header is refused without being repeated.
    for (const char* bad : {"two words and more\n", "\n", "line-of-a-token\nbreak"}) {
        o = parse({"--serve", "--token-file", tokenFile}, bad);
        EXPECT_NE(o->mode, CommandLine::Mode::Serve) << bad;
        EXPECT_EQ(o->error().toStdString().find("word"), std::string::npos);
        EXPECT_EQ(o->error().toStdString().find("break"), std::string::npos);
    }
    std::filesystem::remove(file);
}

// --mqtt's login: the password from its file, else the environment, never repeated.
TEST(ServeOptionsTest, TheBrokerItsLoginAndTheNodeName)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tavolin-mqtt-password-" + std::to_string(getpid()));
    std::ofstream(file, std::ios::binary) << "from the file\n";
    const QString passwordFile = QString::fromStdString(file.string());
    // Private, as a token's file must be: one that others may read, or that is empty, is refused
    // without a word of what it holds.
    const auto errorWith = [&](mode_t mode) {
        ::chmod(file.c_str(), mode);
        CommandLine o;
        o.parse({"tavolin", "--serve", "--mqtt", "mqtt://hub@h", "--mqtt-password-file", passwordFile});
        return o.mode == CommandLine::Mode::Serve ? std::string() : o.error().toStdString();
    };
    EXPECT_EQ(errorWith(0644), "--mqtt-password-file " + file.string() +
                                   ": the file is readable by group or others (mode 0644): chmod 600 " +
                                   file.string());
    EXPECT_NE(errorWith(0620), "");
    EXPECT_EQ(errorWith(0600), "");
    std::ofstream(file, std::ios::binary) << "\nsecond line\n";
    EXPECT_EQ(errorWith(0400), "--mqtt-password-file " + file.string() + ": the file holds no password");
    ::chmod(file.c_str(), 0600);
    std::ofstream(file, std::ios::binary) << "from the file\r\nsecond line\n";
    const auto parse = [](std::vector<QString> args) {
        args.insert(args.begin(), QStringLiteral("tavolin"));
        auto options = std::make_unique<CommandLine>();
        options->parse(QStringList(args.begin(), args.end()));
        return options;
    };
    unsetenv("TAVOLIN_MQTT_PASSWORD");

    auto o = parse({"--serve", "--listen", "none", "--mqtt", "mqtt://127.0.0.1"});
    ASSERT_EQ(o->mode, CommandLine::Mode::Serve) << o->error().toStdString();
    EXPECT_FALSE(o->serve.listen);
    ASSERT_TRUE(o->serve.mqtt);
    EXPECT_EQ(o->serve.mqtt->broker.host, "127.0.0.1");
    EXPECT_EQ(o->serve.mqtt->broker.port, 1883);
    EXPECT_FALSE(o->serve.mqtt->broker.tls);
    EXPECT_FALSE(o->serve.mqtt->broker.password);
    EXPECT_FALSE(o->serve.mqtt->node);
    EXPECT_FALSE(parse({"--serve"})->serve.mqtt);

    o = parse({"--serve", "--mqtt", "mqtts://hub@broker.lan:8884", "--mqtt-password-file", passwordFile,
               "--mqtt-ca", passwordFile, "--name", "kitchen-1"});
    ASSERT_EQ(o->mode, CommandLine::Mode::Serve) << o->error().toStdString();
    const BrokerAddress& b = o->serve.mqtt->broker;
    EXPECT_TRUE(b.tls);
    EXPECT_EQ(b.host + ":" + std::to_string(b.port) + " " + b.user, "broker.lan:8884 hub");
    EXPECT_EQ(b.password, "from the file");
    EXPECT_EQ(b.caFile, file.string());
    EXPECT_EQ(o->serve.mqtt->node, "kitchen-1");

    // The environment's, unless a file is given.
    setenv("TAVOLIN_MQTT_PASSWORD", "from the environment", 1);
    EXPECT_EQ(parse({"--serve", "--mqtt", "mqtt://hub@h"})->serve.mqtt->broker.password,
              "from the environment");
    EXPECT_EQ(parse({"--serve", "--mqtt", "mqtt://hub@h", "--mqtt-password-file", passwordFile})
                  ->serve.mqtt->broker.password,
              "from the file");
    // A password with no user to send it for is refused, without being shown.
    o = parse({"--serve", "--mqtt", "mqtt://h"});
    EXPECT_NE(o->mode, CommandLine::Mode::Serve);
    EXPECT_EQ(o->error().toStdString(),
              "--mqtt mqtt://h: a password was given (TAVOLIN_MQTT_PASSWORD) but no user name: give it in "
              "the URL, mqtt://USER@HOST");
    unsetenv("TAVOLIN_MQTT_PASSWORD");
    o = parse({"--serve", "--mqtt", "mqtt://h", "--mqtt-password-file", passwordFile});
    EXPECT_NE(o->mode, CommandLine::Mode::Serve);
    EXPECT_EQ(o->error().toStdString().find("from the file"), std::string::npos);
    std::filesystem::remove(file);
}

namespace {

void writeFile(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A door's motor on bits 0 (up) and 1 (down), active high: never both, a pause between.
const std::string kDoorConfig = "name = \"Garage\"\n"
                                "[output.0]\nname = \"Up\"\n"
                                "[output.1]\nname = \"Down\"\n"
                                "[interlock.door]\noutputs = [\"Up\", \"Down\"]\ndead_time_ms = 150\n";

}  // namespace

// The file every face reads: --config, else the user's, else the system's, by the name of
// the port this run starts on, which may be the remembered one.
TEST_F(CommandLineTest, TheConfigFileIsFoundByThePortsName)
{
    namespace fs = std::filesystem;
    const fs::path root = configHome / "places";
    struct Case {
        std::vector<QString> args;
        std::vector<std::string> files;  // under root; each names the board after itself
        std::string remembered;          // the port remembered by an earlier window
        std::string read;                // empty: no file, every bit plain
    };
    const Case cases[] = {
        {{"--port", "/dev/ttyUSB0", "--send", "1"},
         {"xdg/tavolin/ttyUSB0.toml", "etc/ttyUSB0.toml"},
         "",
         "xdg/tavolin/ttyUSB0.toml"},
        {{"--port", "/dev/ttyUSB0", "--send", "1"},
         {"etc/ttyUSB0.toml", "etc/ttyUSB1.toml"},
         "",
         "etc/ttyUSB0.toml"},
        {{"--port", "ttyUSB0", "--config", "given.toml", "--send", "1"},
         {"xdg/tavolin/ttyUSB0.toml", "given.toml"},
         "",
         "given.toml"},
        {{"--port", "/dev/ttyUSB0", "--send", "1"}, {"xdg/tavolin/ttyUSB1.toml"}, "", ""},
        {{"--port", "/dev/serial/by-id/usb-FTDI-if00", "--send", "1"},
         {"xdg/tavolin/usb-FTDI-if00.toml", "xdg/tavolin/ttyUSB0.toml"},
         "",
         "xdg/tavolin/usb-FTDI-if00.toml"},
        {{"--send", "1"}, {"etc/ttyACM0.toml", "etc/ttyS0.toml"}, "/dev/ttyACM0", "etc/ttyACM0.toml"},
        {{"--send", "1"}, {"etc/ttyACM0.toml", "etc/ttyS0.toml"}, "", "etc/ttyS0.toml"},
        {{"--port", "ttyUSB0"}, {"xdg/tavolin/ttyUSB0.toml"}, "", "xdg/tavolin/ttyUSB0.toml"},
        {{"--serve", "--port", "ttyUSB0"}, {"etc/ttyUSB0.toml"}, "", "etc/ttyUSB0.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front().toStdString() + " " + c.read);
        fs::remove_all(configHome);
        for (const std::string& file : c.files)
            writeFile(root / file, "name = \"" + file + "\"\n");
        if (!c.remembered.empty()) {
            QSettings remembered = rememberedPorts();
            remembered.setValue("port", QString::fromStdString(c.remembered));
            remembered.sync();
        }
        CommandLine options;
        options.configPlaces = {(root / "xdg").string(), std::nullopt, root / "etc"};
        QStringList args{"tavolin"};
        for (const QString& a : c.args)
            args << (a == "given.toml" ? QString::fromStdString((root / a.toStdString()).string()) : a);
        ASSERT_TRUE(options.parse(args)) << options.error().toStdString();
        EXPECT_EQ(options.config.has_value(), !c.read.empty());
        EXPECT_EQ(options.board.configured(), !c.read.empty());
        EXPECT_EQ(options.board.name(), c.read);
        EXPECT_EQ(options.board.bits(), 8);
    }
}

// A bad file ends the run with its one line, whatever the mode, before any port opens.
TEST_F(CommandLineTest, ABadConfigFileIsItsOneLineAndStatus2)
{
    namespace fs = std::filesystem;
    const fs::path file = configHome / "tavolin" / "ttyS0.toml";  // the default port's
    const std::string at = file.string() + ":";
    struct Case {
        std::vector<std::string> args;
        std::string toml;
        std::string error;  // the whole of standard error
    };
    const Case cases[] = {
        {{},
         "[output.0]\nkind = \"relay\"\n",
         at + "2:8: kind \"relay\" is not one of switch, outlet, light, fan, valve, button"},
        // The window has 8 bits whatever [serve] says; --send takes the file's.
        {{},
         "[serve]\nbits = 16\n[output.8]\n",
         at + "3:9: output 8 is beyond the register's 8 bits (0 to 7)"},
        {{"--bits", "4", "--send", "1"},
         "[serve]\nbits = 16\n[output.8]\n",
         at + "3:9: output 8 is beyond the register's 4 bits (0 to 3)"},
        {{"--send", "1"}, "[interlock.m]\noutputs = [\"Up\", 1]\n", ""},  // the board's own words
        {{"--serve"},
         "[serve]\nlisten = \"localhost:80\"\n",
         at + "2:10: listen \"localhost:80\": not an IP address and a port (127.0.0.1:7595, [::1]:7595) or "
              "none"},
        {{"--serve"},
         "[serve]\nlisten = \"0.0.0.0:80\"\n",
         at + "2:10: listen \"0.0.0.0:80\": beyond the loopback address every request must carry a token; "
              "give "
              "one with token_file"},
        {{"--serve"},
         "[serve]\nallow_host = [\"hub\", \"a:1\"]\n",
         at + "2:14: allow_host \"a:1\": not a host name"},
        {{"--serve"}, "[serve]\nnode = \"garage\"\n", at + "2:8: node: only with mqtt (or --mqtt)"},
        {{"--serve"},
         "[serve]\nmqtt = \"mqtt://127.0.0.1\"\nnode = \"a b\"\n",
         at + "3:8: node \"a b\": a node's name may hold only the letters A-Z and a-z, the digits 0-9, '_' "
              "and '-' "
              "(it is a level of every topic and part of the client id)"},
        {{"--serve"},
         "[serve]\nmqtt = \"mqtt://hub:hunter2@broker\"\n",
         at + "2:8: mqtt: a password in the URL would show in ps and in the shell's history: give only the "
              "user "
              "name there, and the password in --mqtt-password-file FILE or TAVOLIN_MQTT_PASSWORD"},
        {{"--serve"},
         "[serve]\ntoken_file = \"token\"\n",
         at + "2:14: token_file \"" + (file.parent_path() / "token").string() +
             "\": cannot read it: No such file or directory"},
        {{"--serve", "--mqtt", "mqtt://127.0.0.1"},
         "[serve]\nmqtt_ca = \"ca.pem\"\n",
         at + "2:11: mqtt_ca \"" + (file.parent_path() / "ca.pem").string() +
             "\": only with an mqtts:// broker; mqtt:// is not encrypted"},
        // Opened, a device given where --port was meant would move its modem lines.
        {{"--config", "/dev/null", "--send", "1"}, "", "/dev/null: a device, not a config file"},
        {{"--config", "/nonexistent/board.toml"},
         "",
         "/nonexistent/board.toml: cannot read it: No such file or directory"},
        {{"--check-config", file.string()}, "name = \"\"\n", at + "1:8: name is empty"},
        {{"--check-config", file.string()},
         "[serve]\nallow_host = [\"a/b\"]\n",
         at + "2:14: allow_host \"a/b\": not a host name"},
        {{"--send", "1"},
         "[serve]\nspeed = 12345\n",
         at + "2:9: speed 12345: not a speed the serial port can be set to; use one of " +
             speedList().toStdString()},
        {{"--serve"}, "[serve]\nverbose = 1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        fs::remove_all(configHome);
        if (!c.toml.empty())
            writeFile(file, c.toml);
        std::string expected = c.error;
        if (expected.empty())
            expected = readConfigFile(file).error();
        closeWindowsOnceShown = true;  // a window that wrongly opened ends the run
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, expected + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.seen.opens, 0);
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << "a password repeated";
    }
}

// A config folder this user may not look in is every face's status 2 with the one line that
// names it and how to open it: never a run on a board of plain active-high outputs.
TEST_F(CommandLineTest, AConfigFolderClosedToThisUserEndsEveryFaceWithStatus2)
{
    namespace fs = std::filesystem;
    const fs::path folder = configHome / "tavolin";
    const fs::path file = folder / "ttyS0.toml";  // the default port's
    writeFile(file, "[output.0]\nname = \"Pump\"\nactive = \"low\"\n");
    const std::string told = file.string() + ": cannot read it: Permission denied; the folder " +
                             folder.string() + " is closed to this user (" + ClosedFolder::outsiderName() +
                             "): open it with chmod 755 " + folder.string() +
                             " (a secret kept beside the board goes in a file of its own, mode 600)\n";
    const ClosedFolder closed(folder);
    closeWindowsOnceShown = true;  // a window that wrongly opened ends the run
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--send", "1"}, {"--serve"}, {"--check-config", file.string()}}) {
        SCOPED_TRACE(args.empty() ? "the window" : args.front());
        const std::string seen = ClosedFolder::asOutsider([&] {
            const Outcome r = run(args);
            return std::to_string(r.status) + " " + std::to_string(r.seen.opens) + " " + r.out + "|" + r.err;
        });
        EXPECT_EQ(seen, "2 0 |" + told);
    }
}

// [serve] fills what --serve is not given; each option given wins over its key.
TEST_F(CommandLineTest, TheFilesServeSettingsFillWhatTheCommandLineLeavesOut)
{
    namespace fs = std::filesystem;
    const fs::path folder = configHome / "tavolin";
    writeFile(folder / "token", "k2Vd9sVnQe0jX4b1tYqk3w\n");
    fs::permissions(folder / "token", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(folder / "password", "from the file\n");
    fs::permissions(folder / "password", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(folder / "ttyS0.toml", "[serve]\nbits = 16\nlisten = \"0.0.0.0:8080\"\ntoken_file = \"token\"\n"
                                     "allow_host = [\"Hub.Lan\"]\nrestore = false\n"
                                     "mqtt = \"mqtt://hub@broker.lan\"\nmqtt_password_file = \"password\"\n"
                                     "node = \"garage\"\nspeed = 9600\nverbose = true\n");
    struct Case {
        std::vector<QString> args;
        std::pair<std::string, std::uint16_t> listen;
        int bits;
        std::vector<std::string> hosts;
        std::string node;
        unsigned speed;
    };
    const Case cases[] = {
        {{}, {"0.0.0.0", 8080}, 16, {"hub.lan"}, "garage", 9600},
        {{"--listen", "127.0.0.1:9000", "--bits", "8", "--allow-host", "other", "--mqtt",
          "mqtt://hub@elsewhere", "--name", "cli", "--speed", "1200"},
         {"127.0.0.1", 9000},
         8,
         {"other"},
         "cli",
         1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        CommandLine options;
        QStringList args{"tavolin", "--serve"};
        for (const QString& a : c.args)
            args << a;
        ASSERT_TRUE(options.parse(args)) << options.error().toStdString();
        EXPECT_EQ(options.mode, CommandLine::Mode::Serve);
        EXPECT_EQ(options.serve.listen, c.listen);
        EXPECT_EQ(options.bits, c.bits);
        EXPECT_EQ(options.board.bits(), c.bits);
        EXPECT_EQ(options.serve.allowedHosts, c.hosts);
        EXPECT_EQ(options.serve.token, "k2Vd9sVnQe0jX4b1tYqk3w");  // the file's, relative to it
        EXPECT_FALSE(options.serve.restore);
        ASSERT_TRUE(options.serve.mqtt);
        EXPECT_EQ(options.serve.mqtt->node, c.node);
        EXPECT_EQ(options.serve.mqtt->broker.password, "from the file");
        EXPECT_TRUE(options.serve.verbose);
        EXPECT_EQ(choosePort(options, rememberedPorts()).speed, c.speed);  // over what is remembered
    }
    // restore = true in the file: --no-restore still says no.
    writeFile(folder / "ttyS0.toml", "[serve]\nrestore = true\n");
    for (const bool noRestore : {false, true}) {
        CommandLine options;
        QStringList args{"tavolin", "--serve"};
        if (noRestore)
            args << "--no-restore";
        ASSERT_TRUE(options.parse(args)) << options.error().toStdString();
        EXPECT_EQ(options.serve.restore, !noRestore);
    }
}

// --check-config needs no port, display or service: it reads the file and says what it holds.
TEST_F(CommandLineTest, CheckConfigSaysWhatEachOutputIsAndOpensNothing)
{
    const Outcome r = run({"--check-config", TAVOLIN_EXAMPLE_CONFIG});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.seen.opens, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "board \"Workshop\", 8 bits");
    for (const char* line : {"\nbit 4  Gate          button  active low   power on: off      pulse 500 ms\n",
                             "\ninterlock door: Door up, Door down (at most one on), dead time 300 ms\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10);

    // The files [serve] names may be the service's alone to read: they are not read here.
    const std::filesystem::path file = configHome / "served.toml";
    writeFile(file, "[serve]\nlisten = \"0.0.0.0:80\"\ntoken_file = \"absent\"\n");
    const Outcome served = run({"--check-config", file.string()});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out.substr(0, served.out.find('\n')), "board without a name, 8 bits");

    const Outcome narrow = run({"--bits", "4", "--check-config", TAVOLIN_EXAMPLE_CONFIG});
    EXPECT_EQ(narrow.status, 2);
    EXPECT_NE(narrow.err.find("example.toml:"), std::string::npos);
    EXPECT_NE(narrow.err.find(": output 4 is beyond the register's 4 bits (0 to 3)\n"), std::string::npos)
        << narrow.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check-config", TAVOLIN_EXAMPLE_CONFIG, "--send", "1"},
          std::vector<std::string>{"--check-config", TAVOLIN_EXAMPLE_CONFIG, "--config", "other.toml"},
          std::vector<std::string>{"--serve", "--check-config", TAVOLIN_EXAMPLE_CONFIG}}) {
        const Outcome both = run(args);
        EXPECT_EQ(both.status, 2);
        EXPECT_EQ(both.err.rfind("tavolin: --check-config and --", 0), 0u) << both.err;
        EXPECT_EQ(both.seen.opens, 0);
    }
}

// The outputs' own times hold on a port of --send's own too: a button pressed is released,
// a pulse and a max_on_s end, before the program exits; the outputs' options switch by name by
// the same rules.
TEST_F(CommandLineTest, SendOnItsOwnPortEndsWhatItStarts)
{
    using namespace std::chrono;
    const std::string config = kDoorConfig + "[output.5]\nname = \"Gate\"\nkind = \"button\"\npulse_ms = 50\n"
                                             "[output.4]\nname = \"Pump\"\nmax_on_s = 1\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of it
        std::vector<int> latched;
        // The least time in ms before each latch since the one before: an off may start up to a
        // transfer and a millisecond early, so that its latch is on time.
        std::vector<int> waits;
        int firstHeldMs = 0;  // the press's transfer held up: the next one is quicker
    };
    const Case cases[] = {
        {{"--send", "0x20"}, 0, "", {0x20, 0x00}, {0, 48}},
        {{"--on", "Gate"}, 0, "", {0x20, 0x00}, {0, 48}},
        {{"--send", "0x10"}, 0, "", {0x10, 0x00}, {0, 998}},
        {{"--pulse", "Pump=60"}, 0, "", {0x10, 0x00}, {0, 58}},
        {{"--on", "Up", "--off", "4"}, 0, "", {0x00, 0x01}, {0, 150}},  // Down may have been on
        {{"--on", "Up", "Down"}, 1, "tavolin: Up and Down of interlock \"door\"", {}, {}},
        {{"--toggle", "Up"}, 1, "tavolin: a toggle needs the register's value", {}, {}},
        {{"--on", "Sprinkler"}, 1, "tavolin: ", {}, {}},
        {{"--send", "0x20", "0x20"}, 0, "", {0x20, 0x20, 0x00}, {0, 0, 48}},  // one press, held once
        // The off starts as early as the slow press took, and its latch still waits for its moment.
        {{"--send", "0x20"}, 0, "", {0x20, 0x00}, {0, 50}, 25},
        {{"--pulse", "Pump=60"}, 0, "", {0x10, 0x00}, {0, 60}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.at(1) + " " + std::to_string(c.firstHeldMs));
        std::filesystem::remove_all(configHome);
        writeFile(configHome / "tavolin" / "ttyS0.toml", config);
        firstLatchHeld = milliseconds(c.firstHeldMs);
        const Outcome r = run(c.args);
        firstLatchHeld = milliseconds(0);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.seen.latched, c.latched);
        ASSERT_EQ(r.seen.dtrFalls.size(), c.waits.size());
        for (std::size_t i = 1; i < c.waits.size(); ++i)
            EXPECT_GE(r.seen.dtrFalls[i] - r.seen.dtrFalls[i - 1], milliseconds(c.waits[i])) << i;
    }
}

// --send holds the interlocks: a value with two members on is refused with nothing on the
// wire; one turned on while the other may be on goes out in two latches, the dead time apart.
TEST_F(CommandLineTest, SendHoldsTheInterlocks)
{
    using namespace std::chrono;
    const std::string refused = "Up and Down of interlock \"door\" may not be on together";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
        std::vector<int> latched;
        std::vector<int> waits;  // the least time in ms before each latch since the one before
    };
    const Case cases[] = {
        {{"--send", "3"}, "", 1, "tavolin: --send 0x3: " + refused + "\n", {}, {}},
        {{"--send", "1", "0xFF"}, "", 1, "tavolin: --send 0xFF: " + refused + "\n", {}, {}},
        // Unknown at first, the other member may be on: both off first.
        {{"--send", "1", "2"}, "", 0, "", {0, 1, 0, 2}, {0, 150, 0, 150}},
        // Up went off in the value before: Down still waits its dead time since then.
        {{"--send", "1", "0", "2", "4"}, "", 0, "", {0, 1, 0, 2, 4}, {0, 150, 0, 150, 0}},
        {{"--send", "4"}, "", 0, "", {4}, {0}},
        {{"--send", "-"},
         "1\n0 3 2\n",
         1,
         "tavolin: standard input, line 2: \"3\": " + refused + "\n",
         {0, 1, 0},
         {0, 150, 0}},
        {{"--send", "-"}, "1\n0\n2\n", 0, "", {0, 1, 0, 2}, {0, 150, 0, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.input);
        std::filesystem::remove_all(configHome);
        writeFile(configHome / "tavolin" / "ttyS0.toml", kDoorConfig);
        const Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.seen.opens, c.latched.empty() ? 0 : 1);
        EXPECT_EQ(r.seen.latched, c.latched);
        ASSERT_EQ(r.seen.dtrFalls.size(), c.waits.size());
        for (std::size_t i = 1; i < c.waits.size(); ++i)
            EXPECT_GE(r.seen.dtrFalls[i] - r.seen.dtrFalls[i - 1], milliseconds(c.waits[i])) << i;
        for (const int value : r.seen.latched)
            EXPECT_NE(value & 3, 3) << "both on";
    }
}
