// The reference save server (save_server.py, run by python3) as the tests
// use it: started on a free port of 127.0.0.1 with a folder of revisions,
// driven through its test controls, ended by its process id.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

class SaveServerProcess {
public:
    // serve <root> <args>; the test fails when it does not say its port.
    explicit SaveServerProcess(const std::string& root, const std::string& args = "");
    ~SaveServerProcess();
    SaveServerProcess(const SaveServerProcess&) = delete;
    SaveServerProcess& operator=(const SaveServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    // "http://127.0.0.1:<port>" (or https).
    std::string url(bool tls = false) const;
    // Ends the process by its id (kill -9 when hard, else SIGTERM) and waits
    // for its end.
    void stop(bool hard = false);

    // A fault for the next `times` requests (0: until the next call), with
    // the bytes and hold time of a raw answer.
    void fault(const std::string& name, int times = 0, const std::string& data = "", double hold = 0);
    // The raw heads of the requests it was sent so far (the test controls
    // left out), and the SHA-256 of their bodies.
    std::vector<std::string> heads() const;
    std::vector<std::string> body_hashes() const;

    // Whether a server can listen on ::1 here (serve --ipv6).
    static bool has_ipv6_loopback();
    // Adds a device to a server folder: its token.
    static std::string add_device(const std::string& root, const std::string& name);

private:
    std::string control(const std::string& method, const std::string& path, const std::string& body = "") const;
    std::string out_;
    bool tls_ = false;
    bool ipv6_ = false;
    std::FILE* pipe_ = nullptr;
    int pid_ = -1;
    int port_ = 0;
};

// Runs a shell command: its standard output.
std::string shell_output(const std::string& command);
