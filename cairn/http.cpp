/*
 * Carries one HTTP request to a server and brings back the answer, over a plain socket or TLS.
 * HttpExchange splits the address, refuses control bytes, resolves the host, connects to the first
 * endpoint that takes it, sends head and body, then gathers the answer until its announced length
 * or the end of the connection. All socket traffic goes through a Connection, whose send_all and
 * receive hide whether OpenSSL is in between; OpenSSL reaches the same socket through a custom
 * BIO. The response's ok flag is set just before the final return, so an early return reports
 * failure and the Connection's destructor cleans up.
 */
#include "cairn/http.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "platform/net.h"

namespace cairn {

namespace {

// Keeps each length handed to SSL_write within an int, which a save bundle of hundreds of
// megabytes would strain.
constexpr size_t send_piece = 1 << 20;
constexpr size_t receive_piece = 64 * 1024;

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// One connection, plain or through TLS.
struct Connection {
    plat::NetSocket socket = plat::net_invalid;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool receive_failed = false;  // a receive ended in an error or the time-out, not the peer's close

    // The TLS objects go before the socket, because the BIO inside ssl points back at this
    // Connection. For the same reason a Connection must stay at one address once start_tls has
    // run. Partly built state is fine: each member is released only if it was set.
    ~Connection() {
        if (ssl) SSL_free(ssl);  // frees the BIO with it
        if (ctx) SSL_CTX_free(ctx);
        if (socket != plat::net_invalid) plat::net_close(socket);
    }

    // Sends everything, in pieces; false when a piece fails.
    bool send_all(const std::string& bytes) {
        // A plain send may take fewer bytes than offered, so done advances by what was really sent
        // and the loop offers the rest. An empty string sends nothing and succeeds, which is how a
        // GET passes its empty body.
        for (size_t done = 0; done < bytes.size();) {
            const size_t n = bytes.size() - done < send_piece ? bytes.size() - done : send_piece;
            i64 sent;
            if (ssl) {
                sent = SSL_write(ssl, bytes.data() + done, int(n));
            } else {
                plat::NetError e;
                sent = plat::net_send(socket, bytes.data() + done, n, nullptr, &e);
            }
            if (sent <= 0) return false;
            done += size_t(sent);
        }
        return true;
    }

    // Up to n bytes; 0 at the peer's orderly end; -1 on an error or the time-out.
    i64 receive(char* data, size_t n) {
        if (ssl) {
            const int got = SSL_read(ssl, data, int(n));
            if (got > 0) return got;
            // A result of zero or less from SSL_read does not tell an orderly close from an error;
            // SSL_get_error does. With the unexpected-EOF option set in start_tls, a connection
            // closed without a TLS close alert also counts as an orderly end.
            if (SSL_get_error(ssl, got) == SSL_ERROR_ZERO_RETURN) return 0;
            receive_failed = true;
            return -1;
        }
        plat::NetError e;
        const i64 got = plat::net_recv(socket, data, n, false, nullptr, &e);
        if (got < 0) receive_failed = true;
        return got;
    }
};

// OpenSSL reads and writes the connection through the platform's sockets.
int bio_write(BIO* bio, const char* data, int n) {
    // With no retry flag left set, OpenSSL takes a failed send as final. The sockets here block up
    // to a time-out, so there is no later moment at which to try again.
    BIO_clear_retry_flags(bio);
    auto* c = static_cast<Connection*>(BIO_get_data(bio));
    plat::NetError e;
    const i64 sent = plat::net_send(c->socket, data, size_t(n), nullptr, &e);
    return sent < 0 ? -1 : int(sent);
}

int bio_read(BIO* bio, char* data, int n) {
    BIO_clear_retry_flags(bio);
    auto* c = static_cast<Connection*>(BIO_get_data(bio));
    plat::NetError e;
    const i64 got = plat::net_recv(c->socket, data, size_t(n), false, nullptr, &e);
    return got < 0 ? -1 : int(got);
}

// OpenSSL flushes the BIO during the handshake and treats a failed flush as an error, so flush
// must answer 1 although nothing is buffered here. The other commands answer 0, meaning
// unsupported.
long bio_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write a BIO that is not marked as initialised. The Connection
    // itself is attached later, by BIO_set_data in start_tls.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    // One method table serves all connections of the process and is never freed. call_once keeps
    // two threads from building it together; if the allocation fails, the pointer stays null and
    // later https requests fail in start_tls.
    static BIO_METHOD* method;
    static std::once_flag once;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cairn socket");
        if (!method) return;
        BIO_meth_set_write(method, bio_write);
        BIO_meth_set_read(method, bio_read);
        BIO_meth_set_ctrl(method, bio_ctrl);
        BIO_meth_set_create(method, bio_create);
    });
    return method;
}

// The TLS handshake with the certificate and the host name checked.
bool start_tls(Connection* c, const std::string& host, const HttpOptions& options) {
    BIO_METHOD* method = socket_bio_method();
    if (!method) return false;
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx) return false;
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    // An answer without a length ends with the connection; its bytes are
    // judged by the caller (a download by its SHA-256).
    SSL_CTX_set_options(c->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const bool trusted = options.ca_file.empty()
                             ? SSL_CTX_set_default_verify_paths(c->ctx) == 1
                             : SSL_CTX_load_verify_locations(c->ctx, options.ca_file.c_str(), nullptr) == 1;
    if (!trusted) return false;
    // With SSL_VERIFY_PEER a client handshake fails when the certificate chain does not verify,
    // before any request bytes are sent.
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    c->ssl = SSL_new(c->ctx);
    if (!c->ssl) return false;
    BIO* bio = BIO_new(method);
    if (!bio) return false;
    BIO_set_data(bio, c);
    // The SSL object takes ownership of the BIO, given here for both reading and writing, so
    // SSL_free releases it and nothing else may.
    SSL_set_bio(c->ssl, bio, bio);
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // This call succeeds only if the host is a literal IP address, which is then matched against
    // the addresses in the certificate. Otherwise the host is a name: it is sent in the handshake
    // so that a server with several names can choose its certificate, and SSL_set1_host makes the
    // check compare it.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        if (SSL_set_tlsext_host_name(c->ssl, host.c_str()) != 1) return false;
        if (SSL_set1_host(c->ssl, host.c_str()) != 1) return false;
    }
    const bool ok = SSL_connect(c->ssl) == 1 && SSL_get_verify_result(c->ssl) == X509_V_OK;
    // SSL_get_error also looks at the thread's error queue, so entries left over from loading
    // certificates or from the handshake could make a later receive look failed.
    ERR_clear_error();
    return ok;
}

bool has_unsafe_byte(const std::string& s, bool space_allowed) {
    for (const char ch : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control bytes; UTF-8 text passes this check.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (c == ' ' && !space_allowed)) return true;
    }
    return false;
}

// The Content-Length of a head (without its blank line), or -1 without one.
i64 content_length(const std::string& head) {
    if (head.size() <= 16) return -1;
    std::string lower = head;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // The leading line end ties the match to the start of a header line, so a name that merely
    // ends in "content-length" is not taken. The pattern is 17 bytes long, hence the step to the
    // value below.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    size_t i = at + 17;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) i++;
    u64 n = 0;
    for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; i++) {
        n = n * 10 + u64(lower[i] - '0');
        if (n > (u64(1) << 62)) return i64(u64(1) << 62);  // beyond every limit
    }
    return i64(n);
}

}  // namespace

bool SplitHttpAddress(const std::string& url, HttpAddress* out) {
    *out = HttpAddress{};
    if (url.size() < 7) return false;
    std::string rest;
    if (starts_with(url, "http://")) {
        rest = url.substr(7);
        out->port = "80";
    } else if (starts_with(url, "https://")) {
        rest = url.substr(8);
        out->tls = true;
        out->port = "443";
    } else {
        return false;
    }
    const size_t slash = rest.find('/');
    out->authority = rest.substr(0, slash);
    out->path = slash == std::string::npos ? "/" : rest.substr(slash);
    const std::string& a = out->authority;
    if (!a.empty() && a[0] == '[') {
        // The brackets keep the colons of an IPv6 address apart from the one before the port. For
        // "[::1]:8443" the closing bracket is at 4, so the host is the 3 bytes "::1" and the port
        // starts at 6.
        const size_t close = a.find(']');
        out->host = a.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':') out->port = a.substr(close + 2);
    } else {
        const size_t colon = a.rfind(':');
        out->host = a.substr(0, colon);
        if (colon != std::string::npos) out->port = a.substr(colon + 1);
    }
    return true;
}

bool IsLocalNetworkAddress(bool v6, const u8 b[16]) {
    u8 v4[4];
    if (v6) {
        static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        bool is_mapped = true, is_loopback = b[15] == 1;
        for (int i = 0; i < 12; i++) is_mapped = is_mapped && b[i] == mapped[i];
        for (int i = 0; i < 15; i++) is_loopback = is_loopback && b[i] == 0;
        if (is_loopback) return true;                            // ::1
        if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7, unique local
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10, link-local
        if (!is_mapped) return false;
        for (int i = 0; i < 4; i++) v4[i] = b[12 + i];
    } else {
        for (int i = 0; i < 4; i++) v4[i] = b[i];
    }
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
           (v4[0] == 169 && v4[1] == 254);
}

HttpResponse HttpExchange(const HttpRequest& request, const HttpOptions& options) {
    HttpResponse response;
    HttpAddress address;
    if (!SplitHttpAddress(request.url, &address)) return response;
    // The address and the header lines go into the request as they are: a
    // line end or another control byte in them would change the request.
    if (has_unsafe_byte(request.url, false)) return response;
    for (const std::string& line : request.headers) {
        if (has_unsafe_byte(line, true)) return response;
    }

    std::vector<plat::NetEndpoint> endpoints;
    if (!plat::net_resolve(address.host.c_str(), address.port.c_str(), &endpoints)) return response;
    Connection c;
    bool kept_back = false;
    // Endpoints are tried in the resolver's order and the first connection is kept. A TLS failure
    // afterwards ends the exchange; the remaining endpoints are not tried.
    for (const plat::NetEndpoint& e : endpoints) {
        // The secret never goes unencrypted past the local network: such an
        // address is not even connected to.
        if (!address.tls && request.secret && !IsLocalNetworkAddress(e.ip.v6, e.ip.bytes)) {
            kept_back = true;
            continue;
        }
        c.socket = plat::net_connect_blocking(e, options.connect_timeout_ms, options.io_timeout_ms);
        if (c.socket != plat::net_invalid) break;
    }
    if (c.socket == plat::net_invalid) {
        // Reported only when no connection was made at all: a host with both a public and a local
        // address can still be served through the local one.
        response.refused_in_clear = kept_back;
        return response;
    }
    if (address.tls && !start_tls(&c, address.host, options)) return response;

    std::string head = (request.body.empty() ? "GET " : "POST ") + address.path + " HTTP/1.1\r\n";
    head += "Host: " + address.authority + "\r\n";
    head += "Connection: close\r\n";
    head += "User-Agent: cairn\r\n";
    head += "Accept-Encoding: identity\r\n";
    if (!request.body.empty()) {
        head += "Content-Type: application/zip\r\n";
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    for (const std::string& line : request.headers) head += line + "\r\n";
    head += "\r\n";
    if (!c.send_all(head) || !c.send_all(request.body)) return response;

    std::string answer;
    size_t head_size = std::string::npos;
    i64 length = -1;
    u64 expected = 0;
    char piece[receive_piece];
    for (;;) {
        // Checked before each receive, so a peer that keeps the connection open after the
        // announced length does not hold the exchange until the time-out.
        if (length >= 0 && answer.size() >= expected) break;
        const i64 got = c.receive(piece, sizeof piece);
        if (got <= 0) break;
        const size_t before = answer.size();
        answer.append(piece, size_t(got));
        if (head_size == std::string::npos) {
            // The blank line may be split between two pieces, so the search goes back 3 bytes.
            // With 100 bytes held before this piece it starts at 97 and finds a blank line whose
            // last byte has just arrived.
            const size_t from = before >= 3 ? before - 3 : 0;
            const size_t blank = answer.size() >= 4 ? answer.find("\r\n\r\n", from) : std::string::npos;
            if (blank == std::string::npos) {
                if (answer.size() > http_head_max) return response;
                continue;
            }
            head_size = blank;
            length = content_length(answer.substr(0, head_size));
            // Refuses an oversized body from its announcement alone, before the rest of it is
            // received into memory.
            if (length >= 0 && u64(length) > options.body_max) return response;
            // The total size to wait for, with 4 for the blank line: a head of 150 bytes and a
            // length of 20 make 174.
            expected = head_size + 4 + u64(length >= 0 ? length : 0);
        }
        if (length < 0 && answer.size() - head_size - 4 > options.body_max) return response;
    }
    // Only the announced length or the peer's orderly end completes an
    // answer; an error or the time-out leaves it cut short.
    const bool complete = length >= 0 ? answer.size() >= expected : !c.receive_failed;
    if (answer.size() <= 6 || !starts_with(answer, "HTTP/1.") || head_size == std::string::npos || !complete) {
        return response;
    }
    i32 status = 0;
    // The status starts at index 9, after "HTTP/1.1 " with its space. Stopping before index 18
    // allows at most nine digits, which fit in an i32.
    for (size_t i = 9; i < answer.size() && i < 18 && answer[i] >= '0' && answer[i] <= '9'; i++) {
        status = status * 10 + (answer[i] - '0');
    }
    response.ok = true;
    response.status = status;
    // Bytes received beyond the announced length are dropped here.
    response.body = length >= 0 ? answer.substr(head_size + 4, size_t(length)) : answer.substr(head_size + 4);
    return response;
}

HttpResponse HttpSocketTransport(const HttpRequest& request) {
    return HttpExchange(request, HttpOptions{});
}

}  // namespace cairn
