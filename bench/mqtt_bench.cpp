// Drives `tavolin --serve --mqtt` services through a broker for the bench, as a hub would:
//   mqtt_bench ptys N              holds N pseudo-terminals, prints their slaves' paths, and
//                                  drains their masters until standard input closes
//   mqtt_bench run|turns [--outputs] PORT ROUNDS NODE...
//                                  each round publishes one command to every node, all at once
//                                  (run) or each after the last one's state (turns), and times
//                                  each until that node's state with the value comes back;
//                                  prints the times' median, 90th percentile and worst and the
//                                  commands lost, and adds each node's values to NODE.sent.
//                                  Each command is a `set`, or with --outputs every other one
//                                  is one output's `bit/I/set` ON or OFF, from what the node's
//                                  state said it holds.
//   With MQTT_BENCH_BROKER=PID (and MQTT_BENCH_SERVICES="PID...") it also prints the CPU time
//   the broker (and the services) spent a command, and from the broker's $SYS counters
//   (sys_interval 1) the packets and publishes it took in and sent out a command.
//   With MQTT_BENCH_TIMES=path it writes each command there, a line "NODE PUBLISHED BACK" in
//   nanoseconds of the monotonic clock (BACK 0: lost), for splitting the round trips.
// A load generator, not part of the program: it reads only the value out of each state.
#include "tests/fixtures/pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "mqtt_bench: %s\n", why.c_str());
    std::exit(1);
}

int holdPtys(int n)
{
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<int> slaves;
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    for (int i = 0; i < n; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        // Each slave held open here too: the master then never hangs up between one node's
        // process and the next, and is drained all along (undrained, a node's writes block).
        slaves.push_back(
            ::open(ptys.back()->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (slaves.back() < 0)
            die("cannot open " + ptys.back()->slavePath() + ": " + std::strerror(errno));
        std::printf("%s\n", ptys.back()->slavePath().c_str());
        fds.push_back({ptys.back()->master(), POLLIN, 0});
    }
    std::fflush(stdout);
    char buf[4096];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return 1;
        if (fds[0].revents && ::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            return 0;
        for (std::size_t i = 1; i < fds.size(); ++i)
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::read(fds[i].fd, buf, sizeof buf) < 0)
                die("cannot read the master of " + ptys[i - 1]->slavePath() + ": " + std::strerror(errno));
    }
}

struct States {
    std::mutex mutex;
    std::condition_variable changed;
    // Per node: the values of the states received, each with when it came.
    std::map<std::string, std::vector<std::pair<long long, Clock::time_point>>> received;
    std::map<std::string, bool> online;
    std::map<std::string, long long> holds;  // the last value each state said, retained or not
    // The broker's $SYS counters as last published, and how many times they were.
    std::map<std::string, long long> counters;
    int counterUpdates = 0;
};

constexpr const char* kSysFilter = "$SYS/broker/messages/+";
constexpr const char* kSysPublishFilter = "$SYS/broker/publish/messages/+";

void onMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* states = static_cast<States*>(self);
    const auto at = Clock::now();
    const std::string topic = m->topic;  // tavolin/NODE/state
    if (topic.rfind("$SYS/", 0) == 0) {
        std::lock_guard lock(states->mutex);
        states->counters[topic] = m->payloadlen > 0 ? std::atoll(static_cast<const char*>(m->payload)) : 0;
        if (topic == "$SYS/broker/messages/sent")
            ++states->counterUpdates;  // one per interval: the last of each batch
        states->changed.notify_all();
        return;
    }
    const std::string node = topic.substr(8, topic.size() - 8 - 6);
    const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    const auto v = payload.find("\"value\":");
    std::lock_guard lock(states->mutex);
    states->online[node] = payload.find("\"online\":true") != std::string::npos;
    if (v != std::string::npos && payload.compare(v + 8, 4, "null") != 0) {
        const long long value = std::atoll(payload.c_str() + v + 8);
        states->holds[node] = value;
        if (!m->retain)
            states->received[node].emplace_back(value, at);
    }
    states->changed.notify_all();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Clock ticks of user and system time a process has used, from /proc/PID/stat.
long long cpuTicks(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');  // the command's name may hold spaces
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atoll(field.c_str());
    return ticks;
}

long long cpuTicks(const std::vector<std::string>& pids)
{
    long long sum = 0;
    for (const std::string& pid : pids)
        sum += cpuTicks(pid);
    return sum;
}

std::vector<std::string> pidsFrom(const char* name)
{
    std::vector<std::string> pids;
    std::istringstream in(std::getenv(name) ? std::getenv(name) : "");
    for (std::string pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// The counters as published after now: each is counted when the broker publishes it.
std::map<std::string, long long> freshCounters(States& states)
{
    std::unique_lock lock(states.mutex);
    const int seen = states.counterUpdates;
    if (!states.changed.wait_for(lock, std::chrono::seconds(3), [&] { return states.counterUpdates > seen; }))
        die("the broker publishes no $SYS counters (sys_interval 1?)");
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest of the batch
    lock.lock();
    return states.counters;
}

int run(int port, int rounds, const std::vector<std::string>& nodes, bool inTurns, bool outputs)
{
    States states;
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(nullptr, true, &states);
    mosquitto_message_callback_set(mosq, &onMessage);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq))
        die("cannot connect to the broker on 127.0.0.1:" + std::to_string(port));
    for (const std::string& node : nodes)
        mosquitto_subscribe(mosq, nullptr, ("tavolin/" + node + "/state").c_str(), 1);
    const std::vector<std::string> broker = pidsFrom("MQTT_BENCH_BROKER");
    const std::vector<std::string> services = pidsFrom("MQTT_BENCH_SERVICES");
    if (!broker.empty()) {
        mosquitto_subscribe(mosq, nullptr, kSysFilter, 0);
        mosquitto_subscribe(mosq, nullptr, kSysPublishFilter, 0);
    }
    {
        std::unique_lock lock(states.mutex);
        const bool up = states.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](const std::string& n) { return states.online[n]; });
        });
        if (!up)
            die("not every node is online on the broker");
    }
    std::map<std::string, std::vector<long long>> sent;
    std::map<std::string, long long> current;  // what each register holds, as its state said
    {
        std::lock_guard lock(states.mutex);
        current = states.holds;
    }
    std::vector<double> times;
    const char* timesPath = std::getenv("MQTT_BENCH_TIMES");
    std::ofstream timesOut;
    if (timesPath)
        timesOut.open(timesPath, std::ios::app);
    const auto ns = [](Clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    int lost = 0;
    int bitCommands = 0;
    const auto countersBefore = broker.empty() ? std::map<std::string, long long>() : freshCounters(states);
    const long long brokerBefore = cpuTicks(broker);
    const long long servicesBefore = cpuTicks(services);
    for (int r = 0; r < rounds; ++r) {
        std::vector<Clock::time_point> at(nodes.size());
        std::vector<std::size_t> before(nodes.size());
        std::vector<long long> values(nodes.size());
        {
            std::lock_guard lock(states.mutex);
            for (std::size_t i = 0; i < nodes.size(); ++i)
                before[i] = states.received[nodes[i]].size();
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::string topic = "tavolin/" + nodes[i] + "/set";
            std::string text;
            if (outputs && (r + static_cast<int>(i)) % 2 == 1) {
                // One output switched the other way, a different one each time.
                const int bit = (r / 2 + static_cast<int>(i)) % 8;
                const bool on = !((current[nodes[i]] >> bit) & 1);
                values[i] = current[nodes[i]] ^ (1LL << bit);
                topic = "tavolin/" + nodes[i] + "/bit/" + std::to_string(bit) + "/set";
                text = on ? "ON" : "OFF";
                ++bitCommands;
            } else {
                values[i] = (r * 37 + static_cast<long long>(i) * 11 + 1) % 256;
                if (values[i] == current[nodes[i]])
                    values[i] ^= 0x80;  // a new value each time: the same one might latch nothing
                text = std::to_string(values[i]);
            }
            current[nodes[i]] = values[i];
            at[i] = Clock::now();
            mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1,
                              false);
            sent[nodes[i]].push_back(values[i]);
            if (inTurns) {
                std::unique_lock lock(states.mutex);
                states.changed.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return states.received[nodes[i]].size() > before[i]; });
            }
        }
        std::unique_lock lock(states.mutex);
        const auto allBack = [&] {
            for (std::size_t i = 0; i < nodes.size(); ++i)
                if (states.received[nodes[i]].size() <= before[i])
                    return false;
            return true;
        };
        states.changed.wait_for(lock, std::chrono::seconds(5), allBack);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto& got = states.received[nodes[i]];
            if (got.size() <= before[i] || got[before[i]].first != values[i]) {
                ++lost;
                if (timesPath)
                    timesOut << nodes[i] << ' ' << ns(at[i]) << " 0\n";
                continue;
            }
            if (timesPath)
                timesOut << nodes[i] << ' ' << ns(at[i]) << ' ' << ns(got[before[i]].second) << '\n';
            times.push_back(std::chrono::duration<double, std::micro>(got[before[i]].second - at[i]).count());
        }
    }
    const long long brokerTicks = cpuTicks(broker) - brokerBefore;
    const long long servicesTicks = cpuTicks(services) - servicesBefore;
    const auto countersAfter = broker.empty() ? std::map<std::string, long long>() : freshCounters(states);
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    for (const auto& [node, values] : sent) {
        std::ofstream out(node + ".sent", std::ios::app);  // node0 runs twice
        for (const long long v : values)
            out << v << "/8 ";
    }
    const std::size_t commands = nodes.size() * static_cast<std::size_t>(rounds);
    std::printf("%zu nodes%s, %s, %d rounds: publish to state median %.0f us, p90 %.0f us, worst %.0f us, "
                "%d lost of %zu",
                nodes.size(), outputs ? " with outputs" : "", inTurns ? "in turns" : "at once", rounds,
                percentile(times, 0.5), percentile(times, 0.9), percentile(times, 1.0), lost, commands);
    if (outputs)
        std::printf(" (%d of them bit/I/set)", bitCommands);
    std::printf("\n");
    if (!broker.empty()) {
        const double perCommand =
            1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(commands);
        const auto delta = [&](const char* name) {
            return static_cast<double>(countersAfter.at(name) - countersBefore.at(name)) /
                   static_cast<double>(commands);
        };
        std::printf(
            "    a command: broker CPU %.0f us, services' CPU %.0f us; broker packets in %.2f, out %.2f, "
            "of them publishes in %.2f, out %.2f\n",
            static_cast<double>(brokerTicks) * perCommand, static_cast<double>(servicesTicks) * perCommand,
            delta("$SYS/broker/messages/received"), delta("$SYS/broker/messages/sent"),
            delta("$SYS/broker/publish/messages/received"), delta("$SYS/broker/publish/messages/sent"));
    }
    return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ptys" && argc == 3)
        return holdPtys(std::atoi(argv[2]));
    const bool outputs = argc > 2 && std::strcmp(argv[2], "--outputs") == 0;
    const int first = outputs ? 3 : 2;
    if ((mode == "run" || mode == "turns") && argc >= first + 3)
        return run(std::atoi(argv[first]), std::atoi(argv[first + 1]),
                   std::vector<std::string>(argv + first + 2, argv + argc), mode == "turns", outputs);
    die("usage: mqtt_bench ptys N | mqtt_bench run|turns [--outputs] PORT ROUNDS NODE...");
}
