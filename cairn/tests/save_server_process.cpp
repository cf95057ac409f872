/*
 * Runs the Python save server as a child process and steers it for the tests. The constructor
 * starts it through a shell, takes its process id from the pipe and polls its output file for the
 * port; url() needs that port, and fault(), heads() and body_hashes() reach the server through
 * control(). stop() kills by the id and then waits on the pipe, so both are kept until that point.
 * add_device() works on the folder alone and needs no running server.
 */
#include "save_server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cairn/json.h"

namespace {

// A quote inside closes the quoted text, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string script() {
    return std::string("python3 ") + shell_quoted(SAVE_SERVER_SCRIPT);
}

std::vector<std::string> texts_of(const std::string& json) {
    std::vector<std::string> out;
    for (const cairn::JsonValue& v : cairn::ParseJson(json).elements) out.push_back(v.text);
    return out;
}

}  // namespace

// The exit status is dropped and a failed popen gives "", so callers can judge a command only by
// its text.
std::string shell_output(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

SaveServerProcess::SaveServerProcess(const std::string& root, const std::string& args) {
    out_ = root + ".server-out";
    tls_ = args.find("--tls") != std::string::npos;
    ipv6_ = args.find("--ipv6") != std::string::npos;
    // The process id arrives before the shell's redirection empties this file, so a leftover one
    // could hand the loop below an old port.
    std::remove(out_.c_str());
    // The shell says its process id and becomes the server; the pipe is
    // kept so that its end can be waited for.
    const std::string command = "echo $$; exec " + script() + " serve " + shell_quoted(root) + " " + args + " >" +
                                shell_quoted(out_) + " 2>" + shell_quoted(out_ + ".err");
    // exec keeps the shell's id, so the kill in stop() reaches python itself and pclose waits for
    // that same process.
    pipe_ = popen(command.c_str(), "r");
    char line[64] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    if (pid_ <= 0) {
        ADD_FAILURE() << "the save server did not start";
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(out_);
        std::string word;
        if (in >> word >> port_ && word == "port" && port_ > 0) return;
        // A half-written or different line may have set the port; after the timeout it must read
        // 0, which callers test for.
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream err(out_ + ".err");
    std::stringstream s;
    s << err.rdbuf();
    ADD_FAILURE() << "the save server said no port: " << s.str();
}

SaveServerProcess::~SaveServerProcess() {
    stop();
    std::remove(out_.c_str());
    std::remove((out_ + ".err").c_str());
    std::remove((out_ + ".body").c_str());
}

void SaveServerProcess::stop(bool hard) {
    // The process may be gone already, so kill's complaint is thrown away. The port is kept, so
    // url() still names the stopped server.
    if (pid_ > 0) std::system(((hard ? "kill -KILL " : "kill -TERM ") + std::to_string(pid_) + " 2>/dev/null").c_str());
    if (pipe_) pclose(pipe_);  // waits for its end
    pipe_ = nullptr;
    pid_ = -1;
}

std::string SaveServerProcess::url(bool tls) const {
    return std::string(tls ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_);
}

std::string SaveServerProcess::control(const std::string& method, const std::string& path,
                                       const std::string& body) const {
    // Through a tool of its own, so that the client under test is not in the way.
    std::string command = std::string("curl -s") + (tls_ ? " -k" : "") + " -X " + method;
    // The body goes through a file because a command line cannot carry zero bytes, and
    // --data-binary sends it unchanged.
    if (!body.empty()) {
        const std::string file = out_ + ".body";
        std::ofstream(file, std::ios::binary) << body;
        command += " --data-binary @" + shell_quoted(file) + " -H 'Content-Type: application/octet-stream'";
    }
    return shell_output(command + " " + shell_quoted(url(tls_) + path));
}

// The name goes into the query as it is, so it must need no URL encoding; the answer has to repeat
// it.
void SaveServerProcess::fault(const std::string& name, int times, const std::string& data, double hold) {
    const std::string answer = control(
        "POST", "/_test/fault?name=" + name + "&times=" + std::to_string(times) + "&hold=" + std::to_string(hold),
        data);
    EXPECT_NE(answer.find(name), std::string::npos) << "the fault was not set: " << answer;
}

std::vector<std::string> SaveServerProcess::heads() const {
    return texts_of(control("GET", "/_test/heads"));
}

std::vector<std::string> SaveServerProcess::body_hashes() const {
    return texts_of(control("GET", "/_test/bodies"));
}

bool SaveServerProcess::has_ipv6_loopback() {
    return shell_output(
               "python3 -c 'import socket; socket.socket(socket.AF_INET6).bind((\"::1\", 0)); print(1)' "
               "2>/dev/null") == "1\n";
}

std::string SaveServerProcess::add_device(const std::string& root, const std::string& name) {
    std::string token = shell_output(script() + " add-device " + shell_quoted(root) + " " + shell_quoted(name));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    EXPECT_EQ(token.size(), 32u) << "add-device gave no token";
    return token;
}
