// The save server's protocol: save_server.json's rules, the URLs and header
// lines of every call, how each answer is read and worded (through a
// transport that plays answers), and the calls against the reference server.
#include "cairn/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "cairn/bundle.h"
#include "cairn/records.h"
#include "platform/clock.h"
#include "save_server_process.h"
#include "temp_folder.h"

using namespace cairn;

namespace {

// The config tests compare whole messages, so a change of wording in the client has to be made
// here too.
const std::string url_message = "\"url\" must be the server's address, like http://192.168.1.20:8711";
const std::string token_message = "\"token\" is missing (the server prints one with add-device)";

// A transport that keeps each request and plays the next answer.
struct Played {
    std::vector<HttpRequest> requests;
    HttpResponse next;
};

// The transport holds the same Played as the test, so a test can change the next answer after the
// server is built and read the requests afterwards. Copies of the SaveServer share it as well.
SaveServer played_server(std::shared_ptr<Played> played) {
    SaveServer s;
    s.url = "http://192.168.1.20:8711";
    s.token = "t0k";
    s.port_version = "tidewell 0.1";
    s.config_path = "/home/p/user/save_server.json";
    s.transport = [played](const HttpRequest& r) {
        played->requests.push_back(r);
        return played->next;
    };
    return s;
}

// ok means that an HTTP answer arrived, whatever its status. A default HttpResponse has it unset
// and stands for no connection at all.
HttpResponse answer(i32 status, const std::string& body) {
    HttpResponse r;
    r.ok = true;
    r.status = status;
    r.body = body;
    return r;
}

// Gives the newest revision's answer as raw JSON. Nothing is escaped, and more must bring its own
// leading comma because it lands inside the head object.
std::string head_json(i32 rev, const std::string& sha, const std::string& more = "") {
    return "{\"head\": {\"rev\": " + std::to_string(rev) + ", \"size\": 3, \"sha256\": \"" + sha +
           "\", \"device\": \"laptop\", \"uploaded\": \"2026-05-01T18:30:00Z\", \"note\": \"n\", "
           "\"port_version\": \"pv\"" +
           more + "}}";
}

// The SHA-256 of "abc", the body that the played uploads send and the played download returns, so
// the hash checks work on a real match.
const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(ServerConfig, TheFilesRules) {
    TempFolder dir("config");
    const std::string path = dir.file("save_server.json");
    const struct {
        std::string text;
        bool ok;
        // The url expected from a row that loads, otherwise the exact error.
        std::string error_or_url;
    } cases[] = {
        {"{\"url\": \"http://nas:8711///\", \"token\": \"t\"}", true, "http://nas:8711"},
        {"{\"url\": \"https://saves.example\", \"token\": \"t\", \"device\": \"\"}", true, "https://saves.example"},
        {"{\"url\": \"http://\", \"token\": \"t\"}", true, "http://"},
        {"{\"url\": \"http:///\", \"token\": \"t\"}", true, "http://"},
        {"{\"url\": \"///\", \"token\": \"t\"}", false, url_message},
        {"{\"url\": \"\", \"token\": \"t\"}", false, url_message},
        {"{\"token\": \"t\"}", false, url_message},
        {"{\"url\": \"ftp://nas\", \"token\": \"t\"}", false, url_message},
        {"{\"url\": \"http:/nas\", \"token\": \"t\"}", false, url_message},
        {"{\"url\": \"HTTP://nas\", \"token\": \"t\"}", false, url_message},
        {"{\"url\": \"https:/\", \"token\": \"t\"}", false, url_message},
        {"{\"url\": 5, \"token\": \"t\"}", false, url_message},
        {"{\"url\": \"http://nas\", \"token\": \"\"}", false, token_message},
        {"{\"url\": \"http://nas\", \"token\": 12}", false, token_message},
        {"{\"url\": \"http://nas\"}", false, token_message},
        {"{\"url\": \"ftp://nas\", \"token\": \"\"}", false, url_message},  // the url first
        {"[\"http://nas\"]", false, "it is not a JSON object"},
        {"{\"url\": \"http://nas\", \"token\": \"t\"", false, "it is not a JSON object"},
        {"", false, "it is not a JSON object"},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        ServerConfig config;
        std::string error;
        EXPECT_EQ(LoadServerConfig(path, &config, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(config.url, c.error_or_url) << c.text;
            EXPECT_EQ(config.token, "t") << c.text;
        } else {
            EXPECT_EQ(error, c.error_or_url) << c.text;
        }
    }
    // The device name is read when given, and a member the client does not know, here x, does not
    // make the file fail.
    std::ofstream(path, std::ios::trunc) << "{\"url\":\"http://nas\",\"token\":\"t\",\"device\":\"desk\",\"x\":1}";
    ServerConfig config;
    std::string error;
    ASSERT_TRUE(LoadServerConfig(path, &config, &error));
    EXPECT_EQ(config.device, "desk");
    // A file that cannot be opened has an error of its own, apart from one that opens but holds no
    // JSON object.
    EXPECT_FALSE(LoadServerConfig(dir.file("missing.json"), &config, &error));
    EXPECT_EQ(error, "cannot read it");
}

TEST(ServerProtocol, TheUrlsOfEveryCall) {
    EXPECT_EQ(SavesUrl("http://u", "g", "saves"), "http://u/v1/saves/g/saves");
    auto played = std::make_shared<Played>();
    const SaveServer s = played_server(played);
    Revision r;
    std::string bytes, error;
    // No answer was set, so these calls all end without a connection. Their results are ignored:
    // only the requests they leave behind are looked at.
    s.LatestRevision("g", "saves", &r, &error);
    Revision twelve;
    twelve.rev = 12;
    s.DownloadRevision("g", "saves", twelve, &bytes, &error);
    // A base below zero is sent as 0, so -5 gives base=0. The force part is added only when asked
    // for, as the next upload shows by leaving it out.
    s.UploadBundle("g", "saves", "abc", -5, true, "", &r, &error);
    s.UploadBundle("g", "saves", "abc", 7, false, "", &r, &error);
    ASSERT_EQ(played->requests.size(), 4u);
    EXPECT_EQ(played->requests[0].url, "http://192.168.1.20:8711/v1/saves/g/saves?limit=1");
    EXPECT_EQ(played->requests[1].url, "http://192.168.1.20:8711/v1/saves/g/saves/12");
    EXPECT_EQ(played->requests[2].url, "http://192.168.1.20:8711/v1/saves/g/saves?base=0&force=1");
    EXPECT_EQ(played->requests[3].url, "http://192.168.1.20:8711/v1/saves/g/saves?base=7");
    // The token line has to come first in each call, since the checks here and in the header test
    // find lines by their index.
    for (const HttpRequest& q : played->requests) {
        EXPECT_TRUE(q.secret);
        ASSERT_FALSE(q.headers.empty());
        EXPECT_EQ(q.headers[0], "Authorization: Bearer t0k");
    }
    // Asking for the newest revision sends no line besides the token and no body; the hash, time
    // and note belong to uploads.
    EXPECT_EQ(played->requests[0].headers.size(), 1u);
    EXPECT_EQ(played->requests[0].body, "");
    EXPECT_EQ(played->requests[2].body, "abc");
}

TEST(ServerProtocol, TheUploadsHeaderLines) {
    auto played = std::make_shared<Played>();
    SaveServer s = played_server(played);
    Revision r;
    std::string error;
    // The note starts with a space on purpose: unencoded, it would run into the blank after the
    // header's colon and could be lost.
    s.UploadBundle("g", "saves", "abc", 1, false, " ok", &r, &error);
    s.port_version = "";
    s.UploadBundle("g", "saves", "abc", 1, false, "", &r, &error);
    ASSERT_EQ(played->requests.size(), 2u);
    const std::vector<std::string>& full = played->requests[0].headers;
    // The token, hash and time are always sent, then the port version and the note, which makes
    // five lines here. An empty port version or note drops its line instead of sending it without
    // a value, which leaves three below.
    ASSERT_EQ(full.size(), 5u);
    EXPECT_EQ(full[1], "X-Sha256: " + sha_abc);
    // The time comes from the clock, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(full[2], std::regex("X-Client-Time: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << full[2];
    EXPECT_EQ(full[3], "X-Port-Version: tidewell 0.1");
    EXPECT_EQ(full[4], "X-Note: %20ok");
    const std::vector<std::string>& bare = played->requests[1].headers;
    ASSERT_EQ(bare.size(), 3u);  // no note, no port version
    EXPECT_EQ(bare[1], "X-Sha256: " + sha_abc);
}

// Letters, digits and - . _ ~ stay as they are; the other bytes here become % and two upper-case
// hex digits. It works on bytes, not characters, so the two bytes of an e with an accent, C3 A9,
// give %C3%A9.
TEST(ServerProtocol, NotesArePercentEncoded) {
    EXPECT_EQ(PercentEncode(" ok"), "%20ok");
    EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
    // The line break must be encoded too: sent raw, it would end the X-Note line and begin another
    // header.
    EXPECT_EQ(PercentEncode("caf\xC3\xA9/+%\r\n"), "caf%C3%A9%2F%2B%25%0D%0A");
    // The length is given because a plain literal would end at its zero byte.
    EXPECT_EQ(PercentEncode(std::string("\0\xFF", 2)), "%00%FF");
    EXPECT_EQ(PercentEncode(""), "");
}

// A 200 counts only with a usable head: a hash of 63 digits, a rev of 0 or a missing head are
// errors. A 404 means no saves only when its JSON says no_saves; another JSON 404 is an error, and
// one that is not JSON adds the question about the address. A 401 is decided by the status alone,
// whatever its body.
TEST(ServerProtocol, TheNewestRevisionsAnswers) {
    auto played = std::make_shared<Played>();
    const SaveServer s = played_server(played);
    const struct {
        HttpResponse response;
        ServerResult result;
        // Empty means that the call must leave the caller's error text alone.
        std::string error;
    } cases[] = {
        {answer(200, head_json(3, sha_abc)), ServerResult::Ok, ""},
        {answer(200, head_json(3, sha_abc.substr(1))), ServerResult::Error,
         "the server's answer has no revision in it"},
        {answer(200, head_json(0, sha_abc)), ServerResult::Error, "the server's answer has no revision in it"},
        {answer(200, "{}"), ServerResult::Error, "the server's answer has no revision in it"},
        {answer(200, "oops"), ServerResult::Error, "the server's answer has no revision in it"},
        {answer(404, "{\"error\": \"no_saves\"}"), ServerResult::NotFound, ""},
        {answer(404, "{\"error\": \"other\"}"), ServerResult::Error, "the server answered 404"},
        {answer(404, "{\"error\": \"no_saves\", \"message\": \"m\"}"), ServerResult::NotFound, ""},
        {answer(404, "<html>"), ServerResult::Error,
         "the server answered 404 (is http://192.168.1.20:8711 a cairn server?)"},
        {answer(500, "{\"message\": \"the disk is full\"}"), ServerResult::Error,
         "the server answered 500: the disk is full"},
        {answer(500, "{\"message\": \"\"}"), ServerResult::Error, "the server answered 500"},
        {answer(401, "{}"), ServerResult::Unauthorized, "the server does not know this device's token"},
        {answer(401, "x"), ServerResult::Unauthorized, "the server does not know this device's token"},
        {HttpResponse{}, ServerResult::Offline, "no connection to http://192.168.1.20:8711"},
    };
    for (const auto& c : cases) {
        played->next = c.response;
        Revision r;
        // A rev and an error that no answer contains show whether the call wrote to them.
        r.rev = 99;
        std::string error = "untouched";
        EXPECT_EQ(s.LatestRevision("g", "saves", &r, &error), c.result) << c.response.body;
        EXPECT_EQ(error, c.error.empty() ? "untouched" : c.error) << c.response.body;
        if (c.result == ServerResult::Ok) {
            EXPECT_EQ(r.rev, 3);
            EXPECT_EQ(r.size, 3u);
            EXPECT_EQ(r.sha256, sha_abc);
            EXPECT_EQ(r.device, "laptop");
            EXPECT_EQ(r.uploaded, "2026-05-01T18:30:00Z");
            EXPECT_EQ(r.note, "n");
            EXPECT_EQ(r.port_version, "pv");
        } else if (c.response.status != 200) {
            EXPECT_EQ(r.rev, 0);  // reset at the start
        }
    }
}

TEST(ServerProtocol, ATokenKeptOffPlainHttpSaysWhatToDo) {
    auto played = std::make_shared<Played>();
    const SaveServer s = played_server(played);
    // ok is still unset here, so this flag has to be looked at before the reading as no
    // connection. Otherwise the user would be told that the server is offline, not that the
    // address needs https.
    played->next.refused_in_clear = true;
    Revision r;
    std::string error;
    EXPECT_EQ(s.LatestRevision("g", "saves", &r, &error), ServerResult::Error);
    // The message names the file to edit, taken from the server's config_path.
    EXPECT_EQ(error,
              "the token is not sent over plain HTTP to a server outside this computer and the local network "
              "(use an https:// address in /home/p/user/save_server.json)");
}

TEST(ServerProtocol, ADownloadIsCheckedByItsSha256) {
    auto played = std::make_shared<Played>();
    const SaveServer s = played_server(played);
    Revision rev;
    rev.rev = 4;
    rev.sha256 = sha_abc;
    // Old contents in the output show that a download replaces them and, further down, that a
    // failed check empties them.
    std::string bytes = "stale", error;
    played->next = answer(200, "abc");
    EXPECT_EQ(s.DownloadRevision("g", "saves", rev, &bytes, &error), ServerResult::Ok);
    EXPECT_EQ(bytes, "abc");

    // The played body is still abc, so only the expected hash is wrong. An empty hash does not
    // switch the check off, and the right digits in upper case do not match either.
    for (const std::string& sha : {std::string(""), [] {
                                       std::string upper = sha_abc;
                                       for (char& c : upper) c = char(std::toupper(c));
                                       return upper;
                                   }()}) {
        rev.sha256 = sha;
        EXPECT_EQ(s.DownloadRevision("g", "saves", rev, &bytes, &error), ServerResult::Error);
        EXPECT_EQ(error, "the download of revision 4 is damaged (its SHA-256 does not match)");
        // Bytes that fail the check are not handed out, so a caller that overlooks the result has
        // nothing to unpack.
        EXPECT_EQ(bytes, "");
    }
    // The revision still carries the upper-case hash from the loop; the status is judged first, so
    // the hash plays no part from here on.
    played->next = answer(404, "{\"error\": \"no_revision\"}");
    EXPECT_EQ(s.DownloadRevision("g", "saves", rev, &bytes, &error), ServerResult::NotFound);
    EXPECT_EQ(error, "the server no longer keeps revision 4");
    played->next = answer(503, "x");
    EXPECT_EQ(s.DownloadRevision("g", "saves", rev, &bytes, &error), ServerResult::Error);
    EXPECT_EQ(error, "the server answered 503 (is http://192.168.1.20:8711 a cairn server?)");
    played->next = HttpResponse{};
    EXPECT_EQ(s.DownloadRevision("g", "saves", rev, &bytes, &error), ServerResult::Offline);
}

// The status picks the result: 201 is a new revision, 200 the same content again, 409 a conflict.
// The first two must bring a usable revision or become errors. A conflict stays a conflict even
// with an empty or unreadable body, and the revision is then 0.
TEST(ServerProtocol, TheUploadsAnswers) {
    auto played = std::make_shared<Played>();
    const SaveServer s = played_server(played);
    const struct {
        HttpResponse response;
        ServerResult result;
        // The rev starts at 99 below, so a 0 here also proves that the call resets the revision
        // before it reads the answer.
        i32 rev;
        std::string error;
    } cases[] = {
        {answer(201, head_json(5, sha_abc)), ServerResult::Created, 5, ""},
        {answer(200, head_json(4, sha_abc)), ServerResult::Unchanged, 4, ""},
        {answer(409, head_json(9, sha_abc)), ServerResult::Conflict, 9, ""},
        {answer(409, ""), ServerResult::Conflict, 0, ""},
        {answer(409, "not json"), ServerResult::Conflict, 0, ""},
        {answer(201, head_json(0, sha_abc)), ServerResult::Error, 0, "the server's answer has no revision in it"},
        {answer(200, "{}"), ServerResult::Error, 0, "the server's answer has no revision in it"},
        {answer(400, "{\"error\": \"bad_sha256\", \"message\": \"no match\"}"), ServerResult::Error, 0,
         "the server answered 400: no match"},
        {answer(401, ""), ServerResult::Unauthorized, 0, "the server does not know this device's token"},
        {HttpResponse{}, ServerResult::Offline, 0, "no connection to http://192.168.1.20:8711"},
    };
    for (const auto& c : cases) {
        played->next = c.response;
        Revision r;
        r.rev = 99;
        std::string error = "untouched";
        EXPECT_EQ(s.UploadBundle("g", "saves", "abc", 4, false, "", &r, &error), c.result) << c.response.body;
        EXPECT_EQ(r.rev, c.rev) << c.response.body;
        EXPECT_EQ(error, c.error.empty() ? "untouched" : c.error) << c.response.body;
    }
}

TEST(ServerProtocol, RevisionsFromJsonTakeOnlyTheirTypes) {
    // 4294967299 is 2^32 + 3, so 32 bits keep 3. A negative size becomes 0, and a number or null
    // where text belongs gives empty text instead of an error.
    Revision r = RevisionFromJson(ParseJson("{\"rev\": 4294967299, \"size\": -4, \"sha256\": 5, \"device\": null}"));
    EXPECT_EQ(r.rev, 3);  // cut to 32 bits
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.sha256, "");
    EXPECT_EQ(r.device, "");
    r = RevisionFromJson(ParseJson("[1]"));
    EXPECT_EQ(r.rev, 0);
    // A rev written with a fraction is not taken as an integer, even when the fraction is zero, so
    // 2.0 reads as 0.
    r = RevisionFromJson(ParseJson("{\"rev\": 2.0, \"size\": 10}"));
    EXPECT_EQ(r.rev, 0);
    EXPECT_EQ(r.size, 10u);
    for (ServerResult v : {ServerResult::Ok, ServerResult::Created, ServerResult::Unchanged, ServerResult::NotFound,
                           ServerResult::Conflict, ServerResult::Unauthorized, ServerResult::Offline,
                           ServerResult::Error, ServerResult(8), ServerResult(-1)}) {
        // The names stand in the order of the enum's values 0 to 7, so a new result in the middle
        // shifts them. The casts to 8 and -1 lie just outside and must give the question mark, not
        // read past the table.
        static const char* names[] = {"ok",       "created",      "unchanged", "not found",
                                      "conflict", "unauthorized", "offline",   "error"};
        const int i = int(v);
        EXPECT_STREQ(ServerResultName(v), i >= 0 && i < 8 ? names[i] : "?");
    }
}

TEST(ServerTime, UtcTimesAreShownInLocalTime) {
    // Builds the expected text with the machine's own time zone, so the test holds wherever it
    // runs.
    auto local = [](i64 seconds) {
        const plat::LocalTime t = plat::local_time_of(seconds);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
        return std::string(text);
    };
    // The 59 seconds are dropped, not rounded: the text ends with the minutes.
    EXPECT_EQ(ServerTimeText("2024-05-01T18:30:59Z"), local(1714588259));
    EXPECT_EQ(ServerTimeText("1970-01-01T00:00:00Z"), local(0));
    // Fields beyond their range carry over.
    EXPECT_EQ(ServerTimeText("2024-13-01T00:00:00Z"), local(1735689600));  // 2025-01-01
    // 2024 is a leap year, so 30 February is 1 March; 25:61 adds a day and leaves 02:01, which
    // makes 2 March 02:01 UTC.
    EXPECT_EQ(ServerTimeText("2024-02-30T25:61:00Z"), local(1709344860));
    EXPECT_EQ(ServerTimeText("2024-05-01T18:30:00"), local(1714588200));  // the Z is not needed
    // Text that does not have the expected form comes back as it was, as do times before 1970 and
    // in the year 3001, so a caller can show the result without checking it.
    for (const char* unchanged : {"", "yesterday", "2024-05-01", "2024-05-01 18:30:00Z", "2024/05/01T18:30:00Z",
                                  "1969-12-31T23:59:59Z", "3001-01-01T00:00:00Z", "-99999999999-1-1T0:0:0Z"}) {
        EXPECT_EQ(ServerTimeText(unchanged), unchanged);
    }
    const std::string now = UtcNowText();
    EXPECT_TRUE(std::regex_match(now, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << now;
    // The local form has no T and no Z, so a different text proves that the client can read the
    // time it writes itself.
    EXPECT_NE(ServerTimeText(now), now);
}

// The calls against the reference server, through the built-in transport.
class ServerCalls : public testing::Test {
protected:
    // The device is added before the server starts, and its token is kept apart from the client so
    // that start() can set it again for a new process.
    void SetUp() override {
        dir_ = std::make_unique<TempFolder>("calls");
        root_ = dir_->file("root");
        token_ = SaveServerProcess::add_device(root_, "laptop");
        start("");
    }

    void start(const std::string& args) {
        // The new process is built before the old one is destroyed, and both use the same root and
        // output files. A test that starts a second server must therefore reset process_ first.
        process_ = std::make_unique<SaveServerProcess>(root_, args);
        // A failure here leaves only start(). Within SetUp it still keeps the test from running,
        // but a test that calls start() itself goes on.
        ASSERT_GT(process_->port(), 0);
        server_.url = process_->url();
        server_.token = token_;
        // Deliberately not the name the token was made for, so the upload test can tell which of
        // the two the server records.
        server_.device = "desk";
        server_.port_version = "tidewell 0.1";
        server_.transport = HttpSocketTransport;
    }

    // Members are destroyed in reverse order, so the server is stopped before the folder it works
    // in goes away.
    std::unique_ptr<TempFolder> dir_;
    std::string root_, token_;
    std::unique_ptr<SaveServerProcess> process_;
    SaveServer server_;
};

TEST_F(ServerCalls, UploadsRevisionsAndConflicts) {
    Revision r;
    std::string error, bytes;
    // This is the first request the server sees, which makes the upload below heads[1] in the
    // check at the end.
    EXPECT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::NotFound);

    std::vector<BundleEntry> first = {{"a.sav", "abc"}};
    const std::string one = WriteBundle(first);
    ASSERT_EQ(server_.UploadBundle("embr", "saves", one, 0, false, "before the last dungeon \xE2\x9C\x93", &r, &error),
              ServerResult::Created)
        << error;
    EXPECT_EQ(r.rev, 1);
    EXPECT_EQ(r.sha256, Sha256Hex(one));
    EXPECT_EQ(r.size, one.size());
    EXPECT_EQ(r.device, "laptop");  // the token's device, as the server knows it
    EXPECT_EQ(r.note, "before the last dungeon \xE2\x9C\x93");
    EXPECT_EQ(r.port_version, "tidewell 0.1");

    // The same bytes on top of revision 1 make no new revision, and the answer names the one that
    // exists.
    EXPECT_EQ(server_.UploadBundle("embr", "saves", one, 1, false, "", &r, &error), ServerResult::Unchanged);
    EXPECT_EQ(r.rev, 1);

    std::vector<BundleEntry> second = {{"a.sav", "abd"}};
    const std::string two = WriteBundle(second);
    // The server is already at revision 1, so new content based on 0 is refused. The same call
    // with force then goes through and becomes revision 2.
    EXPECT_EQ(server_.UploadBundle("embr", "saves", two, 0, false, "", &r, &error), ServerResult::Conflict);
    EXPECT_EQ(r.rev, 1);  // the server's newest
    ASSERT_EQ(server_.UploadBundle("embr", "saves", two, 0, true, "", &r, &error), ServerResult::Created);
    EXPECT_EQ(r.rev, 2);

    ASSERT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::Ok);
    EXPECT_EQ(r.rev, 2);
    EXPECT_EQ(r.sha256, Sha256Hex(two));
    Revision old;
    old.rev = 1;
    old.sha256 = Sha256Hex(one);
    ASSERT_EQ(server_.DownloadRevision("embr", "saves", old, &bytes, &error), ServerResult::Ok);
    EXPECT_EQ(bytes, one);
    // The hash still belongs to revision 1, but with no such revision there is nothing to compare
    // it with.
    old.rev = 7;
    EXPECT_EQ(server_.DownloadRevision("embr", "saves", old, &bytes, &error), ServerResult::NotFound);
    EXPECT_EQ(error, "the server no longer keeps revision 7");
    // Another set of the same game is its own.
    EXPECT_EQ(server_.LatestRevision("embr", "other", &r, &error), ServerResult::NotFound);

    // The server saw the token first and the upload's lines after the transport's own.
    const std::vector<std::string> heads = process_->heads();
    ASSERT_GE(heads.size(), 2u);
    // The lines are searched as one run, so the test fails when their order changes or another
    // line slips in between. It stops before the time's value, which cannot be known.
    EXPECT_NE(heads[1].find("Content-Length: " + std::to_string(one.size()) + "\r\nAuthorization: Bearer " + token_ +
                            "\r\nX-Sha256: " + Sha256Hex(one) + "\r\nX-Client-Time: "),
              std::string::npos)
        << heads[1];
    EXPECT_NE(
        heads[1].find("\r\nX-Port-Version: tidewell 0.1\r\nX-Note: before%20the%20last%20dungeon%20%E2%9C%93\r\n"),
        std::string::npos)
        << heads[1];
}

TEST_F(ServerCalls, AWrongTokenAWrongHashAndAnOldRevision) {
    Revision r;
    std::string error, bytes;
    SaveServer stranger = server_;
    stranger.token = "not-a-device";
    EXPECT_EQ(stranger.LatestRevision("embr", "saves", &r, &error), ServerResult::Unauthorized);
    EXPECT_EQ(error, "the server does not know this device's token");

    // A body that does not match its X-Sha256 is not kept.
    HttpRequest forged;
    // Built by hand because UploadBundle works out the hash from the bytes it sends and so cannot
    // produce a mismatch.
    forged.url = SavesUrl(server_.url, "embr", "saves") + "?base=0";
    forged.body = "abc";
    forged.headers = {"Authorization: Bearer " + token_, "X-Sha256: " + Sha256Hex("abd")};
    EXPECT_EQ(HttpSocketTransport(forged).status, 400);
    // No saves at all shows that the refused body did not become a revision.
    EXPECT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::NotFound);

    // A server that keeps one revision no longer has the first.
    process_.reset();
    // The folder stays the same, so the token is still known, but the port may differ; start()
    // gives the client the new address.
    start("--keep 1");
    // Plain text is enough here: the server stores the bytes without needing a real bundle.
    const std::string one = "bundle one", two = "bundle two";
    ASSERT_EQ(server_.UploadBundle("embr", "saves", one, 0, false, "", &r, &error), ServerResult::Created);
    ASSERT_EQ(server_.UploadBundle("embr", "saves", two, 1, false, "", &r, &error), ServerResult::Created);
    Revision first;
    first.rev = 1;
    first.sha256 = Sha256Hex(one);
    EXPECT_EQ(server_.DownloadRevision("embr", "saves", first, &bytes, &error), ServerResult::NotFound);
    EXPECT_EQ(error, "the server no longer keeps revision 1");
}

TEST_F(ServerCalls, FaultsAndAServerThatIsDown) {
    Revision r;
    std::string error;
    // The fault is set for one request only, so it is used up by the call that follows it.
    process_->fault("status500", 1);
    EXPECT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::Error);
    EXPECT_EQ(error, "the server answered 500: the disk is full");
    process_->fault("garbage", 1);
    // Something came back, but it cannot be read as an HTTP answer, so the client reports it like
    // a missing connection.
    EXPECT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::Offline);
    EXPECT_EQ(error, "no connection to " + server_.url);
    // The upload was kept but its answer lost: the next upload of it finds it unchanged.
    process_->fault("lost-answer", 1);
    EXPECT_EQ(server_.UploadBundle("embr", "saves", "abc", 0, false, "", &r, &error), ServerResult::Offline);
    // The base is 1 although the client never heard of that revision. The kept content is the
    // same, so a repeated upload ends well and makes no second copy.
    EXPECT_EQ(server_.UploadBundle("embr", "saves", "abc", 1, false, "", &r, &error), ServerResult::Unchanged);
    EXPECT_EQ(r.rev, 1);

    // stop() returns only after the process has ended, so the next call cannot still reach it. The
    // fixture's own stop later finds nothing left to do.
    process_->stop();
    EXPECT_EQ(server_.LatestRevision("embr", "saves", &r, &error), ServerResult::Offline);
    EXPECT_EQ(error, "no connection to " + server_.url);
}
