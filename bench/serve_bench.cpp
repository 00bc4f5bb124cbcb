// Drives `tavolin --serve` over loopback HTTP for the bench: one kept-alive client's round
// trips, several clients' transfers a second, the delay from a latch to its event on many
// streams, and a mix of requests to load the service between two readings of its memory.
// A load generator, not part of the program: it writes its requests by hand and reads
// only what it must of the answers.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Host byte order. main sets it before any mode starts a thread, so the threads read it without a
// lock; loopbackFloor replaces it with its own listener's port.
std::uint16_t port;

// Callable from any thread: exit ends the whole process with status 1, apart from the 2 that main
// returns for a wrong usage.
[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "serve_bench: %s\n", why.c_str());
    std::exit(1);
}

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, so the caller's list keeps its order. The index is p times the size, cut to a
// whole number and held to the last: of 10 values, 0.5 takes the sixth smallest, 0.9 the tenth,
// and 1.0 would be index 10 but becomes 9, the worst. An empty list gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int connectToService()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without TCP_NODELAY a small request could be held back until earlier bytes are acknowledged,
    // and that wait would count as the service's time.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A recv that gets nothing for 10 s fails, so fill() returns false and the caller ends the run
    // instead of hanging.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return fd;
}

std::string request(const char* method, const char* path, const std::string& body = {},
                    const char* type = "application/json")
{
    std::string r =
        std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Every method but GET states its length, even for an empty body; a null type leaves the
    // Content-Type line out. For putValue(165) the body is {"value": 165}, so the length is 14.
    if (!body.empty() || std::strcmp(method, "GET") != 0)
        r += std::string(type ? std::string("Content-Type: ") + type + "\r\n" : "") +
             "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string putValue(unsigned value)
{
    return request("PUT", "/api/v1/register", "{\"value\": " + std::to_string(value) + "}");
}

// One kept-alive connection: sends a request, reads its whole answer.
struct Connection {
    // Constructing a Connection connects it, or ends the program.
    int fd = connectToService();
    // Bytes received and not yet used up; after answer() it may already hold the start of what
    // comes next.
    std::string buffer;
    bool closing = false;  // the last answer said "Connection: close"
    // roundTrip gives up when this is not 0, since its times would then include connection
    // set-ups.
    int reconnects = 0;

    Connection() = default;
    // The destructor closes fd, so a copy would close the same descriptor twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { ::close(fd); }

    void send(const std::string& bytes)
    {
        // The reconnect waits until there is something to send. Bytes left in the buffer belong to
        // the old connection and would be taken for the next answer's start, so they are dropped.
        if (closing) {
            ::close(fd);
            fd = connectToService();
            buffer.clear();
            closing = false;
            ++reconnects;
        }
        // The socket may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error that die can report, instead of a SIGPIPE
        // that would kill the program silently.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                die(std::string("the service closed the connection: ") + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }

    // One recv, whatever its size: callers loop until they have what they need. The stream's end,
    // an error and the 10 s timeout all return false.
    bool fill()
    {
        char chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // The status; the body goes to *body.
    int answer(std::string* body = nullptr)
    {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                die("the connection ended without an answer");
        // "HTTP/1.1 " is nine characters, so the status starts at index 9: "HTTP/1.1 200 OK" gives
        // 200.
        const int status = std::atoi(buffer.c_str() + 9);
        std::size_t length = 0;
        // Only these two spellings are looked for, and only a match before the blank line counts,
        // so the same words in a body change nothing. With neither header the length stays 0 and
        // the body is taken as empty.
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (const std::size_t at = buffer.find(name); at != std::string::npos && at < end)
                length = std::strtoul(buffer.c_str() + at + std::strlen(name), nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n", which end points at.
        while (buffer.size() < end + 4 + length)
            if (!fill())
                die("the connection ended inside an answer");
        const std::string head = buffer.substr(0, end);
        closing = head.find("Connection: close") != std::string::npos ||
                  head.find("connection: close") != std::string::npos;
        if (body)
            *body = buffer.substr(end + 4, length);
        // Takes away just this answer, so that the next call does not find its header again; later
        // bytes stay.
        buffer.erase(0, end + 4 + length);
        return status;
    }

    int call(const std::string& bytes, std::string* body = nullptr)
    {
        send(bytes);
        return answer(body);
    }
};

// The 6 skips the name, its quotes and the colon: {"seq":42} gives 42. A text without the name
// gives -1, less than any sequence number counted from 0.
long seqOf(const std::string& state)
{
    const std::size_t at = state.find("\"seq\":");
    return at == std::string::npos ? -1 : std::strtol(state.c_str() + at + 6, nullptr, 10);
}

void expect(int status, int wanted, const char* what)
{
    if (status != wanted)
        die(std::string(what) + " answered " + std::to_string(status) + ", not " + std::to_string(wanted));
}

// Round trips on one kept-alive connection: PUTs, each value different from the last
// ("new"), the same value each time ("same"), or a body refused before the queue
// ("refused": the HTTP path alone).
int roundTrip(int count, const std::string& kind)
{
    Connection c;
    std::vector<double> times;
    for (int i = 0; i < count + 20; ++i) {
        const bool refused = kind == "refused";
        // The bare x makes the body invalid JSON, so 400 is the status wanted. In "new" the value
        // is i's low byte, 0 to 255 and then 0 again, so two neighbours always differ.
        const std::string bytes = refused ? request("PUT", "/api/v1/register", "{\"value\": x}")
                                          : putValue(kind == "same" ? 165 : static_cast<unsigned>(i) & 0xFF);
        // The clock starts once the request's text is built, so that only sending, serving and
        // reading the answer are timed.
        const auto start = Clock::now();
        expect(c.call(bytes), refused ? 400 : 200, refused ? "a bad body" : "a PUT");
        if (i >= 20)  // the first few warm the connection and the service
            times.push_back(micros(Clock::now() - start));
    }
    if (c.reconnects > 0)
        die("the service closed a kept-alive connection " + std::to_string(c.reconnects) + " times");
    // The order is median, 10th percentile, 90th percentile.
    std::printf("%.0f %.0f %.0f\n", percentile(times, 0.5), percentile(times, 0.1), percentile(times, 0.9));
    return 0;
}

// CLIENTS kept-alive connections at once, each PUTting in turn: transfers a second. Each
// value differs from the last ("new"), or all are the same ("same": nothing to save).
int concurrent(int clients, int each, const std::string& kind)
{
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            Connection c;
            // Counted ready only once connected: the connections are set up before the clock
            // starts, and every thread then waits for go, so that they all begin together.
            ++ready;
            while (!go)
                std::this_thread::yield();
            // Within one client each value is one more than its last, modulo 256: client 2 sends
            // 62, 63, 64. The 31 sets the clients' starting values apart.
            for (int i = 0; i < each; ++i)
                expect(c.call(putValue(kind == "same" ? 165 : static_cast<unsigned>(t * 31 + i) & 0xFF)), 200,
                       "a PUT");
        });
    while (ready < clients)
        std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // All the PUTs over the time until the last client finished: 8 clients with 500 each in 2 s
    // print 2000.
    std::printf("%.0f\n", clients * each / seconds);
    return 0;
}

// The floor under any HTTP server here: a request's bytes to another process over loopback
// and an answer's bytes back, with nothing done between.
int loopbackFloor(int count)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left 0, so bind picks a free port, and getsockname then reads it back into a.
    socklen_t size = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        die(std::string("cannot listen on loopback: ") + std::strerror(errno));
    // The answer is 245 plain bytes without a header, so the parent below counts bytes instead of
    // calling answer(). Both processes get the same ask from before the fork, and its size is what
    // marks a request's end.
    const std::string ask = putValue(165), answer(245, 'x');
    // The socket listens before the fork, so the parent can connect even if the child has not
    // reached accept yet: the kernel queues the connection.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            // TCP keeps no message borders: a request may come in pieces or several in one chunk,
            // so one answer goes out per whole ask.size() bytes and the rest waits.
            got.append(chunk, static_cast<std::size_t>(n));
            for (; got.size() >= ask.size(); got.erase(0, ask.size()))
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::_exit(0);
    }
    port = ntohs(a.sin_port);
    std::vector<double> times;
    {
        // The block's end closes the connection, which ends the child's recv loop and lets it
        // exit; left open, it would keep waitpid waiting. It is opened after the fork, so the
        // child holds no copy of it.
        Connection c;
        for (int i = 0; i < count + 20; ++i) {
            const auto start = Clock::now();
            c.send(ask);
            while (c.buffer.size() < answer.size())
                if (!c.fill())
                    die("the echo ended");
            c.buffer.erase(0, answer.size());
            if (i >= 20)
                times.push_back(micros(Clock::now() - start));
        }
    }
    ::waitpid(child, nullptr, 0);
    std::printf("%.0f %.0f %.0f\n", percentile(times, 0.5), percentile(times, 0.1), percentile(times, 0.9));
    return 0;
}

// The latches as the fake UART logs them (DTR up, the bits, DTR down), timed as they come.
struct LatchWatch {
    // Guards latches, which the reading thread fills while the bench waits on them.
    std::mutex lock;
    std::condition_variable seen;
    std::vector<Clock::time_point> latches;

    explicit LatchWatch(const char* log)
    {
        const int fd = ::open(log, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die(std::string("cannot read ") + log + ": " + std::strerror(errno));
        // The thread reads for as long as read returns bytes, so the log has to be one that blocks
        // while empty, such as a FIFO: with a regular file the thread would stop on first reaching
        // its end.
        std::thread([this, fd] {
            std::string text;
            char chunk[4096];
            bool framed = false;
            int bits = 0;
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                // Taken as soon as read returns, before any parsing; latches that arrive in one
                // chunk share this time.
                const auto now = Clock::now();
                text.append(chunk, static_cast<std::size_t>(n));
                // Only whole lines are handled; a line cut by the chunk's end stays in text until
                // its rest arrives.
                for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
                    const std::string_view line(text.data(), end);
                    if (line == "dtr 1") {
                        framed = true;
                        bits = 0;
                    }
                    if (line.starts_with("write "))
                        ++bits;
                    // A latch needs "dtr 1", then at least one write, then "dtr 0". DTR going down
                    // with no bits sent, or a second "dtr 0" in a row, is not counted.
                    if (line == "dtr 0" && framed && bits > 0) {
                        framed = false;
                        std::lock_guard<std::mutex> hold(lock);
                        latches.push_back(now);
                        seen.notify_all();
                    }
                }
            }
        }).detach();
    }

    // The count is of all latches since the watch began, not of further ones: wait(3) gives the
    // third one's time, at once if it has already come. Callers therefore add to an earlier
    // count().
    Clock::time_point wait(std::size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!seen.wait_for(hold, std::chrono::seconds(5), [&] { return latches.size() >= count; }))
            die("the fake UART's log shows no latch for a PUT");
        return latches[count - 1];
    }

    std::size_t count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return latches.size();
    }
};

// STREAMS clients on the events, read by a few threads so that the client's own reading
// adds little; LATCHES PUTs one after another, each waited for on every stream: the delay
// from each latch to its event on each stream.
int events(int streams, int latches, const char* log)
{
    constexpr int kReaders = 4;
    LatchWatch watch(log);
    // Opens every stream's connection here. The vector keeps its size afterwards, so the readers
    // can use its elements by index while they run.
    std::vector<Connection> clients(static_cast<std::size_t>(streams));
    // Written by the readers and polled by everyStreamHas, hence atomic.
    std::vector<std::atomic<long>> lastSeq(clients.size());
    struct Arrival {
        long seq;
        Clock::time_point at;
    };
    // One list per reader, so that adding needs no lock; they are read only after the readers are
    // joined.
    std::vector<std::vector<Arrival>> arrivals(kReaders);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        const int poller = ::epoll_create1(EPOLL_CLOEXEC);
        // Streams are dealt out in turn: of 10, reader 1 gets 1, 5 and 9. No stream has two
        // readers, so its buffer needs no lock.
        for (std::size_t i = static_cast<std::size_t>(r); i < clients.size(); i += kReaders) {
            // Below any real sequence number, so a stream without an event yet holds
            // everyStreamHas back.
            lastSeq[i] = -1;
            clients[i].send(request("GET", "/api/v1/events"));
            epoll_event e{EPOLLIN, {.u64 = i}};
            ::epoll_ctl(poller, EPOLL_CTL_ADD, clients[i].fd, &e);
        }
        readers.emplace_back([&, r, poller] {
            epoll_event ready[64];
            while (!done) {
                // The 50 ms limit lets the reader notice done when no event comes.
                const int n = ::epoll_wait(poller, ready, 64, 50);
                // One time for the whole batch, taken before reading, so that parsing one stream
                // does not add to the next one's delay.
                const auto now = Clock::now();
                for (int k = 0; k < n; ++k) {
                    Connection& c = clients[ready[k].data.u64];
                    if (!c.fill())
                        die("an events stream ended");
                    // A data line whose end has not come yet stays in the buffer for the next
                    // fill. The 7 skips the line break and "data: ", so that the search finds the
                    // line's own end.
                    for (std::size_t at; (at = c.buffer.find("\ndata: ")) != std::string::npos;) {
                        const std::size_t end = c.buffer.find('\n', at + 7);
                        if (end == std::string::npos)
                            break;
                        const long seq = seqOf(c.buffer.substr(at, end - at));
                        c.buffer.erase(0, end + 1);
                        arrivals[static_cast<std::size_t>(r)].push_back({seq, now});
                        lastSeq[ready[k].data.u64] = seq;
                    }
                }
            }
            ::close(poller);
        });
    }
    const auto everyStreamHas = [&](long seq) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (std::any_of(lastSeq.begin(), lastSeq.end(),
                           [&](const std::atomic<long>& s) { return s < seq; })) {
            if (Clock::now() > deadline)
                die("an event did not reach every stream within 5 s");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };
    Connection sender;
    std::string state;
    expect(sender.call(request("GET", "/api/v1/register"), &state), 200, "GET /api/v1/register");
    // Waiting for the state's current number on every stream also proves that all of them are open
    // before the first timed PUT.
    everyStreamHas(seqOf(state));                                 // every stream's first event
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the log of the start-up read
    const std::size_t before = watch.count();
    std::vector<std::pair<long, Clock::time_point>> latched;
    for (int i = 0; i < latches; ++i) {
        expect(sender.call(putValue(static_cast<unsigned>(i * 7 + 1) & 0xFF), &state), 200, "a PUT");
        // Counts on one latch a PUT: with 2 before, the first PUT waits for the third latch. An
        // extra latch would pair each later PUT with the wrong time.
        latched.emplace_back(seqOf(state), watch.wait(before + static_cast<std::size_t>(i) + 1));
        // The next PUT waits until this event is everywhere, so events never queue behind one
        // another.
        everyStreamHas(latched.back().first);
    }
    done = true;
    for (std::thread& t : readers)
        t.join();
    std::vector<double> delays;
    // Matching by number leaves out the first events, which belong to no PUT here.
    for (const auto& [seq, latch] : latched)
        for (const auto& mine : arrivals)
            for (const Arrival& a : mine)
                if (a.seq == seq)
                    delays.push_back(micros(a.at - latch));
    // Each PUT must arrive exactly once a stream: 100 PUTs on 50 streams make 5000 arrivals.
    if (delays.size() != latched.size() * clients.size())
        die("a stream saw an event twice or missed one: " + std::to_string(delays.size()) + " arrivals");
    std::printf("%.0f %.0f %.0f %zu\n", percentile(delays, 0.5), percentile(delays, 0.9),
                percentile(delays, 1.0), delays.size());
    return 0;
}

// COUNT requests of the kinds a service sees: changes, reads, the page, events streams
// opened and dropped, a new connection, and refused requests.
int load(int count)
{
    // Held by pointer because a Connection cannot be assigned, and case 5 has to replace it.
    auto c = std::make_unique<Connection>();
    for (int i = 0; i < count; ++i) {
        switch (i % 10) {
        // The value goes up by one every ten requests: i = 0 sends 0, i = 10 sends 1.
        case 0: expect(c->call(putValue(static_cast<unsigned>(i / 10) & 0xFF)), 200, "a PUT"); break;
        case 1:
            expect(c->call(request("PATCH", "/api/v1/register", "{\"set\": [1, 6], \"clear\": [0]}")), 200,
                   "a PATCH");
            break;
        case 2: expect(c->call(request("GET", "/api/v1/register")), 200, "GET /api/v1/register"); break;
        case 3: expect(c->call(request("GET", "/")), 200, "GET /"); break;
        case 4: {
            Connection stream;
            stream.send(request("GET", "/api/v1/events"));
            // The HTTP header ends its lines with "\r\n" and so holds no "\n\n"; the first one
            // found is an event's end. Leaving the case then closes the stream from the client's
            // side.
            while (stream.buffer.find("\n\n") == std::string::npos)
                if (!stream.fill())
                    die("an events stream ended before its first event");
            break;
        }
        case 5:
            c = std::make_unique<Connection>();
            expect(c->call(request("GET", "/api/v1/register")), 200, "GET /api/v1/register");
            break;
        case 6: expect(c->call(request("GET", "/no/such/page")), 404, "a foreign path"); break;
        case 7:
            expect(c->call(request("PUT", "/api/v1/register", "{\"value\": x}")), 400,
                   "a body that is not JSON");
            break;
        case 8:
            // The body is valid JSON, so the content type alone is what earns the 415.
            expect(c->call(request("PUT", "/api/v1/register", "{\"value\": 1}", "text/plain")), 415,
                   "a change not sent as JSON");
            break;
        case 9: expect(c->call(request("GET", "/api/v1/register")), 200, "GET /api/v1/register"); break;
        }
    }
    return 0;
}

// One events stream held open for SECONDS, as a page left open would hold it.
int holdEvents(int seconds)
{
    Connection stream;
    stream.send(request("GET", "/api/v1/events"));
    while (stream.buffer.find("\n\n") == std::string::npos)
        if (!stream.fill())
            die("an events stream ended before its first event");
    std::printf("open\n");
    // Into a pipe, stdout is buffered, and a script waiting for "open" would not see it until the
    // exit.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

// PATCHES round trips on one connection, in pairs: an output switched by its bit number
// (set, clear), then by its name (on, off); the median of each, so that the name's look-up
// is seen against the same moment's load.
int byName(int patches)
{
    Connection c;
    std::vector<double> bit, name;
    // The order matters: each body undoes the one before, so each PATCH asks for a change, and k <
    // 2 sorts the times into bit or name. With 100 patches, 480 requests go out and each list gets
    // 200 times.
    const char* bodies[] = {R"({"set": [3]})", R"({"clear": [3]})", R"({"on": ["Bit 3"]})",
                            R"({"off": ["Bit 3"]})"};
    for (int i = 0; i < patches + 20; ++i)
        for (int k = 0; k < 4; ++k) {
            const auto start = Clock::now();
            expect(c.call(request("PATCH", "/api/v1/register", bodies[k])), 200, "a PATCH");
            if (i >= 20)
                (k < 2 ? bit : name).push_back(micros(Clock::now() - start));
        }
    std::printf("%.0f %.0f\n", percentile(bit, 0.5), percentile(name, 0.5));
    return 0;
}

// COUNT pulses of MS milliseconds, one after another: each one's length on the wire, from its
// on latch to its off latch as the fake UART logs them; the median and the worst error, in us.
int pulses(int count, int ms, const char* log)
{
    LatchWatch watch(log);
    Connection c;
    const std::string body = "{\"pulse\": {\"Bit 2\": " + std::to_string(ms) + "}}";
    std::vector<double> errors;
    for (int i = 0; i < count; ++i) {
        // Read before the PATCH, so that its on latch is number before + 1 and its off latch
        // before + 2. Each wait gives up after 5 s, so the pulse has to be shorter than that.
        const std::size_t before = watch.count();
        expect(c.call(request("PATCH", "/api/v1/register", body)), 200, "a pulse");
        const Clock::time_point on = watch.wait(before + 1);
        const Clock::time_point off = watch.wait(before + 2);
        // Signed: a 50 ms pulse measured as 50120 us gives 120, and one that ends early is
        // negative.
        errors.push_back(micros(off - on) - 1000.0 * ms);
    }
    // Early and late errors could cancel out in the signed median, so their sizes are judged as
    // well.
    std::vector<double> sizes;
    for (double e : errors)
        sizes.push_back(std::abs(e));
    std::printf("%.0f %.0f %.0f\n", percentile(errors, 0.5), percentile(sizes, 0.5),
                *std::max_element(sizes.begin(), sizes.end()));
    return 0;
}

// Until the service answers, or 10 s.
int waitForService()
{
    for (int i = 0; i < 200; ++i) {
        // A bare socket, because connectToService would end the program on the first refused
        // connection. 200 tries with 50 ms between them make the 10 s.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) {
            // An open port is not enough: the service must also answer a read with 200, or the
            // next try follows.
            Connection c;
            if (c.call(request("GET", "/api/v1/register")) == 200)
                return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the service did not answer within 10 s");
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[2] : "";
    // A missing argument or one that is not a number gives 0, so the "> 0" tests below send both
    // to the usage text.
    const auto number = [&](int i) { return argc > i ? std::atoi(argv[i]) : 0; };
    port = static_cast<std::uint16_t>(number(1));
    if (mode == "wait")
        return waitForService();
    if (mode == "round-trip" && number(3) > 0)
        return roundTrip(number(3), argc > 4 ? argv[4] : "new");
    if (mode == "clients" && number(3) > 0 && number(4) > 0)
        return concurrent(number(3), number(4), argc > 5 ? argv[5] : "new");
    if (mode == "loopback-floor" && number(3) > 0)
        return loopbackFloor(number(3));
    if (mode == "events" && number(3) > 0 && number(4) > 0 && argc > 5)
        return events(number(3), number(4), argv[5]);
    if (mode == "hold-events" && number(3) > 0)
        return holdEvents(number(3));
    if (mode == "load" && number(3) > 0)
        return load(number(3));
    if (mode == "names" && number(3) > 0)
        return byName(number(3));
    if (mode == "pulses" && number(3) > 0 && number(4) > 0 && argc > 5)
        return pulses(number(3), number(4), argv[5]);
    std::fprintf(stderr,
                 "usage: serve_bench PORT wait | round-trip PUTS [new|same|refused] | clients CLIENTS "
                 "PUTS_EACH [new|same] |\n"
                 "                   events STREAMS PUTS UART_LOG | load REQUESTS | hold-events SECONDS |\n"
                 "                   names PATCHES | pulses COUNT MS UART_LOG |\n"
                 "       serve_bench 0 loopback-floor ROUND_TRIPS\n");
    return 2;
}
