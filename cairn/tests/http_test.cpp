// The built-in HTTP transport against the reference save server over
// loopback: the request it sends byte for byte, how it reads and judges
// answers (lengths, cut bodies, time-outs, limits), every fault the server
// can play, TLS with its certificate checks, and the token kept off plain
// HTTP outside the local network.
#include "cairn/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "cairn/records.h"
#include "platform/net.h"
#include "save_server_process.h"
#include "temp_folder.h"

using namespace cairn;

namespace {

class Http : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempFolder>("http");
        server_ = std::make_unique<SaveServerProcess>(dir_->file("root"), "--stall 3");
        ASSERT_GT(server_->port(), 0);
        host_ = "127.0.0.1:" + std::to_string(server_->port());
    }

    HttpRequest get(const std::string& path) const {
        HttpRequest r;
        r.url = server_->url() + path;
        return r;
    }

    // A raw answer played by the server for the next request.
    HttpResponse raw(const std::string& answer, double hold = 0, const HttpOptions& options = {}) {
        server_->fault("raw", 1, answer, hold);
        return HttpExchange(get("/x"), options);
    }

    std::unique_ptr<TempFolder> dir_;
    std::unique_ptr<SaveServerProcess> server_;
    std::string host_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void expect_failed(const HttpResponse& r, const std::string& what) {
    EXPECT_FALSE(r.ok) << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.body, "") << what;
}

}  // namespace

TEST_F(Http, TheRequestHeadIsExactlyInItsOrder) {
    HttpRequest r = get("/v1/saves/g/saves?limit=1");
    r.headers = {"Authorization: Bearer t0k", "X-Two: 2"};
    const HttpResponse answer = HttpExchange(r, {});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 401);  // that token is no device's

    HttpRequest post = get("/v1/saves/g/saves?base=7");
    post.body = "abc";
    post.headers = {"X-Sha256: " + Sha256Hex("abc")};
    EXPECT_TRUE(HttpExchange(post, {}).ok);

    EXPECT_TRUE(HttpSocketTransport(get("")).ok);  // no path: "/"

    const std::vector<std::string> heads = server_->heads();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0], "GET /v1/saves/g/saves?limit=1 HTTP/1.1\r\nHost: " + host_ +
                            "\r\nConnection: close\r\nUser-Agent: cairn\r\nAccept-Encoding: identity\r\n"
                            "Authorization: Bearer t0k\r\nX-Two: 2\r\n\r\n");
    EXPECT_EQ(heads[1], "POST /v1/saves/g/saves?base=7 HTTP/1.1\r\nHost: " + host_ +
                            "\r\nConnection: close\r\nUser-Agent: cairn\r\nAccept-Encoding: identity\r\n"
                            "Content-Type: application/zip\r\nContent-Length: 3\r\nX-Sha256: " +
                            Sha256Hex("abc") + "\r\n\r\n");
    EXPECT_EQ(heads[2], "GET / HTTP/1.1\r\nHost: " + host_ +
                            "\r\nConnection: close\r\nUser-Agent: cairn\r\nAccept-Encoding: identity\r\n\r\n");
    const std::vector<std::string> bodies = server_->body_hashes();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[1], Sha256Hex("abc"));
}

TEST_F(Http, AddressesItCannotUseSendNothing) {
    const std::string port = std::to_string(server_->port());
    const std::string refused[] = {
        "",
        "http:/",
        "http:",
        "HTTP://127.0.0.1:" + port + "/",
        "ftp://127.0.0.1:" + port + "/",
        "127.0.0.1:" + port,
        "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",  // a line end would change the request
        "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/" + std::string("\0x", 2),
        "http://no-such-host.invalid/",
        "http://127.0.0.1:1/",  // nothing listens there
        "http://[127.0.0.1:" + port + "/",
    };
    for (const std::string& url : refused) {
        HttpRequest r;
        r.url = url;
        expect_failed(HttpSocketTransport(r), url);
    }
    HttpRequest r = get("/");
    r.headers = {"X-Note: a\r\nX-Injected: 1"};
    expect_failed(HttpSocketTransport(r), "a header with a line end");
    EXPECT_TRUE(server_->heads().empty());
}

TEST_F(Http, AddressesSplitIntoHostPortAndPath) {
    const struct {
        std::string url;
        bool ok, tls;
        std::string authority, host, port, path;
    } cases[] = {
        {"http://h", true, false, "h", "h", "80", "/"},
        {"http://h:8080/a/b?x=1&y", true, false, "h:8080", "h", "8080", "/a/b?x=1&y"},
        {"https://h/p", true, true, "h", "h", "443", "/p"},
        {"http://[::1]:9/p", true, false, "[::1]:9", "::1", "9", "/p"},
        {"http://[fe80::1]/", true, false, "[fe80::1]", "fe80::1", "80", "/"},
        {"http://[::1", true, false, "[::1", "::1", "80", "/"},
        {"http://a:b:c/", true, false, "a:b:c", "a:b", "c", "/"},
        {"http://", true, false, "", "", "80", "/"},
        {"http:/", false, false, "", "", "", ""},
        {"https:/", false, false, "", "", "", ""},
        {"Http://h", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        HttpAddress a;
        EXPECT_EQ(SplitHttpAddress(c.url, &a), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(a.tls, c.tls) << c.url;
        EXPECT_EQ(a.authority, c.authority) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.path, c.path) << c.url;
    }
}

TEST_F(Http, TheBracketedLoopbackLiteralConnectsWhenTheServerTakesIt) {
    // The server listens on IPv4 only: the IPv6 literal finds nothing, the
    // mapped form of 127.0.0.1 is not offered by the resolver as a v4 address.
    HttpRequest r;
    r.url = "http://[::1]:" + std::to_string(server_->port()) + "/";
    expect_failed(HttpSocketTransport(r), r.url);
    r.url = "http://localhost:" + std::to_string(server_->port()) + "/";
    const HttpResponse answer = HttpSocketTransport(r);
    EXPECT_TRUE(answer.ok);  // localhost's IPv4 address, after its IPv6 one refused
    ASSERT_EQ(server_->heads().size(), 1u);
    EXPECT_NE(server_->heads()[0].find("Host: localhost:" + std::to_string(server_->port()) + "\r\n"),
              std::string::npos);
}

TEST(HttpIpv6, ABracketedLiteralKeepsItsBracketsOnTheHostLine) {
    if (!SaveServerProcess::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    TempFolder dir("http6");
    SaveServerProcess server(dir.file("root"), "--ipv6");
    ASSERT_GT(server.port(), 0);
    const std::string authority = "[::1]:" + std::to_string(server.port());
    HttpRequest r;
    r.url = "http://" + authority + "/v1/saves/g/saves?limit=1";
    r.secret = true;  // ::1 is this computer
    const HttpResponse answer = HttpSocketTransport(r);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 401);
    const std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\nConnection")),
              "GET /v1/saves/g/saves?limit=1 HTTP/1.1\r\nHost: " + authority);
}

TEST_F(Http, ContentLengthInAnyCaseEndsTheBodyAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    // The server holds the connection open for 20 s after 8 body bytes.
    const HttpResponse r = raw("HTTP/1.1 200 OK\r\nX-A: b\r\ncOnTeNt-LeNgTh:   5\r\n\r\n12345678", 20);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "12345");
}

TEST_F(Http, AnswersAreJudgedAsHttp1) {
    const struct {
        std::string answer;
        bool ok;
        i32 status;
        std::string body;
    } cases[] = {
        {"HTTP/1.0 404 Not Found\r\n\r\nabc", true, 404, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b'), false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n1234567", true, 200, "1234567"},  // not a length line
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true, 200, ""},  // no digits: 0
        {"HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
        {"HTTP/1.1 abc\r\n\r\n", true, 0, ""},
        {"HTTP/2 200\r\n\r\nbody", false, 0, ""},
        {"220 ready for you\r\n\r\n", false, 0, ""},
        {"http/1.1 200 OK\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, 0, ""},  // the head never ends
        {"HTTP/1", false, 0, ""},
        {"", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, 200,
         "3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = raw(c.answer);
        EXPECT_EQ(r.ok, c.ok) << c.answer;
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.body, c.body) << c.answer;
    }
}

TEST_F(Http, AnswersBeyondTheLimitsAreRefused) {
    HttpOptions small;
    small.body_max = 10;
    expect_failed(raw("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890", 0, small), "announced");
    EXPECT_TRUE(raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 0, small).ok);
    expect_failed(raw("HTTP/1.1 200 OK\r\n\r\n01234567890", 0, small), "received without a length");
    EXPECT_TRUE(raw("HTTP/1.1 200 OK\r\n\r\n0123456789", 0, small).ok);
    // A length beyond the bundle limit is refused with the default limits
    // before any of it is read.
    expect_failed(raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 20), "huge");
    expect_failed(raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_bytes_max + 1) + "\r\n\r\n", 20),
                  "one over");
    // A head that never ends is refused once it passes its limit.
    expect_failed(raw("HTTP/1.1 200 OK\r\n" + std::string(http_head_max + 10, 'h')), "long head");
}

TEST_F(Http, EveryFaultOfTheServerFailsWithoutAHang) {
    HttpOptions quick;
    quick.io_timeout_ms = 400;
    quick.body_max = 1 << 20;
    const struct {
        const char* fault;
        bool ok;
        i32 status;
    } cases[] =
        {
            {"close", false, 0},           {"lost-answer", false, 0}, {"close-mid", false, 0},
            {"short", false, 0},           {"stall", false, 0},       {"stall-body", false, 0},
            {"stall-no-length", false, 0},  // cut off by the time-out: never a part taken for the whole
            {"garbage", false, 0},         {"huge-length", false, 0}, {"endless", false, 0},
            {"status500", true, 500},      {"no-length", true, 401},  // ended by the close: the whole answer
        };
    for (const auto& c : cases) {
        server_->fault(c.fault, 1);
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse r = HttpExchange(get("/v1/saves/g/saves?limit=1"), quick);
        EXPECT_LT(seconds_since(start), 5.0) << c.fault;
        EXPECT_EQ(r.ok, c.ok) << c.fault;
        EXPECT_EQ(r.status, c.status) << c.fault;
        if (!c.ok) {
            EXPECT_EQ(r.body, "") << c.fault;
        }
        if (std::string(c.fault) == "no-length") {
            EXPECT_NE(r.body.find("unauthorized"), std::string::npos);
        }
    }
    // The server is still well after all of it.
    EXPECT_EQ(HttpExchange(get("/v1/saves/g/saves?limit=1"), quick).status, 401);
}

namespace {

// A listener on 127.0.0.1 whose queue of connections is full: a further
// connection is never taken (its SYN goes unanswered) until it gives up.
class FullListener {
public:
    FullListener() {
        plat::NetError e;
        for (u16 port = 20000 + u16(std::random_device()() % 20000), tries = 0; tries < 200; tries++, port++) {
            listener_ = plat::net_socket(true, &e);
            if (listener_ != plat::net_invalid && plat::net_bind(listener_, {plat::net_loopback, port}, &e) &&
                plat::net_listen(listener_, 0, &e)) {
                port_ = port;
                break;
            }
            plat::net_close(listener_);
            listener_ = plat::net_invalid;
        }
        std::vector<plat::NetEndpoint> to;
        if (!port_ || !plat::net_resolve("127.0.0.1", std::to_string(port_).c_str(), &to) || to.empty()) return;
        // Connections that are taken into the queue until one is not.
        for (int i = 0; i < 16; i++) {
            const plat::NetSocket s = plat::net_connect_blocking(to[0], 300, 300);
            if (s == plat::net_invalid) {
                full_ = true;
                return;
            }
            queued_.push_back(s);
        }
    }
    ~FullListener() {
        for (plat::NetSocket s : queued_) plat::net_close(s);
        if (listener_ != plat::net_invalid) plat::net_close(listener_);
    }
    bool full() const { return full_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/saves/g/saves"; }

private:
    plat::NetSocket listener_ = plat::net_invalid;
    std::vector<plat::NetSocket> queued_;
    u16 port_ = 0;
    bool full_ = false;
};

}  // namespace

// The connection's time-out governs the connection, the other one each
// receive: a host that never takes the connection is given up after the
// first, a server that takes it and says nothing is waited for as long as
// the second allows.
TEST_F(Http, EachTimeOutGovernsItsOwnWait) {
    FullListener silent_host;
    ASSERT_TRUE(silent_host.full()) << "no listener here keeps a connection waiting";
    HttpOptions options;
    options.connect_timeout_ms = 200;
    options.io_timeout_ms = 20000;
    HttpRequest r;
    r.url = silent_host.url();
    auto start = std::chrono::steady_clock::now();
    expect_failed(HttpExchange(r, options), "a connection never taken");
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_LT(seconds_since(start), 10.0);

    // Silent for 2 s, then closed: waited for all of it, not given up after 200 ms.
    server_->fault("raw", 1, "", 2.0);
    start = std::chrono::steady_clock::now();
    expect_failed(HttpExchange(get("/x"), options), "a silent server");
    EXPECT_GE(seconds_since(start), 1.9);
}

// The built-in transport waits 3 s for a connection and 30 s for each
// receive: both waits seen on the real clock, side by side.
TEST_F(Http, TheBuiltInTransportWaits3SecondsToConnectAnd30ForAnAnswer) {
    const HttpOptions defaults;
    EXPECT_EQ(defaults.connect_timeout_ms, 3000);
    EXPECT_EQ(defaults.io_timeout_ms, 30000);
    FullListener silent_host;
    ASSERT_TRUE(silent_host.full()) << "no listener here keeps a connection waiting";
    server_->fault("raw", 1, "", 4.0);
    double connect_s = 0, answer_s = 0;
    std::thread connect([&] {
        HttpRequest r;
        r.url = silent_host.url();
        const auto start = std::chrono::steady_clock::now();
        expect_failed(HttpSocketTransport(r), "a connection never taken");
        connect_s = seconds_since(start);
    });
    const auto start = std::chrono::steady_clock::now();
    expect_failed(HttpSocketTransport(get("/x")), "a server silent for 4 s");
    answer_s = seconds_since(start);
    connect.join();
    EXPECT_GE(connect_s, 2.9);
    EXPECT_LT(connect_s, 20.0);
    EXPECT_GE(answer_s, 3.9);  // still waiting after 3 s: the server's close ended it
}

TEST_F(Http, ATokenStaysOffPlainHttpOutsideTheLocalNetwork) {
    HttpRequest r = get("/v1/saves/g/saves?limit=1");
    r.secret = true;
    r.headers = {"Authorization: Bearer t0k"};
    const HttpResponse local = HttpSocketTransport(r);
    EXPECT_TRUE(local.ok);  // loopback is this computer
    EXPECT_FALSE(local.refused_in_clear);

    // A public address is not even connected to (nothing here would answer).
    for (const char* url :
         {"http://198.51.100.7:8711/v1/saves/g/saves", "http://[2001:db8::1]:8711/x", "http://8.8.8.8/"}) {
        r.url = url;
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse far = HttpSocketTransport(r);
        EXPECT_LT(seconds_since(start), 1.0) << url;
        EXPECT_FALSE(far.ok) << url;
        EXPECT_TRUE(far.refused_in_clear) << url;
    }
    // Without a secret the same address is simply tried (and fails here).
    HttpOptions quick;
    quick.connect_timeout_ms = 100;
    r.secret = false;
    r.url = "http://198.51.100.7:8711/";
    EXPECT_FALSE(HttpExchange(r, quick).refused_in_clear);
}

TEST(HttpAddresses, LocalNetworkAddresses) {
    const struct {
        bool v6;
        std::vector<u8> bytes;
        bool local;
    } cases[] = {
        {false, {127, 0, 0, 1}, true},
        {false, {127, 255, 1, 2}, true},
        {false, {10, 1, 2, 3}, true},
        {false, {172, 16, 0, 1}, true},
        {false, {172, 31, 255, 255}, true},
        {false, {172, 32, 0, 1}, false},
        {false, {172, 15, 0, 1}, false},
        {false, {192, 168, 1, 20}, true},
        {false, {192, 169, 1, 20}, false},
        {false, {169, 254, 3, 4}, true},
        {false, {100, 64, 0, 1}, false},
        {false, {8, 8, 8, 8}, false},
        {false, {0, 0, 0, 0}, false},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {true, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {true, {0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {true, {0xFD, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {true, {0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
        {true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1}, true},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 8, 8, 4, 4}, false},
    };
    for (const auto& c : cases) {
        u8 b[16] = {};
        for (size_t i = 0; i < c.bytes.size(); i++) b[i] = c.bytes[i];
        EXPECT_EQ(IsLocalNetworkAddress(c.v6, b), c.local) << int(c.bytes[0]) << "." << int(c.bytes[1]);
    }
}

// HTTPS against the reference server with a certificate made for the test.
class Https : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<TempFolder>("https");
        cert_ = dir_->file("cert.pem");
        const std::string key = dir_->file("key.pem");
        const std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj '/CN=cairn test' -addext 'subjectAltName=IP:127.0.0.1' -keyout '" +
            key + "' -out '" + cert_ + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
        server_ = std::make_unique<SaveServerProcess>(dir_->file("root-tls"), "--tls '" + cert_ + "' '" + key + "'");
        ASSERT_GT(server_->port(), 0);
    }

    std::unique_ptr<TempFolder> dir_;
    std::string cert_;
    std::unique_ptr<SaveServerProcess> server_;
};

TEST_F(Https, TheCertificateAndHostNameAreChecked) {
    HttpRequest r;
    r.url = server_->url(true) + "/v1/saves/g/saves?limit=1";
    r.secret = true;
    r.headers = {"Authorization: Bearer t0k"};
    // The system's store does not know the test's certificate.
    expect_failed(HttpSocketTransport(r), "unknown certificate");

    HttpOptions trusted;
    trusted.ca_file = cert_;
    const HttpResponse answer = HttpExchange(r, trusted);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.body.find("unauthorized"), std::string::npos);
    EXPECT_FALSE(answer.refused_in_clear);

    // The certificate names 127.0.0.1, not localhost.
    r.url = "https://localhost:" + std::to_string(server_->port()) + "/";
    expect_failed(HttpExchange(r, trusted), "another host name");

    // Plain HTTP to the TLS port gets no HTTP answer.
    r.url = server_->url(false) + "/";
    HttpOptions quick;
    quick.io_timeout_ms = 500;
    expect_failed(HttpExchange(r, quick), "plain to a TLS port");

    // A CA file that cannot be read trusts nothing.
    trusted.ca_file = dir_->file("missing.pem");
    r.url = server_->url(true) + "/";
    expect_failed(HttpExchange(r, trusted), "no CA file");
}

TEST_F(Https, ABodyGoesBothWaysOverTls) {
    const std::string token = SaveServerProcess::add_device(dir_->file("root-tls"), "laptop");
    std::string bundle(300000, '\0');
    for (size_t i = 0; i < bundle.size(); i++) bundle[i] = char(i * 13 + i / 1000);
    HttpRequest post;
    post.url = server_->url(true) + "/v1/saves/g/saves?base=0";
    post.body = bundle;
    post.headers = {"Authorization: Bearer " + token, "X-Sha256: " + Sha256Hex(bundle)};
    HttpOptions trusted;
    trusted.ca_file = cert_;
    const HttpResponse created = HttpExchange(post, trusted);
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.status, 201) << created.body;

    HttpRequest get;
    get.url = server_->url(true) + "/v1/saves/g/saves/1";
    get.headers = {"Authorization: Bearer " + token};
    const HttpResponse back = HttpExchange(get, trusted);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, bundle);
}
