#include "build_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "guest/gamefile/dump.h"
#include "launcher/build.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "testgames/testgames.h"

namespace {

// The exit status is dropped: a command that fails shows only as empty or short text.
std::string Output(const std::string& command) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Escapes quotes and backslashes and nothing else, so a"b becomes "a\"b". The text must hold no
// control characters, which JSON does not allow bare in a string.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// sha256sum prints the 64 digits before the file name, so the first 64 characters are the digest.
// For a file it cannot read the result is "".
std::string Sha256sum(const fs::path& file) {
    return Output("sha256sum " + sh_quote(file.string()) + " 2>/dev/null").substr(0, 64);
}

KitServer::KitServer(const fs::path& routes, const fs::path& requests, const fs::path& cert, const fs::path& key) {
    out_ = requests.string() + ".server-out";
    // A server before this one wrote its port to the same file: gone, so
    // that the wait below reads this server's port and never the old one's.
    fs::remove(out_);
    tls_ = !cert.empty();
    // The shell prints its own process id and then becomes python through exec, which keeps that
    // id, so the destructor's signal reaches the server itself. Only python's output goes to the
    // file; the id comes back through the pipe.
    std::string command = "echo $$; exec python3 " + sh_quote(KIT_SERVER_SCRIPT) + " serve " +
                          sh_quote(routes.string()) + " " + sh_quote(requests.string());
    if (tls_) command += " --tls " + sh_quote(cert.string()) + " " + sh_quote(key.string());
    command += " >" + sh_quote(out_.string()) + " 2>" + sh_quote(out_.string() + ".err");
    pipe_ = popen(command.c_str(), "r");
    char line[64] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) pid_ = std::atoi(line);
    if (pid_ <= 0) {
        ADD_FAILURE() << "the download server did not start";
        return;
    }
    // The server has 30 seconds to write "port" and a number to its output file, which is opened
    // anew every 20 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(out_);
        std::string word;
        if (in >> word >> port_ && word == "port" && port_ > 0) return;
        // Whatever a failed look left here is dropped, so port_ is 0 when the time runs out.
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the download server said no port: " << read_file(out_.string() + ".err");
}

KitServer::~KitServer() {
    // The signal has to come before pclose, which waits for the process and would otherwise hang
    // on a server that is still serving.
    if (pid_ > 0) Shell("kill -TERM " + std::to_string(pid_) + " 2>/dev/null");
    if (pipe_) pclose(pipe_);  // waits for its end
    fs::remove(out_);
    fs::remove(out_.string() + ".err");
}

std::string KitServer::url() const {
    // The address is the one that the certificate made in Serve names, so curl's check of the host
    // passes over https.
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Route Served(const std::string& path, const fs::path& body, int status) {
    Route r;
    r.path = path;
    r.body = body;
    r.status = status;
    return r;
}

Route Held(const std::string& path, const fs::path& body, long long at, const fs::path& release) {
    Route r = Served(path, body);
    r.hold_at = at;
    r.release = release;
    return r;
}

Route Cut(const std::string& path, const fs::path& body, long long at) {
    Route r = Served(path, body);
    r.cut_at = at;
    return r;
}

// A route for /a with status 404 and no body becomes {"/a": {"status": 404}}; fields not in use
// are left out.
void WriteRoutes(const fs::path& file, const std::vector<Route>& routes) {
    std::string json = "{";
    for (const Route& r : routes) {
        // The text is longer than the opening brace only once a route has been written.
        if (json.size() > 1) json += ",";
        json += JsonText(r.path) + ": {\"status\": " + std::to_string(r.status);
        if (!r.body.empty()) json += ", \"body\": " + JsonText(r.body.string());
        // 0 is a real offset, the very start of the body, so only a negative value means that
        // nothing is held. The same goes for cut_at.
        if (r.hold_at >= 0)
            json += ", \"hold_at\": " + std::to_string(r.hold_at) + ", \"release\": " + JsonText(r.release.string());
        if (r.cut_at >= 0) json += ", \"cut_at\": " + std::to_string(r.cut_at);
        std::string headers;
        for (const auto& [name, value] : r.headers)
            headers += (headers.empty() ? "" : ", ") + JsonText(name) + ": " + JsonText(value);
        if (!headers.empty()) json += ", \"headers\": {" + headers + "}";
        json += "}";
    }
    // Written whole and moved into place: the server reads it at any moment.
    write_file(file.string() + ".new", json + "}\n");
    fs::rename(file.string() + ".new", file);
}

void BuildTest::SetUp() {
    LauncherTest::SetUp();
    // The skip leaves SetUp here and the test's body does not run, but TearDown still does, so it
    // has to cope with a server that was never made.
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the test games are not built";
    game = fs::path(TDW_TESTGAMES_DIR) / "boot.cci";
    kit = user / "embr" / "recomp-kit";
    tools = dir / "bin";
    scripts = dir / "scripts";
    script = scripts / "tools" / "embr" / "recomp" / "build_module.py";
    served = dir / "served";
    fs::create_directories(tools);
    fs::create_directories(served);
    // Its content does not matter, only that the file is found under the scripts folder.
    write_file(script, "# the recompiler's stand-in takes its place\n");
    // The tools folder takes the place of /usr/bin for the launcher, so a system tool that is not
    // linked here is missing for it.
    fs::create_symlink("/usr/bin/curl", tools / "curl");
    fs::create_symlink("/usr/bin/bsdtar", tools / "bsdtar");

    // The stand-in as the kit's python, at the archive's top.
    const fs::path pack = dir / "pack";
    fs::create_directories(pack / "zig" / "lib");
    fs::create_directories(pack / "capstone");
    fs::copy_file(RECOMP_STANDIN_PATH, pack / "python");
    write_file(pack / "zig" / "lib" / "std.zig", "// Zig's standard library stands in here\n");
    write_file(pack / "capstone" / "__init__.py", "# capstone\n");
    python_zip = served / "python.zip";
    zig_zip = served / "zig.zip";
    capstone_whl = served / "capstone.whl";
    const std::string in_pack = "cd " + sh_quote(pack.string()) + " && zip -q -r ";
    ASSERT_TRUE(Shell(in_pack + sh_quote(python_zip.string()) + " python"));
    ASSERT_TRUE(Shell(in_pack + sh_quote(zig_zip.string()) + " zig"));
    ASSERT_TRUE(Shell(in_pack + sh_quote(capstone_whl.string()) + " capstone"));
    // A test may serve other bytes in place of the archive. WriteDownloads still takes size and
    // digest from python_zip, so such a download does not match its row.
    python_body = python_zip;
    routes = dir / "routes.json";
    requests = dir / "requests.jsonl";
    downloads = dir / "downloads.txt";

    env.set("VXN_LAUNCHER_TOOLS", tools.string());
    env.set("VXN_LAUNCHER_DOWNLOADS", downloads.string());
    env.set("EMBR_RECOMP_SCRIPTS", scripts.string());
    env.set("EMBR_BUILD_JOBS", "12");
    env.set("STANDIN_ARGS", (dir / "standin-args.txt").string());
    env.set("STANDIN_MODULE", (fs::path(TDW_TESTGAMES_DIR) / "boot-module.so").string());
    env.unset("STANDIN_SCRIPT");
    env.unset("STANDIN_SETUP_FAIL");
    env.unset("STANDIN_DUMP_COPY");
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env.unset(proxy);
    env.unset("CURL_CA_BUNDLE");
    dump_region = 0;
}

void BuildTest::TearDown() {
    // The build's thread first (it may still use the server), then the
    // server, then the folders.
    launcher_reset_for_test();
    server.reset();
    dump_region = 0;
    LauncherTest::TearDown();
}

void BuildTest::Serve(bool tls) {
    std::vector<Route> all = {Served("/zig.zip", zig_zip), Served("/capstone.whl", capstone_whl)};
    // With an empty python_body, /python.zip gets no route here, though its row is still among the
    // downloads.
    if (!python_body.empty()) all.push_back(Served("/python.zip", python_body));
    all.insert(all.end(), extra_routes.begin(), extra_routes.end());
    WriteRoutes(routes, all);
    server.reset();  // the last server ends before the next one starts
    if (tls) {
        const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
        ASSERT_TRUE(
            Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                  sh_quote(key.string()) + " -out " + sh_quote(cert.string()) + " >/dev/null 2>&1"));
        // Makes the build's curl accept the certificate just made, which no authority has signed.
        env.set("CURL_CA_BUNDLE", cert.string());
        server = std::make_unique<KitServer>(routes, requests, cert, key);
    } else {
        server = std::make_unique<KitServer>(routes, requests);
    }
    // Has to come after the server's start: each row holds its port.
    WriteDownloads();
}

// A row is the key, the address, the digest and the size in bytes, as in "zig", then the server's
// address with /zig.zip, the 64 digits and the size, with single spaces between them.
void BuildTest::WriteDownloads() {
    std::string rows = "# the build kit, served by the test\n";
    const struct {
        const char* key;
        fs::path file;
    } kit_files[] = {{"python", python_zip}, {"zig", zig_zip}, {"capstone", capstone_whl}};
    for (const auto& f : kit_files)
        rows += std::string(f.key) + " " + server->url() + "/" + f.file.filename().string() + " " + Sha256sum(f.file) +
                " " + std::to_string(fs::file_size(f.file)) + "\n";
    write_file(downloads, rows);
}

void BuildTest::FakeTool(const std::string& name, const std::string& body) {
    const fs::path tool = tools / name;
    // The name may be one of SetUp's links, such as curl. Writing without removing it first would
    // go through the link to the system's own program.
    fs::remove(tool);
    write_file(tool, "#!/bin/sh\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
}

// Puts a kit in place without any download. Files already there are overwritten, so it also works
// over an earlier kit. The path goes into kit.json unescaped and must hold no quote or backslash.
void BuildTest::ReadyKit() {
    fs::create_directories(kit / "python");
    fs::create_directories(kit / "zig");
    fs::create_directories(kit / "site" / "capstone");
    fs::copy_file(RECOMP_STANDIN_PATH, kit / "python" / "python", fs::copy_options::overwrite_existing);
    write_file(kit / "zig" / "zig", "#!/bin/sh\n");
    write_file(kit / "kit.json", "{\n \"kit\": 2,\n \"python\": \"" + (kit / "python" / "python").string() + "\"\n}\n");
}

void BuildTest::Script(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(dir / "standin-script.txt", text);
    env.set("STANDIN_SCRIPT", (dir / "standin-script.txt").string());
}

std::string BuildTest::Log() const {
    return read_file(LogFile());
}

fs::path BuildTest::LogFile() const {
    return user / "embr" / "recomp-build.log";
}

// Gives what follows the last header line: "\n=== Tidewell x\nstep\n" gives "step\n". Without a
// header that has a line feed before it the whole log comes back, and a header line without an end
// gives "".
std::string BuildTest::LastBuildLog() const {
    const std::string log = Log();
    const size_t header = log.rfind("\n=== Tidewell ");
    if (header == std::string::npos) return log;
    // The search starts one past the line feed that the match begins with, or it would find that
    // one and not the header's end.
    const size_t end = log.find('\n', header + 1);
    return end == std::string::npos ? std::string() : log.substr(end + 1);
}

// The line {"path": "/zig.zip"} gives /zig.zip, and lines without a path are passed over. The
// order is that of the requests file, and repeated paths stay, so a test can count them.
std::vector<std::string> BuildTest::Requested() const {
    std::vector<std::string> paths;
    std::istringstream lines(read_file(requests));
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "\"path\": \"";
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const size_t end = line.find('"', at + key.size());
        paths.push_back(line.substr(at + key.size(), end - at - key.size()));
    }
    return paths;
}

// One argument a line; an argument that holds a line feed would come back as two.
std::vector<std::string> BuildTest::StandinArguments() const {
    std::vector<std::string> args;
    std::istringstream lines(read_file(dir / "standin-args.txt"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
}

void BuildTest::StartBuildAndWait(bool android) {
    launcher::StartBuild(android);
    WaitForBuild();
}

// Looks every 10 ms, 30000 times at most, about five minutes, and lets go of the lock between
// looks so that the build can change the record.
void BuildTest::WaitForBuild() {
    for (int i = 0; i < 30000; i++) {
        {
            auto lock = launcher::LockLauncher();
            if (!launcher::state.build_running) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // build_running can turn false while the thread is still finishing. After the join the tests
    // may read the record without the lock, as far as the build is concerned.
    if (launcher::state.build_thread.joinable()) launcher::state.build_thread.join();
}

// Joins with single spaces and quotes nothing: {"a", "b c"} gives "a b c". That suits comparing
// with a logged line, not running it.
std::string BuildTest::Command(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& a : arguments) line += (line.empty() ? "" : " ") + a;
    return line;
}
