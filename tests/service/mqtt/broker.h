#pragma once

#include <string>
#include <sys/types.h>

// A mosquitto broker of the test's own, on a free loopback port, with its configuration in
// a temporary folder; stopped by its PID. Never the machine's broker, never port 1883.
class Broker {
public:
    // TLS on the listener: the CA, the server's certificate (for 127.0.0.1 and localhost)
    // and key, and a password file; anonymous logins refused. A second TLS listener on
    // 127.0.0.2 has the same certificate, which does not name that address.
    struct Tls {
        std::string caFile, certFile, keyFile, passwordFile;
    };

    Broker();                  // plain, anonymous
    explicit Broker(Tls tls);  // TLS with logins
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    int otherHostPort() const { return otherPort_; }  // the 127.0.0.2 listener, TLS only
    pid_t pid() const { return pid_; }

    void stop();   // SIGTERM, and waits for it to end
    void start();  // again, on the same port(s)

private:
    void writeConfig();

    std::string folder_;
    Tls tls_;
    bool usesTls_ = false;
    int port_ = 0;
    int otherPort_ = 0;
    pid_t pid_ = -1;
};

// Certificates made with openssl for one test run: a CA that signed the server's
// certificate for 127.0.0.1 and localhost, another CA that signed nothing here, and a
// password file made with mosquitto_passwd.
struct TestCertificates {
    TestCertificates();
    ~TestCertificates();
    std::string folder;
    std::string caFile, otherCaFile;
    Broker::Tls tls;
    static constexpr const char* kUser = "tavolin";
    static constexpr const char* kPassword = "s3cret pass";
};

// A free TCP port on 127.0.0.1, as the kernel picks one.
int freeLoopbackPort();
