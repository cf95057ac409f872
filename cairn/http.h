// The save-sync client's HTTP: one request and one answer per connection.
// The client hands each request to a transport, a function from request to
// response; the built-in one speaks HTTP/1.1 over plain TCP for http://
// addresses and over TLS (the certificate and host name checked against the
// system's certificate store) for https:// ones.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace cairn {

struct HttpRequest {
    std::string url;                   // "http://" or "https://", the authority, the path with its query
    std::string body;                  // not empty: a POST of it; empty: a GET
    std::vector<std::string> headers;  // extra "Name: value" lines, without line ends
    // The request carries a secret (the device's token): over plain HTTP it
    // goes only to a peer on this computer or the local network.
    bool secret = false;
};

struct HttpResponse {
    bool ok = false;  // a complete HTTP/1 answer came, whatever its status
    i32 status = 0;   // 0 unless ok
    std::string body;
    // Nothing was sent: the request is secret, the address plain HTTP, and
    // the host has no address on this computer or the local network that
    // took the connection (its other addresses are not tried).
    bool refused_in_clear = false;
};

using HttpTransport = std::function<HttpResponse(const HttpRequest&)>;

// The most bytes of a save bundle: the save collection's 512 MiB of files
// and, for each of its at most 2000 files, the ZIP headers with a name of the
// longest length.
constexpr u64 bundle_data_max = u64(512) << 20;
constexpr u64 bundle_files_max = 2000;
constexpr u64 bundle_bytes_max = bundle_data_max + bundle_files_max * (30 + 46 + 2 * 255) + 22;
// The most bytes of an answer's head.
constexpr u64 http_head_max = 64 * 1024;

struct HttpOptions {
    int connect_timeout_ms = 3000;    // each address
    int io_timeout_ms = 30000;        // each send and receive
    u64 body_max = bundle_bytes_max;  // a longer answer (announced or received) fails
    std::string ca_file;              // https: a PEM file of trusted certificates in place of the system's store
};

// One exchange: {false, 0, empty} when the address is not usable, the host
// is not found or does not connect, a send fails, or the answer is missing,
// not HTTP/1, cut short, over the limits or ended by the time-out.
HttpResponse HttpExchange(const HttpRequest& request, const HttpOptions& options);
// The built-in transport: HttpExchange with the default options.
HttpResponse HttpSocketTransport(const HttpRequest& request);

// Whether an address belongs to this computer or the local network:
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) and link-local
// (169.254/16, fe80::/10), IPv4 also in its IPv6-mapped form.
bool IsLocalNetworkAddress(bool v6, const u8 bytes[16]);

// The parts of an address: scheme ("http" or "https"), the authority as
// written, host (without brackets), port (the scheme's when none is given)
// and path with query ("/" when none). False for any other scheme or an
// address under 7 characters.
struct HttpAddress {
    bool tls = false;
    std::string authority, host, port, path;
};
bool SplitHttpAddress(const std::string& url, HttpAddress* out);

}  // namespace cairn
