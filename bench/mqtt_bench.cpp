// Drives `tavolin --serve --mqtt` services through a broker for the bench, as a hub would:
//   mqtt_bench ptys N              holds N pseudo-terminals, prints their slaves' paths, and
//                                  drains their masters until standard input closes
//   mqtt_bench run|turns PORT ROUNDS NODE...
//                                  each round publishes one `set` to every node, all at once
//                                  (run) or each after the last one's state (turns), and times
//                                  each until that node's state with the value comes back;
//                                  prints the times' median and 90th percentile and the
//                                  commands lost, and adds each node's values to NODE.sent
// A load generator, not part of the program: it reads only the value out of each state.
#include "tests/fixtures/pty.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <string>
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
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    for (int i = 0; i < n; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        std::printf("%s\n", ptys.back()->slavePath().c_str());
        fds.push_back({ptys.back()->master(), POLLIN, 0});
    }
    std::fflush(stdout);
    char buf[4096];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0)
            return 1;
        if (fds[0].revents && ::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            return 0;
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                if (::read(fds[i].fd, buf, sizeof buf) < 0)
                    fds[i].fd = -fds[i].fd - 1;  // no slave open yet: ignored from now on
    }
}

struct States {
    std::mutex mutex;
    std::condition_variable changed;
    // Per node: the values of the states received, each with when it came.
    std::map<std::string, std::vector<std::pair<long long, Clock::time_point>>> received;
    std::map<std::string, bool> online;
};

void onMessage(mosquitto*, void* self, const mosquitto_message* m)
{
    auto* states = static_cast<States*>(self);
    const auto at = Clock::now();
    const std::string topic = m->topic;  // tavolin/NODE/state
    const std::string node = topic.substr(8, topic.size() - 8 - 6);
    const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    const auto v = payload.find("\"value\":");
    std::lock_guard lock(states->mutex);
    states->online[node] = payload.find("\"online\":true") != std::string::npos;
    if (!m->retain && v != std::string::npos && payload.compare(v + 8, 4, "null") != 0)
        states->received[node].emplace_back(std::atoll(payload.c_str() + v + 8), at);
    states->changed.notify_all();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int run(int port, int rounds, const std::vector<std::string>& nodes, bool inTurns)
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
    std::vector<double> times;
    int lost = 0;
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
            values[i] = (r * 37 + static_cast<long long>(i) * 11 + 1) % 256;
            const std::string text = std::to_string(values[i]);
            at[i] = Clock::now();
            mosquitto_publish(mosq, nullptr, ("tavolin/" + nodes[i] + "/set").c_str(),
                              static_cast<int>(text.size()), text.data(), 1, false);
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
                continue;
            }
            times.push_back(std::chrono::duration<double, std::micro>(got[before[i]].second - at[i]).count());
        }
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    for (const auto& [node, values] : sent) {
        std::ofstream out(node + ".sent", std::ios::app);  // node0 runs twice
        for (const long long v : values)
            out << v << "/8 ";
    }
    std::printf("%zu nodes, %s, %d rounds: publish to state median %.0f us, p90 %.0f us, %d lost of %zu\n",
                nodes.size(), inTurns ? "in turns" : "at once", rounds, percentile(times, 0.5),
                percentile(times, 0.9), lost, nodes.size() * static_cast<std::size_t>(rounds));
    return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ptys" && argc == 3)
        return holdPtys(std::atoi(argv[2]));
    if ((mode == "run" || mode == "turns") && argc >= 5)
        return run(std::atoi(argv[2]), std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc),
                   mode == "turns");
    die("usage: mqtt_bench ptys N | mqtt_bench run|turns PORT ROUNDS NODE...");
}
