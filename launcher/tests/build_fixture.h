// What the native-code build's tests stand on: the loopback download server
// (kit_server.py, ended by its process id), the kit's three files with the
// recompiler's stand-in packed as its python, a tools folder that stands for
// /usr/bin (curl and bsdtar linked in, fakes where a case needs them), a
// scripts root, and a build run to its end.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

// The download server: serve <routes> <requests> [--tls cert key].
class KitServer {
public:
    KitServer(const fs::path& routes, const fs::path& requests, const fs::path& cert = {}, const fs::path& key = {});
    ~KitServer();
    KitServer(const KitServer&) = delete;
    KitServer& operator=(const KitServer&) = delete;
    // "http://127.0.0.1:<port>" (https with a certificate).
    std::string url() const;
    int port() const { return port_; }

private:
    fs::path out_;
    bool tls_ = false;
    std::FILE* pipe_ = nullptr;
    int pid_ = -1;
    int port_ = 0;
};

// A route of the server's routes file.
struct Route {
    std::string path;  // "/python.zip"
    fs::path body;     // empty: no body
    int status = 200;
    long long hold_at = -1;  // a slow body: held there until release exists
    fs::path release;
    long long cut_at = -1;                                     // a cut body
    std::vector<std::pair<std::string, std::string>> headers;  // more header lines
};
Route Served(const std::string& path, const fs::path& body, int status = 200);
Route Held(const std::string& path, const fs::path& body, long long at, const fs::path& release);
Route Cut(const std::string& path, const fs::path& body, long long at);
void WriteRoutes(const fs::path& file, const std::vector<Route>& routes);

// sha256sum's digest of a file (64 hex digits), "" when it cannot run.
std::string Sha256sum(const fs::path& file);
// Runs a shell command; true when it ended with 0.
bool Shell(const std::string& command);

// Each build test: a launcher with its folders (LauncherTest), the kit's
// files served from a server of its own, every switch of the build pointed
// at the test's folders, EMBR_BUILD_JOBS=12 and a USA game.
class BuildTest : public LauncherTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The three rows of the downloads file, each file served under its
    // local name (the Python row's body may be another file).
    void Serve(bool tls = false);
    void WriteDownloads();
    // A tool in the tools folder: a shell script.
    void FakeTool(const std::string& name, const std::string& script);
    // A kit as a build leaves it, so that the build goes straight to the
    // recompiler.
    void ReadyKit();
    // Lines for the stand-in to print (its script).
    void Script(const std::vector<std::string>& lines);

    std::string Log() const;
    fs::path LogFile() const;
    // The log after its last header line (the header excluded).
    std::string LastBuildLog() const;
    // The paths the server was asked for, in order.
    std::vector<std::string> Requested() const;
    // The stand-in's arguments of its last recompiler run.
    std::vector<std::string> StandinArguments() const;
    // StartBuild, then until the build thread is done (a bound of minutes).
    void StartBuildAndWait(bool android);
    // Until the running build's thread is done.
    void WaitForBuild();
    // The log's "> " line of a run: the arguments joined by spaces.
    static std::string Command(const std::vector<std::string>& arguments);

    fs::path game;     // boot.cci of the test games
    fs::path kit;      // user/embr/recomp-kit
    fs::path tools;    // stands for /usr/bin
    fs::path scripts;  // EMBR_RECOMP_SCRIPTS
    fs::path script;   // the build_module.py in it
    fs::path served;   // the kit's files as the server sends them
    fs::path python_zip, zig_zip, capstone_whl;
    fs::path python_body;  // what /python.zip serves (python_zip unless a case changes it; empty: a 404)
    fs::path routes, requests, downloads;
    std::vector<Route> extra_routes;
    std::unique_ptr<KitServer> server;
};
