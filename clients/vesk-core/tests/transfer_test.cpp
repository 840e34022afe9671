// The HTTP client: transfer errors and their retry tests, addresses and the base check, bodies,
// requests against the loopback test service (credentials, redirects, limits), channels, the
// current listing and its revision, listing commits, attempt resolution and the directory calls.
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "drift.h"
#include "transfer/pages.h"
#include "transfer_fixture.h"

namespace vesk::testing {
namespace {

using transfer::Client;
using transfer::TransferError;
using Kind = TransferError::Kind;

// Gives an id of the right length made of one character. hex64('a') and hex64('b') have the form
// of a listing revision, while hex64('A') is refused, because a revision id must be in lower case.
std::string hex64(char c) { return std::string(64, c); }

// ---- the error ----

TEST(TransferErrorTest, DisplayTextsDebugFormsAndCauses) {
    // One error of each of the five kinds. The message is a prefix fixed by the kind followed by
    // the detail, and a status error puts its code and body there, so the body a server sent ends
    // up in the text shown.
    Error transport = TransferError::transport("connection refused", ErrorKind::ConnectionRefused);
    Error status = TransferError::status(409, "{\"error\":\"stale_current\"}");
    Error io = TransferError::io(Error(ErrorKind::UnexpectedEof, "early end"));
    Error js = TransferError::json(json::error("bad text"));
    Error protocol = TransferError::protocol("目录缺少文件列表");

    EXPECT_EQ(transport.message(), "Vesk 传输失败：connection refused");
    EXPECT_EQ(status.message(), "Vesk 服务端返回 HTTP 409：{\"error\":\"stale_current\"}");
    EXPECT_EQ(io.message(), "Vesk IO 错误：early end");
    EXPECT_EQ(js.message(), "Vesk JSON 错误：bad text");
    EXPECT_EQ(protocol.message(), "Vesk 协议错误：目录缺少文件列表");

    // The debug form quotes the body and escapes the quotes inside it. For the transport error
    // just the opening is compared, which leaves the rest of its form free to change.
    EXPECT_EQ(transfer_error(status)->debug(), "Status { code: 409, body: \"{\\\"error\\\":\\\"stale_current\\\"}\" }");
    EXPECT_EQ(transfer_error(protocol)->debug(), "Protocol(\"目录缺少文件列表\")");
    EXPECT_EQ(transfer_error(transport)->debug().rfind("Transport(", 0), 0u);

    // Io and Json keep their underlying error as the cause; the others have none.
    ASSERT_NE(io.cause(), nullptr);
    // The wrapped error keeps its own kind. The retry test depends on this, since it separates an
    // early end from other Io errors by the kind underneath.
    EXPECT_EQ(io.cause()->kind(), ErrorKind::UnexpectedEof);
    ASSERT_NE(js.cause(), nullptr);
    EXPECT_TRUE(js.cause()->is<json::JsonError>());
    EXPECT_EQ(transport.cause(), nullptr);
    EXPECT_EQ(status.cause(), nullptr);
    EXPECT_EQ(protocol.cause(), nullptr);

    // Found by type after being wrapped by a caller.
    Error wrapped = status.wrap(ErrorKind::Other, "round failed");
    // find has to reach through the caller's wrapper. Were the transfer error lost there, a caller
    // that adds context could no longer tell a 409 from another failure. The ASSERT guards the
    // dereference that follows.
    ASSERT_NE(wrapped.find<TransferError>(), nullptr);
    EXPECT_EQ(wrapped.find<TransferError>()->code, 409);
}

// Two conditions must hold together: the status is 409 and the body is a JSON object whose "error"
// is exactly "stale_current". The 412 row has the right body with the wrong code; the bare text
// and the list hold the right word without being such an object. An extra member such as "detail"
// does no harm.
TEST(TransferErrorTest, StaleCurrentNeedsA409WithTheJsonCode) {
    struct Case {
        std::uint16_t code;
        std::string body;
        bool stale;
    } cases[] = {
        {409, R"({"error":"stale_current"})", true},
        {409, R"({"detail":"x","error":"stale_current"})", true},
        {412, R"({"error":"stale_current"})", false},
        {409, "stale_current", false},
        {409, R"({"error":"attempt_closed"})", false},
        {409, R"(["stale_current"])", false},
        {409, "", false},
    };
    for (const auto& c : cases) {
        Error e = TransferError::status(c.code, c.body);
        EXPECT_EQ(TransferError::is_stale_current(e), c.stale) << c.code << " " << c.body;
    }
    // An error of another type, or a transfer error without a status, answers false even when its
    // text contains the code.
    EXPECT_FALSE(TransferError::is_stale_current(Error(ErrorKind::Other, "not a transfer error")));
    EXPECT_FALSE(TransferError::is_stale_current(TransferError::protocol("stale_current")));
}

TEST(TransferErrorTest, RetryableClasses) {
    // The parser itself makes these three errors, so the table checks the classes it really
    // reports. The first text stops inside a list, as a reply cut on its way would; the other two
    // are wrong as they stand, and reading them again gives the same result.
    auto eof_json = json::parse("{\"a\":[1,");
    auto syntax_json = json::parse("{\"a\":x}");
    auto duplicate_json = json::parse("{\"a\":1,\"a\":2}");
    ASSERT_FALSE(eof_json);
    ASSERT_FALSE(syntax_json);
    ASSERT_FALSE(duplicate_json);
    struct Case {
        const char* name;
        Error error;
        bool retryable;
    } cases[] = {
        {"transport", TransferError::transport("reset"), true},
        {"408", TransferError::status(408, ""), true},
        {"425", TransferError::status(425, ""), true},
        {"429", TransferError::status(429, ""), true},
        {"500", TransferError::status(500, ""), true},
        {"502", TransferError::status(502, ""), true},
        {"503", TransferError::status(503, ""), true},
        {"504", TransferError::status(504, ""), true},
        {"501", TransferError::status(501, ""), false},
        {"404", TransferError::status(404, ""), false},
        {"409", TransferError::status(409, R"({"error":"stale_current"})"), false},
        {"io reset", TransferError::io(Error(ErrorKind::ConnectionReset, "x")), true},
        {"io timed out", TransferError::io(Error(ErrorKind::TimedOut, "x")), true},
        {"io early end", TransferError::io(Error(ErrorKind::UnexpectedEof, "x")), true},
        {"io broken pipe", TransferError::io(Error::from_errno(EPIPE, "send")), true},
        {"io aborted", TransferError::io(Error::from_errno(ECONNABORTED, "recv")), true},
        {"io other errno", TransferError::io(Error::from_errno(EIO, "read")), false},
        {"io other", TransferError::io(Error(ErrorKind::Other, "too long")), false},
        {"io refused", TransferError::io(Error(ErrorKind::ConnectionRefused, "x")), false},
        {"json early end", TransferError::json(eof_json.error()), true},
        {"json syntax", TransferError::json(syntax_json.error()), false},
        {"json duplicate", TransferError::json(duplicate_json.error()), false},
        {"protocol", TransferError::protocol("x"), false},
        {"no transfer error", Error(ErrorKind::ConnectionReset, "x"), false},
    };
    // Retryable means that a repeat may end differently. Among the statuses 500, 502, 503 and 504
    // qualify but 501 does not. Io errors are judged by their kind, so EPIPE and ECONNABORTED pass
    // while EIO does not. The last row shows that a bare ConnectionReset is not enough: the error
    // has to carry a TransferError.
    for (const auto& c : cases) EXPECT_EQ(transfer::is_retryable(c.error), c.retryable) << c.name;
}

TEST(TransferErrorTest, StaleConnectionIsABrokenOrEndedConnection) {
    using transfer::HttpFailure;
    // The connection counts as stale when the transport failed with a reset or an unexpected end.
    // A timeout or a refused connect says nothing about a connection that was open before, and a
    // transport failure without a kind is not guessed at.
    EXPECT_TRUE(transfer::stale_connection(HttpFailure::transport("reset", ErrorKind::ConnectionReset)));
    EXPECT_TRUE(transfer::stale_connection(HttpFailure::transport("empty reply", ErrorKind::UnexpectedEof)));
    EXPECT_FALSE(transfer::stale_connection(HttpFailure::transport("timed out", ErrorKind::TimedOut)));
    EXPECT_FALSE(transfer::stale_connection(HttpFailure::transport("refused", ErrorKind::ConnectionRefused)));
    EXPECT_FALSE(transfer::stale_connection(HttpFailure::transport("tls", std::nullopt)));
    EXPECT_FALSE(transfer::stale_connection(HttpFailure::refused("远端通知要求 HTTPS")));
    // The kind is UnexpectedEof here too, but it comes from the source of the request body and not
    // from the connection, so a new connection would not help.
    EXPECT_FALSE(transfer::stale_connection(HttpFailure::body_failed(Error(ErrorKind::UnexpectedEof, "short file"))));

    // finish: a body that could not be read is Io, a refusal is Protocol.
    auto io = transfer::finish(std::unexpected(HttpFailure::body_failed(Error(ErrorKind::Interrupted, "stop"))));
    // finish turns the low-level HttpFailure into a transfer error. The reader's kind, here
    // Interrupted, must survive the change so that a caller can still recognise a stop.
    ASSERT_FALSE(io);
    EXPECT_EQ(kind_of(io.error()), "Io");
    EXPECT_EQ(io.error().kind(), ErrorKind::Interrupted);
    auto refused = transfer::finish(std::unexpected(HttpFailure::refused("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Vesk 协议错误：x");
    // watcher_response maps a transport failure to the same text as the ordinary path.
    auto watcher = transfer::watcher_response(std::unexpected(HttpFailure::transport("down", ErrorKind::ConnectionReset)), true);
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error().message(), "Vesk 传输失败：down");
}

// ---- addresses, base check, bodies ----

TEST(AddressTest, EndpointDriveUrlAndUrlencode) {
    Client c("https://h.example//", "u", "p");
    EXPECT_EQ(c.base(), "https://h.example");
    EXPECT_EQ(c.endpoint("/channels"), "https://h.example/api/vesk/v1/channels");
    EXPECT_EQ(c.endpoint("//current/page"), "https://h.example/api/vesk/v1/current/page");
    // drive_url drops empty and "." segments and encodes the others one by one. "." with "a//./x
    // y" leaves "a" and "x y", hence "a/x%20y". With nothing left, the result is the drive's root
    // and keeps its final slash.
    EXPECT_EQ(c.drive_url(".", "a//./x y"), "https://h.example/api/dav/a/x%20y");
    EXPECT_EQ(c.drive_url("", ""), "https://h.example/api/dav/");
    EXPECT_EQ(c.drive_url("/Docs/", "子/ü"), "https://h.example/api/dav/Docs/%E5%AD%90/%C3%BC");
    // urlencode also encodes the slash, so it suits a single segment or query value and not a
    // whole path. Letters, digits and the four marks "-._~" stay as they are, and other characters
    // become one %XX for each UTF-8 byte: "ü" gives %C3%BC.
    EXPECT_EQ(transfer::urlencode("a b/ü~"), "a%20b%2F%C3%BC~");
    EXPECT_EQ(transfer::urlencode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(transfer::urlencode("?&=%+"), "%3F%26%3D%25%2B");
    EXPECT_EQ(Client("///", "u", "p").base(), "");
    EXPECT_EQ(c.authorization(), "Basic dTpw");
    // Basic credentials are the name, a colon and the password, encoded together. This pair has a
    // name outside ASCII and a password with a colon of its own.
    EXPECT_EQ(Client("https://h", "用户", "pa:ss").authorization(), "Basic 55So5oi3OnBhOnNz");
}

TEST(AddressTest, ControlConnectionBaseCheck) {
    struct Case {
        const char* base;
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/", true},
        {"http://127.0.0.1:8080///", true},
        {"http://[::1]:65535", true},
        {"http://[::1]", true},
        {"http://127.0.0.1:+80", true},
        {"https://anything.example/path", true},
        {"https://", false},  // "https:" once the slashes are gone
        {"http://localhost", false},
        {"http://localhost:8080", false},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:8080/api", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:+", false},
        {"http://127.0.0.1:-1", false},
        {"http://127.0.0.1x", false},
        {"http://127.0.0.10", false},
        {"http://[::1]:0", false},
        {"HTTPS://h.example", false},
        {"Http://127.0.0.1", false},
        {"http://h.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto client = Client::control_connection(c.base, "u", "p", 12);
        // A refusal comes from making the client, before any request exists, and each refused base
        // gives the same Protocol error whatever was wrong with it.
        EXPECT_EQ(client.has_value(), c.accepted) << c.base;
        if (!client) {
            ASSERT_TRUE(transfer_error(client.error())) << c.base;
            EXPECT_EQ(transfer_error(client.error())->kind, Kind::Protocol);
            EXPECT_EQ(client.error().message(), "Vesk 协议错误：远端通知要求 HTTPS");
        } else {
            // The 12 given above becomes the limit for the whole request, while the connect limit
            // is fixed at 5 seconds. Redirects are off, so a reply cannot lead the control
            // connection to an address that the base check has not seen.
            EXPECT_EQ(client->agent().config().connect_timeout_secs, 5u);
            EXPECT_EQ(client->agent().config().timeout_secs, 12u);
            EXPECT_EQ(client->agent().config().max_redirects, 0u);
        }
    }
    auto hints = Client::for_remote_hints("https://h.example/", "u", "p");
    ASSERT_TRUE(hints);
    // A client for remote hints has its own fixed limit of 27 seconds; the caller passes none.
    EXPECT_EQ(hints->agent().config().timeout_secs, 27u);
    Client plain("https://h.example", "u", "p");
    // An ordinary client has far longer limits, 600 seconds in all and 30 to connect, and follows
    // up to five redirects.
    EXPECT_EQ(plain.agent().config().timeout_secs, 600u);
    EXPECT_EQ(plain.agent().config().connect_timeout_secs, 30u);
    EXPECT_EQ(plain.agent().config().max_redirects, 5u);
}

TEST(AddressTest, PlainRemoteBaseIsRefusedBeforeAnythingIsSent) {
    // Nothing listens on this port: a request that went out would fail as a transport error.
    for (Client c : {Client("http://192.0.2.1:9", "u", "p"),
                     Client::with_agent("http://h.example:9", "u", "p", transfer::Agent())}) {
        // Both ways of making a client are tried, as neither refuses the base when it is
        // constructed. The check comes with the request, and a count of zero connections shows
        // that it ran before the credentials could leave.
        auto reply = c.get_json("channels");
        ASSERT_FALSE(reply);
        EXPECT_EQ(kind_of(reply.error()), "Protocol");
        EXPECT_EQ(reply.error().message(), "Vesk 协议错误：远端通知要求 HTTPS");
        EXPECT_EQ(c.agent().connections_made(), 0u);
    }
}

TEST(AddressTest, PlainLoopbackByNameIsAllowedForSyncClients) {
    // Port 9 on this machine has no listener: the request goes out and fails as a transport error.
    Client c("http://localhost:9", "u", "p");
    // The sync client accepts the name localhost, which control_connection refuses. A Transport
    // error instead of a Protocol one is the sign that the base check let the request pass.
    auto reply = c.get_json("channels");
    ASSERT_FALSE(reply);
    EXPECT_EQ(kind_of(reply.error()), "Transport");
}

// Unpacks one gzip member for the tests below and fails the running test when the data is not
// exactly that: it must reach the end of the stream with no input left over.
std::string gunzip(std::string_view data) {
    z_stream zs{};
    // 15 is zlib's largest window and the added 16 makes it accept a gzip wrapper and nothing
    // else, so data in the plain zlib format fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    std::string result;
    // The field may be declared without const, which needs the cast; inflate reads its input and
    // does not write to it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
        // The 1 MiB buffer is used again in each round, so both output fields must be set anew
        // before every call.
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // avail_out is what the call left unused, so the difference is what it wrote. This must
        // also run for the final call, which returns Z_STREAM_END together with the last bytes.
        result.append(out.data(), out.size() - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    // inflate stops at the end of the first member, so input left here would mean a second member
    // or stray bytes behind it.
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    return result;
}

TEST(BodyTest, GzipIsOneStandardMember) {
    // 20000 similar entries, like a large listing. The empty input beside it checks that nothing
    // to pack still gives a full member.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"path\":\"目录/" + std::to_string(i) + "\"},";
    for (std::string_view input : {std::string_view(), std::string_view(text)}) {
        auto gz = transfer::gzip_bytes(input);
        ASSERT_TRUE(gz);
        // A gzip member has a header of 10 bytes and a trailer of 8, so anything under 18 cannot
        // be whole. The next two checks are the format's two identifying bytes.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
        EXPECT_EQ(gunzip(*gz), input);
    }
    // Repeated member names pack well. The bound of a quarter is loose, and would catch a packer
    // that merely stores the text.
    EXPECT_LT(transfer::gzip_bytes(text)->size(), text.size() / 4);
}

// Each longest run of bytes that could begin a character becomes one U+FFFD. "\xe5\xad" is a good
// start of three bytes, so it gives one mark. "\xed" cannot be followed by "\xa0", so the
// surrogate gives three, and for the same reason "\xf4\x90\x80\x80" gives four. The literals are
// split before "b" because a hex escape would otherwise take it in as a further digit.
TEST(BodyTest, Utf8LossyReplacesEachBadSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"ü子😀", "ü子😀"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe5\xad", "\xEF\xBF\xBD"},                         // a character cut short
        {"\xe5\xad" "x", "\xEF\xBF\xBD" "x"},
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(transfer::utf8_lossy(c.in), c.out) << c.in;
}

// plain_reply_list reads two simple shapes directly: a list of strings, or a list of digest and
// byte count in either order. For everything else it returns nothing, which does not mean that the
// text is bad, just that it was not read here. White space between the tokens is allowed.
TEST(BodyTest, PlainReplyListsReadWhatTheValueHoldsOrNothing) {
    using Items = std::vector<std::pair<std::string, std::uint64_t>>;
    // receipts chooses the shape: true for the objects under "received", false for the strings
    // under "missing", whose byte count is then 0. Byte counts must be plain whole numbers from 1
    // to 18446744073709551615, the largest 64-bit value; one more is refused instead of wrapping
    // round to 0.
    struct Case {
        std::string text;
        bool receipts;
        std::optional<Items> items;
    } cases[] = {
        {R"({"missing":["a","b"]})", false, Items{{"a", 0}, {"b", 0}}},
        {" {\n \"missing\" : [ ] }\t", false, Items{}},
        {R"({"missing":["a b~!",""]})", false, Items{{"a b~!", 0}, {"", 0}}},
        // Valid, but read by the JSON reader: escapes, bytes beyond ASCII.
        {R"({"missing":["\u0061"]})", false, std::nullopt},
        {R"({"missing":["a\"b"]})", false, std::nullopt},
        {R"({"missing":["é"]})", false, std::nullopt},
        {"{\"missing\":[\"a\tb\"]}", false, std::nullopt},
        {R"({"missing":["a"],"missing":["b"]})", false, std::nullopt},
        {R"({"missing":["a"],"other":1})", false, std::nullopt},
        {R"({"other":1,"missing":["a"]})", false, std::nullopt},
        {R"({"missing":["a",1]})", false, std::nullopt},
        {R"({"missing":["a",null]})", false, std::nullopt},
        {R"({"missing":[["a"]]})", false, std::nullopt},
        {R"({"missing":[{"digest":"a","bytes":1}]})", false, std::nullopt},
        {R"({"missing":"a"})", false, std::nullopt},
        {R"(["a"])", false, std::nullopt},
        {R"({"missing":["a"]} x)", false, std::nullopt},
        {R"({"missing":["a"])", false, std::nullopt},
        {"{\"missing\":[\"a\xff\"]}", false, std::nullopt},
        {"", false, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":4096},{"bytes":1,"digest":"e"}]})", true, Items{{"d", 4096}, {"e", 1}}},
        {R"({"received":[{"digest":"d","bytes":18446744073709551615}]})", true,
         Items{{"d", 18446744073709551615ull}}},
        {R"({"received":[]})", true, Items{}},
        {R"({"received":[{"digest":"d","bytes":18446744073709551616}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":0}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":1.0}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":-1}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":01}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":1e3}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":+1}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":1}]],)", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":1},]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":"1"}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d"}]})", true, std::nullopt},
        {R"({"received":[{"bytes":1}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":1,"x":2}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","digest":"e","bytes":1}]})", true, std::nullopt},
        {R"({"received":[{"digest":1,"bytes":1}]})", true, std::nullopt},
        {R"({"received":[{"digest":"d","bytes":{"n":1}}]})", true, std::nullopt},
        {R"({"received":["d"]})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string_view name = c.receipts ? "received" : "missing";
        auto items = transfer::plain_reply_list(c.text, name, c.receipts);
        // Compares whether there is a result before looking into it. An empty list is a result and
        // differs from nothing, as "{"missing":[ ] }" shows.
        ASSERT_EQ(items.has_value(), c.items.has_value()) << c.text;
        if (!items) continue;
        Items got;
        for (const auto& i : *items) got.emplace_back(i.text, i.bytes);
        EXPECT_EQ(got, *c.items) << c.text;
        // What the value reader takes from the same text.
        auto value = json::parse(c.text);
        // Whatever the direct reader accepts, the full JSON reader must accept too and with the
        // same values. Otherwise the meaning of a reply would depend on which of the two happened
        // to read it.
        ASSERT_TRUE(value) << c.text;
        const json::Value& list = value->at(std::string(name));
        ASSERT_EQ(list.size(), got.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (!c.receipts) {
                EXPECT_EQ(list[k].get<std::string>(), got[k].first);
            } else {
                EXPECT_EQ(list[k].at("digest").get<std::string>(), got[k].first);
                EXPECT_EQ(list[k].at("bytes").get<std::uint64_t>(), got[k].second);
            }
        }
    }
}

// ---- requests against the service ----

class ClientTest : public ServiceTest {};

TEST_F(ClientTest, RequestsCarryCredentialsClientHeaderAndOrderedBodies) {
    // A proxy named in the environment is not used.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    // The client is made and its first request sent while the variables are set. They are removed
    // before the first ASSERT, since a failed one leaves the function at once and the variables
    // would stay set for the tests after it.
    Client c = client();
    auto channels = c.get_json("channels");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(channels) << channels.error().debug();
    EXPECT_EQ((*channels)[0]["id"], "personal");

    // The members are added with "local_label" first, yet the logged body below has "cloud_path"
    // first: the client writes an object in the order of its keys, whatever the order they were
    // set in.
    json::Value body = json::Value::object();
    body["local_label"] = "我的文件";
    body["cloud_path"] = "Docs";
    Client copy = c;
    auto made = copy.post_json("channels", body);
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ((*made)["cloud_path"], "Docs");

    auto records = log("/api/vesk/v1/channels");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r["auth"], "ok");
        // "Authorization" then "X-Tavrin-Client", and no "Expect".
        std::vector<std::string> names;
        // The log keeps each header as a pair of name and value in the order sent, so the
        // positions of two names can be compared.
        for (const auto& h : r["headers"]) names.push_back(h[0]);
        auto auth = std::find(names.begin(), names.end(), "Authorization");
        auto tavrin = std::find(names.begin(), names.end(), "X-Tavrin-Client");
        ASSERT_NE(auth, names.end());
        ASSERT_NE(tavrin, names.end());
        EXPECT_LT(auth, tavrin);
        EXPECT_EQ(logged_header(r, "X-Tavrin-Client"), "1");
        EXPECT_FALSE(logged_header(r, "Expect"));
    }
    EXPECT_EQ(records[1]["body"], R"({"cloud_path":"Docs","local_label":"我的文件"})");
    EXPECT_EQ(logged_header(records[1], "Content-Type"), "application/json");
    EXPECT_FALSE(logged_header(records[1], "Content-Encoding"));
    // A GET has no body and so announces no content type. The POST body goes out unpacked, unlike
    // the listing commits, which are sent as gzip.
    EXPECT_FALSE(logged_header(records[0], "Content-Type"));

    // The copy shares the pool: one connection served all three requests.
    ASSERT_TRUE(c.get_json("channels"));
    EXPECT_EQ(c.agent().connections_made(), 1u);
}

TEST_F(ClientTest, LargeBodiesGoWithoutExpectContinue) {
    // 3 MiB. An HTTP library may ask for "100-continue" just for large bodies, so the small bodies
    // of the test above would not show it.
    std::string big(3 << 20, 'x');
    json::Value body = json::Value::object();
    body["cloud_path"] = big;
    auto made = client().post_json("channels", body);
    ASSERT_TRUE(made) << made.error().debug();
    auto records = log("/api/vesk/v1/channels", "POST");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(logged_header(records[0], "Expect"));
}

// A reader that yields `good` bytes of 'z' and then fails.
class FailingReader final : public io::Reader {
public:
    // The failure comes on the read after the last good byte, never together with data. With
    // 100000 good bytes and a buffer of 65536, the reads give 65536, then 34464, then the error.
    explicit FailingReader(std::size_t good) : left_(good) {}
    Result<std::size_t> read(std::span<char> buf) override {
        if (left_ == 0) return fail(ErrorKind::PermissionDenied, "local file went away");
        std::size_t n = std::min(buf.size(), left_);
        std::fill_n(buf.data(), n, 'z');
        left_ -= n;
        return n;
    }

private:
    std::size_t left_;
};

TEST_F(ClientTest, StreamedRequestBodies) {
    // The body is varied at every seventh byte so that it is not one repeated character. Its
    // digest names the address it is sent to.
    std::string chunk(300000, 'c');
    for (std::size_t i = 0; i < chunk.size(); i += 7) chunk[i] = static_cast<char>('a' + i % 26);
    std::string digest = drift::digest(chunk);
    Client c = client();
    io::SliceReader reader(chunk);
    transfer::Request put = c.decorate(transfer::Request("PUT", c.endpoint("drifts/" + digest)), "application/octet-stream");
    put.stream(reader, chunk.size());
    // send reports an HttpFailure and finish turns it into a transfer error, so the two are used
    // together wherever a test needs the usual error kinds.
    auto sent = transfer::finish(c.send(std::move(put)));
    ASSERT_TRUE(sent) << sent.error().debug();
    EXPECT_EQ(sent->status() / 100, 2);
    // Asks the service itself instead of relying on the status alone: the bytes must be held under
    // their digest and at full length.
    auto held = service().control_get("chunk?digest=" + digest);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["held"], true);
    EXPECT_EQ((*held)["bytes"], chunk.size());

    // A reader failure ends the request as an I/O error of the reader's kind.
    FailingReader broken(100000);
    transfer::Request bad = c.decorate(transfer::Request("PUT", c.endpoint("drifts/" + std::string(64, 'e'))),
                                       "application/octet-stream");
    // Announces 300000 bytes while the reader fails after 100000, so the error arises with the
    // request already under way and not before it starts.
    bad.stream(broken, 300000);
    auto failed = transfer::finish(c.send(std::move(bad)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(kind_of(failed.error()), "Io");
    EXPECT_EQ(failed.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_NE(failed.error().message().find("local file went away"), std::string::npos);
}

TEST_F(ClientTest, StatusFailuresCarryCodeAndBody) {
    // The service answers this one address with a 500 of our making. The status text must hold the
    // body as sent, and the code alone makes the error retryable.
    fault({{"path", "/api/vesk/v1/posture"}, {"action", "status"}, {"status", 500}, {"body", "boom"}});
    auto reply = client().get_json("posture");
    ASSERT_FALSE(reply);
    ASSERT_EQ(kind_of(reply.error()), "Status");
    EXPECT_EQ(transfer_error(reply.error())->code, 500);
    EXPECT_EQ(transfer_error(reply.error())->body, "boom");
    EXPECT_EQ(reply.error().message(), "Vesk 服务端返回 HTTP 500：boom");
    EXPECT_TRUE(transfer::is_retryable(reply.error()));

    auto missing = client().get_json("no-such-thing");
    ASSERT_FALSE(missing);
    // The 404 is the service's own answer. Its code puts it among the failures that a repeat does
    // not cure.
    EXPECT_EQ(transfer_error(missing.error())->code, 404);
    EXPECT_NE(transfer_error(missing.error())->body.find("not_found"), std::string::npos);
    EXPECT_FALSE(transfer::is_retryable(missing.error()));

    // Wrong credentials are a 401 with the service's body.
    Client wrong(service().base_url(), service().user(), "wrong");
    auto refused = wrong.get_json("channels");
    ASSERT_FALSE(refused);
    EXPECT_EQ(transfer_error(refused.error())->code, 401);
}

TEST_F(ClientTest, TransportFailureIsRetryable) {
    // A port that was just free: nothing listens there.
    int port = service().port() == 65535 ? 65534 : service().port() + 1;
    Client c("http://127.0.0.1:" + std::to_string(port), "u", "p");
    auto reply = c.get_json("channels");
    ASSERT_FALSE(reply);
    // The details are checked when the connection itself failed. If some other program answers on
    // that port, the reply fails in another way and they do not apply.
    if (kind_of(reply.error()) == "Transport") {
        EXPECT_TRUE(transfer::is_retryable(reply.error()));
        EXPECT_EQ(reply.error().message().rfind("Vesk 传输失败：", 0), 0u);
    }
}

TEST_F(ClientTest, ReplyTextLimitIsAHardFailure) {
    // One byte over the limit. The failure is of kind Io, which may be retryable, so the test also
    // checks that this one is not: a repeat would bring the same long reply.
    reply_once("/api/vesk/v1/posture", std::string(transfer::TEXT_LIMIT + 1, 'x'));
    auto over = client().get_json("posture");
    ASSERT_FALSE(over);
    EXPECT_EQ(kind_of(over.error()), "Io");
    EXPECT_FALSE(transfer::is_retryable(over.error()));

    // Exactly at the limit the text must still be read whole, which shows by the failure moving
    // from Io to Json.
    reply_once("/api/vesk/v1/posture", std::string(transfer::TEXT_LIMIT, 'x'));
    auto at = client().get_json("posture");
    ASSERT_FALSE(at);
    EXPECT_EQ(kind_of(at.error()), "Json");  // read whole, then refused as JSON

    // A status failure whose body is over the limit still carries the status, with no body.
    fault({{"path", "/api/vesk/v1/posture"}, {"action", "status"}, {"status", 503},
           {"body", std::string(transfer::TEXT_LIMIT + 1, 'y')}});
    auto status = client().get_json("posture");
    ASSERT_FALSE(status);
    // The code matters more than the body. With a 503 kept, the caller can still decide about a
    // retry, which an Io error in its place would prevent.
    EXPECT_EQ(transfer_error(status.error())->code, 503);
    EXPECT_EQ(transfer_error(status.error())->body, "");
}

TEST_F(ClientTest, CutReplyBodyIsAnEarlyEnd) {
    // The service breaks off after 5 bytes of the body. Like the reply over the limit this is an
    // Io error, but its cause is an UnexpectedEof, and that makes it retryable.
    fault({{"path", "/api/vesk/v1/channels"}, {"action", "cut"}, {"bytes", 5}});
    auto reply = client().channels();
    ASSERT_FALSE(reply);
    ASSERT_EQ(kind_of(reply.error()), "Io");
    EXPECT_EQ(reply.error().cause()->kind(), ErrorKind::UnexpectedEof);
    EXPECT_TRUE(transfer::is_retryable(reply.error()));
}

TEST_F(ClientTest, ReplyBodiesComeWholeAndInOrderWhateverTheReadsTake) {
    // Longer than what the client holds while no read waits, so that the transfer pauses and
    // goes on, and not a repetition that a piece out of place would match.
    std::string body(1'500'000, 'a');
    // i * 7 alone repeats every 26 bytes, so a block moved by 26 would go unnoticed. i / 4093
    // shifts the letters by one after each 4093 bytes: position 4093 would be "z" without it and
    // is "a" with it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    // The sizes of the reads, taken in turn.
    const std::vector<std::vector<std::size_t>> patterns = {
        {2'000'000}, {100'000}, {1000}, {7}, {300'000, 1, 4097, 65536}};
    for (const auto& sizes : patterns) {
        reply_once("/api/vesk/v1/posture", body);
        auto response = transfer::finish(client().send(client().request("GET", client().endpoint("posture"))));
        ASSERT_TRUE(response) << response.error().message();
        std::string got;
        // Sized for the largest read of the pattern; the smaller ones use its front part.
        std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
        for (std::size_t k = 0;; ++k) {
            // The sizes are taken in a circle. With the last pattern the reads ask for 300000, 1,
            // 4097 and 65536 bytes and then 300000 again. A read may return less than asked, and 0
            // means the end of the body.
            auto n = response->body().read(std::span<char>(buf.data(), sizes[k % sizes.size()]));
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            got.append(buf.data(), *n);
        }
        ASSERT_EQ(got.size(), body.size()) << sizes.front();
        // Compares inside EXPECT_TRUE so that a failure does not print two texts of 1.5 million
        // bytes. The label is the first size of the pattern.
        EXPECT_TRUE(got == body) << sizes.front();
    }
}

TEST_F(ClientTest, RedirectsNeverCarryCredentials) {
    // The fault names no target, so the service redirects to its own address under "/_r". The
    // pattern for the log starts with a star to catch both the first request and the followed one.
    fault({{"path", "/api/vesk/v1/channels"}, {"action", "redirect"}, {"status", 307}});
    auto reply = client().channels();
    ASSERT_FALSE(reply);
    // The 401 is the answer to the second request, which arrived without credentials. The client
    // header, which holds no secret, goes along to the new address.
    EXPECT_EQ(transfer_error(reply.error())->code, 401);
    auto records = log("*/api/vesk/v1/channels");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(logged_header(records[0], "Authorization"), "Basic <redacted>");
    EXPECT_EQ(records[1]["path"], "/_r/api/vesk/v1/channels");
    EXPECT_EQ(records[1]["auth"], "missing");
    EXPECT_FALSE(logged_header(records[1], "Authorization"));
    EXPECT_EQ(logged_header(records[1], "X-Tavrin-Client"), "1");
}

// A redirect is refused when it leads to plain http off this machine, or when it would carry a
// request body to another origin. 307 and 308 repeat the method and the body, so with a body they
// are refused; 303 turns the request into a GET without one and may be followed. The service's log
// shows which of the two happened.
TEST_F(ClientTest, RedirectTargetsAreCheckedBeforeTheyAreFollowed) {
    struct Case {
        std::string name;
        int status;
        std::string location;
        bool with_body;
        // Requests the service sees; 1 when the redirect is refused.
        std::size_t requests;
    };
    // The service fills in {port} and {path}. The name localhost makes this another origin
    // although the same service answers there, and so its log also sees a redirect that was
    // followed.
    const std::string other_origin = "http://localhost:{port}/_r{path}";
    for (const Case& c : std::vector<Case>{
             {"plain http off this machine", 302, "http://10.1.2.3:8080{path}", false, 1},
             {"plain http by another name", 307, "http://example.invalid:{port}/_r{path}", false, 1},
             {"a body to another origin", 307, other_origin, true, 1},
             {"a body kept by 308 to another origin", 308, other_origin, true, 1},
             {"a 303 drops the body: followed", 303, other_origin, true, 2},
             {"no body to another loopback origin: followed", 307, other_origin, false, 2},
         }) {
        SCOPED_TRACE(c.name);
        // The log is emptied here and the faults at the end of the round, so that the count of
        // each case is its own.
        ASSERT_TRUE(service().clear_log());
        fault({{"path", "/api/vesk/v1/trash"}, {"action", "redirect"}, {"status", c.status}, {"location", c.location}});
        auto reply = c.with_body ? client().post_json("trash", json::Value{{"file", "secret body"}})
                                 : client().get_json("trash");
        auto records = log("*/api/vesk/v1/trash");
        EXPECT_EQ(records.size(), c.requests);
        if (c.requests == 1) {
            // A refused redirect ends as a Transport error whose text speaks of the redirect, and
            // not as the 307 or 302 status itself.
            ASSERT_FALSE(reply);
            EXPECT_EQ(kind_of(reply.error()), "Transport");
            EXPECT_TRUE(reply.error().message().find("重定向") != std::string::npos) << reply.error().message();
        } else if (records.size() == 2) {
            // Both followed cases arrive as a GET with no body: one was a GET from the start, the
            // other a POST changed by the 303.
            EXPECT_EQ(records[1]["method"], "GET");
            EXPECT_EQ(records[1]["bodyBytes"], 0);
        }
        ASSERT_TRUE(service().clear_faults());
    }
}

TEST_F(ClientTest, RedirectCountIsBounded) {
    // Every answer redirects to the same address: five are followed, the sixth ends the request.
    fault({{"path", "/api/vesk/v1/posture"}, {"action", "redirect"}, {"status", 302}, {"times", 10},
           {"location", "{path}"}});
    // The fault would hold for ten answers, more than the client asks for, so it is the client's
    // limit that ends the chain. The log shows the first request and five followed ones.
    auto reply = client().get_json("posture");
    ASSERT_FALSE(reply);
    EXPECT_EQ(kind_of(reply.error()), "Transport");
    EXPECT_EQ(log("/api/vesk/v1/posture").size(), 6u);
}

TEST_F(ClientTest, ControlConnectionDoesNotFollowRedirects) {
    fault({{"path", "/api/vesk/v1/channels"}, {"action", "redirect"}, {"status", 307}});
    auto control = Client::control_connection(service().base_url(), service().user(), service().password(), 12);
    ASSERT_TRUE(control);
    // With no redirects allowed the 307 is handed over as the reply instead of ending the request
    // as a Transport error, and the list is then read from it.
    auto reply = control->channels();
    ASSERT_FALSE(reply);
    EXPECT_EQ(kind_of(reply.error()), "Json");  // the 307 itself, with its empty body
    EXPECT_EQ(log("*/api/vesk/v1/channels").size(), 1u);
}

TEST_F(ClientTest, IdentifiersCannotLeaveTheApiPrefix) {
    Client c = client();
    for (std::string attempt : {"..", ".", ""}) {
        // The attempt id becomes one segment of the address. "." and ".." would be resolved as
        // steps in the path and an empty id would vanish from it, so all three are refused with a
        // Protocol error.
        auto r = c.resolve_current_attempt("personal", attempt);
        ASSERT_FALSE(r) << attempt;
        EXPECT_EQ(kind_of(r.error()), "Protocol") << attempt;
    }
    transfer::Request sneaky = c.request("GET", c.endpoint("weaves/%2e%2E/channels"));
    // Encoded dots count as dots as well: "%2e%2E" would lead from "weaves" up to "channels". This
    // check sits in send, so it also covers an address that was built by hand.
    auto outcome = c.send(std::move(sneaky));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), transfer::HttpFailure::Kind::Refused);
    EXPECT_EQ(log("*").size(), 0u);
    // An ordinary attempt id is encoded and sent.
    auto ok = c.resolve_current_attempt("personal", "a/b c");
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(log("/api/vesk/v1/current/attempts/a%2Fb%20c/resolve").size(), 1u);
}

// ---- channels ----

TEST_F(ClientTest, ChannelsAndCloudPath) {
    // Three channels join the "personal" one of the fixture: "docs" twice with different places,
    // and one whose "cloud_path" is a number. channels passes them all on as they came.
    ASSERT_TRUE(service().control(
        "channels", {{"raw", true},
                     {"channels", {{{"id", "docs"}, {"cloud_path", "Docs"}}, {{"id", "docs"}, {"cloud_path", "Later"}},
                                   {{"id", "odd"}, {"cloud_path", 7}}}}}));
    Client c = client();
    auto list = c.channels();
    ASSERT_TRUE(list) << list.error().debug();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0]["id"], "personal");
    EXPECT_EQ((*list)[2]["cloud_path"], "Later");

    // The first channel with the id decides, so "docs" gives "Docs" and not "Later".
    EXPECT_EQ(c.channel_cloud_path("personal").value_or("?"), ".");
    EXPECT_EQ(c.channel_cloud_path("docs").value_or("?"), "Docs");
    // A place that is not text, an unknown id and an id in another case all give the same error.
    // Falling back to a default place instead would bind local files to the wrong folder.
    for (const char* id : {"odd", "none", "Personal"}) {
        auto missing = c.channel_cloud_path(id);
        ASSERT_FALSE(missing) << id;
        EXPECT_EQ(missing.error().message(), "Vesk 协议错误：无法确认绑定的云端位置，已保留本地文件");
    }

    // An object where a list is expected is a fault of the reply's form, so the kind is Json.
    reply_once("/api/vesk/v1/channels", json::Value::object());
    auto not_list = c.channels();
    ASSERT_FALSE(not_list);
    EXPECT_EQ(kind_of(not_list.error()), "Json");
}

// ---- current listing ----

class ListingTest : public ServiceTest {
protected:
    // Files in "personal"; returns the new revision id.
    std::string seed_files(const std::vector<std::string>& paths) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& p : paths) files.push_back({{"path", p}, {"text", "body of " + p}});
        auto made = service().control("files", {{"channel", "personal"}, {"files", files}});
        EXPECT_TRUE(made) << made.error().debug();
        // A failed set-up has already been recorded by the EXPECT above. The empty id lets the
        // function return normally, as an ASSERT cannot be used in a function that returns a
        // value.
        return made ? (*made)["id"].get<std::string>() : std::string();
    }
};

TEST_F(ListingTest, InlineListingAnnouncesFeaturesAndNotesPaging) {
    std::string id = seed_files({"a.txt", "d/b.txt"});
    RecorderScope recorder;
    Client c = client();
    // 0 means that no good listing has been read yet. A listing then sets 2 when the server can
    // send it in pages and 1 when it cannot.
    EXPECT_EQ(c.snapshot_pages(), 0);
    auto listing = c.get_current_since("personal", std::string(63, 'a'));
    ASSERT_TRUE(listing) << listing.error().debug();
    EXPECT_EQ((*listing)["id"], id);
    EXPECT_EQ((*listing)["channel"], "personal");
    // Two files give three entries, since the folder "d" is listed as well as "d/b.txt".
    ASSERT_EQ((*listing)["entries"].size(), 3u);
    EXPECT_EQ((*listing)["entries"][0]["path"], "a.txt");
    EXPECT_TRUE(listing->contains("driveTypeConflicts"));  // members the client does not check pass through
    EXPECT_EQ(c.snapshot_pages(), 2);
    ASSERT_TRUE(recorder.snapshot().web_queue);
    EXPECT_EQ(recorder.snapshot().web_queue->state, "idle");

    // This time the known id has all 64 characters and is sent as the base. One of another length
    // is left out without an error, and the listing is fetched as if none were known.
    ASSERT_TRUE(c.get_current_since("personal", id));
    auto records = log("/api/vesk/v1/current");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r["query"], "channel=personal");
        EXPECT_EQ(logged_header(r, "X-Vesk-Drive-Types"), "1");
        EXPECT_EQ(logged_header(r, "X-Vesk-Snapshot-Pages"), "1");
        EXPECT_EQ(logged_header(r, "X-Vesk-Web-Queue"), "1");
        EXPECT_EQ(logged_header(r, "X-Vesk-Directory-Protocol"), "2");
    }
    EXPECT_FALSE(logged_header(records[0], "X-Vesk-Directory-Base"));  // 63 characters: not sent
    EXPECT_EQ(logged_header(records[1], "X-Vesk-Directory-Base"), id);

    // Without paged listings on the server the capability becomes 1.
    ASSERT_TRUE(service().set_capabilities({{"snapshotPages", 0}}));
    ASSERT_TRUE(c.get_current("personal"));
    EXPECT_EQ(c.snapshot_pages(), 1);
    EXPECT_EQ(client().snapshot_pages(), 0);  // a new client starts over
}

TEST_F(ListingTest, ChannelIsEncodedAndEmptyChannelHasNullId) {
    // The space and the ampersand must be encoded; sent raw, the ampersand would end the value and
    // the server would see the channel "a b".
    ASSERT_TRUE(service().control("channels", {{"channels", {{{"id", "a b&c"}, {"cloud_path", "X"}}}}}));
    auto listing = client().get_current("a b&c");
    ASSERT_TRUE(listing) << listing.error().debug();
    // A null id is valid together with an empty list and stands for a channel that has no listing
    // yet.
    EXPECT_TRUE((*listing)["id"].is_null());
    EXPECT_EQ((*listing)["entries"], json::Value::array());
    EXPECT_EQ(log("/api/vesk/v1/current")[0]["query"], "channel=a%20b%26c");
}

TEST_F(ListingTest, ListingChecks) {
    const std::string id = hex64('a');
    // Each refused body breaks one rule, and the message tells which. The channel must match
    // exactly, the id must be lower-case hex of 64 characters, and null passes just beside an
    // empty list. A paged reply needs a whole, non-negative "entriesBytes" and the integer 1 as
    // its flag, so 1.0, true and "1" fail. A size of zero, or a size beside "entries", gets past
    // that step and is refused by the next.
    struct Case {
        const char* name;
        std::string body;
        const char* failure;  // null: accepted
    } cases[] = {
        {"null id, no entries", R"({"channel":"personal","id":null,"entries":[]})", nullptr},
        {"channel case", R"({"channel":"Personal","id":")" + id + R"(","entries":[]})", "目录响应与同步位置不一致"},
        {"channel missing", R"({"id":")" + id + R"(","entries":[]})", "目录响应与同步位置不一致"},
        {"null id with entries", R"({"channel":"personal","id":null,"entries":[{}]})", "目录响应缺少有效版本"},
        {"null id without entries", R"({"channel":"personal","id":null})", "目录响应缺少有效版本"},
        {"upper-case id", R"({"channel":"personal","id":")" + hex64('A') + R"(","entries":[]})", "目录响应缺少有效版本"},
        {"no id", R"({"channel":"personal","entries":[]})", "目录响应缺少有效版本"},
        {"pages without the flag", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":10})", "目录分页描述无效"},
        {"null entry bytes", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":null,"snapshotPages":1})", "目录分页描述无效"},
        {"flag 1.0", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":10,"snapshotPages":1.0})", "目录分页描述无效"},
        {"flag true", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":10,"snapshotPages":true})", "目录分页描述无效"},
        {"flag text", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":10,"snapshotPages":"1"})", "目录分页描述无效"},
        {"entry bytes as text", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":"10","snapshotPages":1})", "目录分页描述无效"},
        {"negative entry bytes", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":-1,"snapshotPages":1})", "目录分页描述无效"},
        {"no entries", R"({"channel":"personal","id":")" + id + R"("})", "目录缺少文件列表"},
        {"entries not a list", R"({"channel":"personal","id":")" + id + R"(","entries":{}})", "目录缺少文件列表"},
        {"zero entry bytes", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":0,"snapshotPages":1})", "分页目录响应无效"},
        {"pages and entries", R"({"channel":"personal","id":")" + id + R"(","entriesBytes":5,"snapshotPages":1,"entries":[]})", "分页目录响应无效"},
    };
    for (const auto& c : cases) {
        reply_once("/api/vesk/v1/current", c.body);
        // A new client for each case, because the paging state is kept in the client and has to
        // start from 0 for the checks below.
        Client cl = client();
        auto listing = cl.get_current("personal");
        if (!c.failure) {
            EXPECT_TRUE(listing) << c.name << ": " << listing.error().debug();
            // None of these bodies comes with a sign of paging from the server, so an accepted one
            // sets 1.
            EXPECT_EQ(cl.snapshot_pages(), 1) << c.name;
            continue;
        }
        ASSERT_FALSE(listing) << c.name;
        EXPECT_EQ(listing.error().message(), std::string("Vesk 协议错误：") + c.failure) << c.name;
        EXPECT_EQ(cl.snapshot_pages(), 0) << c.name;  // a failed listing changes nothing
    }

    // Not JSON, and a member given twice.
    reply_once("/api/vesk/v1/current", "{\"channel\":\"personal\",\"channel\":\"personal\",\"id\":null,\"entries\":[]}");
    // The two members have equal values, and the reply is refused all the same: a repeated name is
    // an error of the text, whatever it holds.
    auto duplicate = client().get_current("personal");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(kind_of(duplicate.error()), "Json");
}

TEST_F(ListingTest, CurrentRevision) {
    Client c = client();
    // A channel without a listing is no failure: the revision is the empty text, which is also
    // what a caller passes when it knows none.
    auto empty = c.current_revision("personal", "");
    ASSERT_TRUE(empty) << empty.error().debug();
    EXPECT_EQ(*empty, "");

    std::string id = seed_files({"a.txt"});
    ASSERT_EQ(c.current_revision("personal", "").value_or("?"), id);        // from the ETag
    ASSERT_EQ(c.current_revision("personal", id).value_or("?"), id);        // 304
    // This id has the right form but is not the current one, so the server sends its full answer
    // and the new id comes back.
    ASSERT_EQ(c.current_revision("personal", hex64('b')).value_or("?"), id);  // changed
    auto records = log("/api/vesk/v1/current");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(logged_header(records[1], "If-None-Match"));
    // The known revision goes out in quotes, the form of an ETag. Without a known one the header
    // is missing, so a 304 cannot properly follow.
    EXPECT_EQ(logged_header(records[2], "If-None-Match"), "\"" + id + "\"");
    EXPECT_EQ(records[2]["status"], 304);
    EXPECT_EQ(logged_header(records[1], "X-Vesk-Snapshot-Pages"), "1");
    EXPECT_EQ(logged_header(records[1], "X-Vesk-Web-Queue"), "1");
    EXPECT_FALSE(logged_header(records[1], "X-Vesk-Drive-Types"));

    // A bad known revision is refused before sending.
    auto bad = c.current_revision("personal", hex64('A'));
    // An id in upper case fails the form check before anything is sent, and so the log still holds
    // the same four requests.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Vesk 协议错误：目录版本无效");
    EXPECT_EQ(log("/api/vesk/v1/current").size(), 4u);

    // An ETag in upper case is passed over: the body's "id" decides.
    fault({{"path", "/api/vesk/v1/current"}, {"action", "header"}, {"header", "ETag"}, {"mode", "upper"}});
    // The result is the same id, so a header that cannot be used costs no more than reading the
    // body.
    EXPECT_EQ(c.current_revision("personal", "").value_or("?"), id);

    // Replies the check does not take.
    struct Case {
        const char* name;
        int status;
        nlohmann::json body;
        std::string known;
        std::string message;
    } cases[] = {
        {"204", 204, "", "", "Vesk 服务端返回 HTTP 204："},
        {"304 without a known revision", 304, "", "", "Vesk 服务端返回 HTTP 304："},
        {"500 body not read", 500, "busy", "", "Vesk 服务端返回 HTTP 500："},
        {"id of another form", 200, {{"id", "abc"}}, "", "Vesk 协议错误：目录响应缺少有效版本"},
        {"no id", 200, {{"entries", nlohmann::json::array()}}, "", "Vesk 协议错误：目录响应缺少有效版本"},
    };
    for (const auto& k : cases) {
        fault({{"path", "/api/vesk/v1/current"}, {"action", "status"}, {"status", k.status}, {"body", k.body}});
        // Only two answers count as a success: a 200 with a usable id, and a 304 when a known
        // revision was sent. For the others the message ends after the colon, even for the 500
        // with the body "busy", since this check does not read the body of a failure.
        auto r = c.current_revision("personal", k.known);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().message(), k.message) << k.name;
    }
}

TEST_F(ListingTest, WebQueueIsReportedOnlyFromCheckedReplies) {
    RecorderScope recorder;
    Client c = client();
    // Shows the recorder's state as one text, "pending/7" for instance, or "none" when there is no
    // state. That makes a cleared state easy to tell from an old one left standing.
    auto queue = [&]() -> std::string {
        auto q = recorder.snapshot().web_queue;
        return q ? fmt::format("{}/{}", q->state, q->jobs) : "none";
    };
    // Sets what the service reports in its queue header; null leaves the header out. The ASSERT
    // ends just this lambda, not the test that calls it.
    auto serve_queue = [&](nlohmann::json value) { ASSERT_TRUE(service().set_config({{"webQueue", value}})); };

    // The revision check of a channel without a listing reads the body: nothing is reported.
    serve_queue("pending/7");
    ASSERT_EQ(c.current_revision("personal", "").value_or("?"), "");
    EXPECT_EQ(queue(), "none");

    ASSERT_TRUE(c.get_current("personal"));
    EXPECT_EQ(queue(), "pending/7");

    // A listing that fails its checks reports nothing, whatever its header says.
    fault({{"path", "/api/vesk/v1/current"}, {"action", "status"}, {"status", 200},
           {"headers", {{"X-Vesk-Web-Queue", "pending/9"}}},
           {"body", R"({"channel":"other","id":null,"entries":[]})"}});
    ASSERT_FALSE(c.get_current("personal"));
    EXPECT_EQ(queue(), "pending/7");

    // A listing without the header clears the state.
    serve_queue(nullptr);
    ASSERT_TRUE(c.get_current("personal"));
    EXPECT_EQ(queue(), "none");

    // The revision read from the ETag and the 304 answer report it; a revision read from the body
    // does not.
    std::string id = seed_files({"a.txt"});
    serve_queue("waiting/4");
    ASSERT_EQ(c.current_revision("personal", "").value_or("?"), id);
    EXPECT_EQ(queue(), "waiting/4");
    serve_queue("checking/0");
    ASSERT_EQ(c.current_revision("personal", id).value_or("?"), id);
    EXPECT_EQ(queue(), "checking/0");
    serve_queue("pending/2");
    fault({{"path", "/api/vesk/v1/current"}, {"action", "header"}, {"header", "ETag"}, {"mode", "remove"}});
    ASSERT_EQ(c.current_revision("personal", "").value_or("?"), id);
    EXPECT_EQ(queue(), "checking/0");

    // A commit reports it; a refused commit does not.
    serve_queue("waiting/5");
    // The channel has a listing by now, so a commit that names no parent is stale. The header was
    // "waiting/5" at that time, yet the recorder keeps the older "checking/0" until a commit
    // succeeds.
    auto stale = c.post_current("personal", std::nullopt, json::Value::array());
    ASSERT_FALSE(stale);
    EXPECT_TRUE(TransferError::is_stale_current(stale.error()));
    EXPECT_EQ(queue(), "checking/0");
    ASSERT_TRUE(c.post_current("personal", id, json::Value::array()));
    EXPECT_EQ(queue(), "waiting/5");
}

TEST_F(ListingTest, StreamedBodyOverItsLimitIsRefusedForGood) {
    // The listing and revision reads stream their bodies with a limit (64 MiB and 32 MiB); the same
    // reader is tried here with a small one.
    const std::string body = R"({"id":null,"pad":"0123456789"})";
    // Serves the same body for each call and reads it with the limit given. VESK_ASSIGN returns
    // from the lambda when the request fails, which is why the lambda declares its result type.
    auto fetch = [&](std::size_t limit) -> Result<json::Value> {
        reply_once("/api/vesk/v1/posture", body);
        Client c = client();
        VESK_ASSIGN(transfer::Response response, transfer::finish(c.send(c.request("GET", c.endpoint("posture")))));
        return transfer::read_json_stream(response, limit);
    };
    // The limit equals the length of the body and must still let it through.
    auto whole = fetch(body.size());
    ASSERT_TRUE(whole) << whole.error().debug();
    EXPECT_EQ((*whole)["pad"], "0123456789");

    // Cut inside a string: the text ends early, yet a repeat would only be cut again.
    auto cut = fetch(body.size() - 1);
    ASSERT_FALSE(cut);
    // With a limit of 29 for the 30 bytes of the body, just the closing brace is missing. To the
    // parser this looks like the early end that is_retryable accepts elsewhere, so the reader has
    // to report it as its own error, which names the limit.
    EXPECT_EQ(kind_of(cut.error()), "Json");
    EXPECT_FALSE(transfer::is_retryable(cut.error()));
    EXPECT_NE(cut.error().message().find(std::to_string(body.size() - 1)), std::string::npos) << cut.error().message();

    // A body that really ends early is an early end.
    reply_once("/api/vesk/v1/posture", R"({"id":)");
    Client c = client();
    auto early = c.get_json("posture");
    ASSERT_FALSE(early);
    // Here the text itself stops after "id", and no limit is involved. That is the early end that
    // a repeat may cure.
    EXPECT_TRUE(transfer::is_retryable(early.error()));
}

// ---- commits ----

class CommitTest : public ListingTest {
protected:
    // Reads the entries with a client of its own, so the client under test starts without a used
    // connection or a paging state. On failure it records the error and returns an empty list.
    json::Value current_entries() {
        auto listing = client().get_current("personal");
        EXPECT_TRUE(listing) << listing.error().debug();
        return listing ? (*listing)["entries"] : json::Value::array();
    }
};

TEST_F(CommitTest, DirectCommitAndStaleParent) {
    seed_files({"a.txt"});
    json::Value entries = current_entries();
    // Puts a newer listing in place behind the client's back. The entries read above are still
    // good to send, but a commit has to name this listing as its parent.
    ASSERT_TRUE(service().control("listing", {{"channel", "personal"}, {"entries", nlohmann::json::array()}, {"parent", nullptr}}));
    // The listing now has a parent the client does not name.
    RecorderScope recorder;
    Client c = client();
    auto stale = c.post_current("personal", std::nullopt, entries);
    ASSERT_FALSE(stale);
    EXPECT_EQ(transfer_error(stale.error())->code, 409);
    EXPECT_TRUE(TransferError::is_stale_current(stale.error()));
    // Stale is final for this request: sent again with the same parent it would be refused again.
    // The caller has to read the new revision first, as the next lines do.
    EXPECT_FALSE(transfer::is_retryable(stale.error()));

    std::string parent = client().current_revision("personal", "").value_or("");
    // The same entries with the current revision as parent are accepted, and the id returned is at
    // once the channel's revision.
    auto id = c.post_current("personal", parent, entries);
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_TRUE(transfer::is_lower_hex64(*id));
    EXPECT_EQ(c.current_revision("personal", "").value_or("?"), *id);
    ASSERT_TRUE(recorder.snapshot().web_queue);

    auto posts = log("/api/vesk/v1/current", "POST");
    ASSERT_EQ(posts.size(), 2u);
    // The service logs the body unpacked and notes that it came as gzip, so the text can be
    // compared directly.
    EXPECT_EQ(posts[0]["gzip"], true);
    EXPECT_EQ(logged_header(posts[0], "Content-Encoding"), "gzip");
    EXPECT_EQ(logged_header(posts[0], "Content-Type"), "application/json");
    EXPECT_EQ(logged_header(posts[0], "X-Vesk-Web-Queue"), "1");
    std::string first = posts[0]["body"];
    // The members come in the order channel, entries, parent. Without a parent the member is
    // written as null and not left out, which tells the server that the client believes there is
    // no listing yet.
    EXPECT_EQ(first.rfind("{\"channel\":\"personal\",\"entries\":[", 0), 0u);
    EXPECT_NE(first.find(",\"parent\":null}"), std::string::npos);
}

TEST_F(CommitTest, CommitIsNeverSentAgainBehindTheCaller) {
    // The server stores the commit and the pooled connection dies before the reply: the client
    // reports the broken connection and sends nothing more; the caller settles the outcome.
    std::string parent = seed_files({"a.txt"});
    json::Value entries = current_entries();
    Client c = client();
    // A used connection has to be waiting in the pool, because its breaking is the case in which a
    // client might take the connection for stale and send the request once more.
    ASSERT_TRUE(c.channels());  // the connection now waits in the pool
    fault({{"path", "/api/vesk/v1/current"}, {"method", "POST"}, {"action", "drop"}, {"after", true}});
    auto r = c.post_current("personal", parent, entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), "Transport") << r.error().debug();
    EXPECT_EQ(log("/api/vesk/v1/current", "POST").size(), 1u);
    // The fallback is the old parent, so a failed read makes this check fail too instead of
    // passing by accident.
    EXPECT_NE(client().current_revision("personal", "").value_or(parent), parent);  // it was stored
}

TEST_F(CommitTest, OnlyTheStaleCodeIsStale) {
    seed_files({"a.txt"});
    json::Value entries = current_entries();
    // The same rule as for errors made by hand, now with replies that came from the service: the
    // 409 and the code in the body are both needed.
    struct Case {
        int status;
        nlohmann::json body;
        bool stale;
    } cases[] = {
        {409, {{"error", "attempt_closed"}}, false},
        {412, {{"error", "stale_current"}}, false},
        {409, "stale_current", false},
        {409, {{"error", "stale_current"}}, true},
    };
    for (const auto& k : cases) {
        fault({{"path", "/api/vesk/v1/current"}, {"method", "POST"}, {"action", "status"}, {"status", k.status},
               {"body", k.body}});
        auto r = client().post_current("personal", std::nullopt, entries);
        ASSERT_FALSE(r);
        EXPECT_EQ(TransferError::is_stale_current(r.error()), k.stale) << k.status << " " << k.body.dump();
    }
    // The commit is answered with success but the id is a number. Without a usable id the caller
    // cannot know its new revision, so this is a Protocol error and not an empty result.
    reply_once("/api/vesk/v1/current", {{"id", 5}}, "POST");
    auto no_id = client().post_current("personal", std::nullopt, entries);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message(), "Vesk 协议错误：current 响应缺少 id");
}

TEST_F(CommitTest, AttemptsCommitAndResolve) {
    std::string parent = seed_files({"a.txt", "b.txt"});
    json::Value entries = current_entries();
    Client c = client();
    auto id = c.post_current_attempt("personal", parent, entries, "token-1");
    ASSERT_TRUE(id) << id.error().debug();
    // Resolving tells a caller how an attempt ended when its reply was lost. A stored attempt
    // gives the id of its listing; one that the server does not know is cancelled and gives an
    // empty value, which is a success and not an error.
    auto resolved = c.resolve_current_attempt("personal", "token-1");
    ASSERT_TRUE(resolved) << resolved.error().debug();
    EXPECT_EQ(resolved->value_or("none"), *id);
    auto cancelled = c.resolve_current_attempt("personal", "never-sent");
    ASSERT_TRUE(cancelled) << cancelled.error().debug();
    EXPECT_FALSE(cancelled->has_value());

    // With the empty-directory list, and stale against the old parent.
    auto stale = c.post_current_attempt_with_empty_deletions("personal", parent, entries, "token-2", {"gone"});
    // The first attempt moved the channel on to *id, so the old parent is now stale. Naming *id
    // below makes the same change go through.
    ASSERT_FALSE(stale);
    EXPECT_TRUE(TransferError::is_stale_current(stale.error()));
    auto deleting = c.post_current_attempt_with_empty_deletions("personal", *id, entries, "token-3", {"gone"});
    ASSERT_TRUE(deleting) << deleting.error().debug();

    auto posts = log("/api/vesk/v1/current/attempts");
    // The refused attempt is in the log as well, so "token-3" is the last of three.
    ASSERT_EQ(posts.size(), 3u);
    json::Value first = json::parse(posts[0]["body"].get<std::string>()).value();
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // Compares the full list of names, so a member such as "deleteEmptyDirectories" sent without
    // need would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "channel", "entries", "parent"}));
    EXPECT_EQ(first["attempt"], "token-1");
    EXPECT_EQ(first["entries"], entries);
    std::string third = posts[2]["body"];
    // The folder list takes its place by name between "channel" and "entries". The raw text is
    // searched because parsing it would not show the order written.
    EXPECT_NE(third.find(R"("channel":"personal","deleteEmptyDirectories":["gone"],"entries":[)"), std::string::npos);
    EXPECT_EQ(logged_header(posts[2], "Content-Encoding"), "gzip");

    auto resolves = log("/api/vesk/v1/current/attempts/*/resolve");
    ASSERT_EQ(resolves.size(), 2u);
    EXPECT_EQ(resolves[0]["body"], R"({"channel":"personal"})");
    // The small resolve request is sent as it is; the commits are the ones that go out as gzip.
    EXPECT_FALSE(logged_header(resolves[0], "Content-Encoding"));
}

TEST_F(CommitTest, PreparedEntriesCarryBothFolderListsInOrder) {
    std::string parent = seed_files({"a.txt"});
    json::Value entries = current_entries();
    // The entries come in prepared form and the two folder lists follow the attempt id, first
    // those to delete and then those to make again.
    auto id = client().commit_prepared_entries("personal", parent, transfer::pages::Inline{entries}, "t",
                                               {"old"}, {"again"});
    ASSERT_TRUE(id) << id.error().debug();
    std::string body = log("/api/vesk/v1/current/attempts")[0]["body"];
    // The start and the end of the text are checked apart, with the entries between them. Together
    // they fix the order of the six members, from "attempt" to "recreateDirectories".
    EXPECT_EQ(body.rfind(R"({"attempt":"t","channel":"personal","deleteEmptyDirectories":["old"],"entries":[)", 0), 0u);
    EXPECT_NE(body.find(R"(],"parent":")" + parent + R"(","recreateDirectories":["again"]})"), std::string::npos);
}

TEST_F(CommitTest, ResolutionReplies) {
    struct Case {
        nlohmann::json body;
        const char* message;  // null: cancelled
    } cases[] = {
        {{{"status", "cancelled"}}, nullptr},
        {{{"status", "committed"}}, "Vesk 协议错误：目录回执缺少 id"},
        {{{"status", "committed"}, {"id", 1}}, "Vesk 协议错误：目录回执缺少 id"},
        {{{"status", "Committed"}, {"id", "x"}}, "Vesk 协议错误：目录回执状态无法识别"},
        {{{"id", "x"}}, "Vesk 协议错误：目录回执状态无法识别"},
        {nlohmann::json::array(), "Vesk 协议错误：目录回执状态无法识别"},
    };
    // Cancelled is accepted just for the exact status "cancelled". An unknown status, one in
    // another case, or a reply without any is an error, because taking it for cancelled could make
    // a caller commit again what was already stored. A committed attempt must also name its id as
    // text.
    for (const auto& k : cases) {
        reply_once("/api/vesk/v1/current/attempts/*/resolve", k.body);
        auto r = client().resolve_current_attempt("personal", "t");
        if (!k.message) {
            ASSERT_TRUE(r) << r.error().debug();
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_FALSE(r) << k.body.dump();
        EXPECT_EQ(r.error().message(), k.message) << k.body.dump();
    }
}

// ---- directory calls ----

TEST_F(CommitTest, RetiredDirectoriesInBatches) {
    std::string parent = seed_files({"a.txt"});
    Client c = client();
    // With no paths there is nothing to ask: the answer is an empty set and no request is sent.
    auto none = c.retired_directories("personal", parent, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(log("/api/vesk/v1/current/directory-history").size(), 0u);

    std::vector<std::string> paths;
    // One more than a batch holds, so the 401 paths go out as one request of 400 and one with the
    // single path "dir400".
    for (int i = 0; i < 401; ++i) paths.push_back("dir" + std::to_string(i));
    auto answered = c.retired_directories("personal", parent, paths);
    ASSERT_TRUE(answered) << answered.error().debug();
    auto records = log("/api/vesk/v1/current/directory-history");
    ASSERT_EQ(records.size(), 2u);
    json::Value first = json::parse(records[0]["body"].get<std::string>()).value();
    json::Value second = json::parse(records[1]["body"].get<std::string>()).value();
    EXPECT_EQ(first["paths"].size(), 400u);
    EXPECT_EQ(second["paths"], json::Value::array({"dir400"}));
    EXPECT_EQ(first["parent"], parent);
    std::string text = records[0]["body"];
    EXPECT_EQ(text.rfind(R"({"channel":"personal","parent":")", 0), 0u);

    // The second batch's answer names a path of the first.
    fault({{"path", "/api/vesk/v1/current/directory-history"}, {"action", "status"}, {"status", 200}, {"skip", 1},
           {"body", {{"retired", {"dir7"}}}}});
    auto wrong = c.retired_directories("personal", parent, paths);
    // "dir7" is among the paths of the call but was asked in the first batch. Each answer is
    // checked against its own batch, and a path from outside fails the whole call, with no partial
    // set returned.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Vesk 协议错误：目录历史返回了本次未查询的路径");

    // The answers of the batches are joined.
    ASSERT_TRUE(service().clear_faults());
    // The two faults are used up in the order they were set, one for each batch. The extra member
    // "other" in the first answer is passed over.
    fault({{"path", "/api/vesk/v1/current/directory-history"}, {"action", "status"}, {"status", 200},
           {"body", {{"retired", {"dir7"}}, {"other", 1}}}});
    fault({{"path", "/api/vesk/v1/current/directory-history"}, {"action", "status"}, {"status", 200},
           {"body", {{"retired", {"dir400"}}}}});
    auto joined = c.retired_directories("personal", parent, paths);
    ASSERT_TRUE(joined) << joined.error().debug();
    EXPECT_EQ(*joined, (std::set<std::string>{"dir400", "dir7"}));

    // The list is missing, given twice, or holds a number. None of these is taken as an empty
    // answer, since that would tell the caller that no folder was retired.
    for (std::string body : {std::string(R"({"other":[]})"), std::string(R"({"retired":["a"],"retired":["a"]})"),
                             std::string(R"({"retired":[1]})")}) {
        reply_once("/api/vesk/v1/current/directory-history", body);
        auto bad = c.retired_directories("personal", parent, {"a"});
        ASSERT_FALSE(bad) << body;
        EXPECT_EQ(kind_of(bad.error()), "Json") << body;
    }
    reply_once("/api/vesk/v1/current/directory-history", R"({"other":[]})");
    auto missing = c.retired_directories("personal", parent, {"a"});
    // The text names the structure that was being read, which tells the reader of a log which
    // reply was at fault.
    EXPECT_NE(missing.error().message().find("struct DirectoryHistory"), std::string::npos) << missing.error().message();
}

TEST_F(CommitTest, ExchangeDirectories) {
    std::string base = seed_files({"x/a.txt", "y/b.txt"});
    Client c = client();
    // Swaps the two folders on the server, based on the revision in base. On success the reply
    // brings the state and the new revision.
    auto reply = c.exchange_directories("personal", base, "x", "y");
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->state, "applied");
    ASSERT_TRUE(reply->head);
    EXPECT_TRUE(transfer::is_lower_hex64(*reply->head));
    auto records = log("/api/vesk/v1/current/exchange-directories");
    ASSERT_EQ(records.size(), 1u);
    // The two paths are sent in the order given, and the body is not packed.
    EXPECT_EQ(records[0]["body"], R"({"base":")" + base + R"(","channel":"personal","paths":["x","y"]})");
    EXPECT_EQ(logged_header(records[0], "X-Vesk-Directory-Protocol"), "2");
    EXPECT_EQ(logged_header(records[0], "Content-Type"), "application/json");

    // "applied" needs a head in the form of a revision, as the caller would otherwise not know
    // what the channel now holds. Other states, even "moved", pass with no head, and an unknown
    // member is ignored. The state itself must be present once and be text.
    struct Case {
        std::string body;
        const char* failure;  // null: accepted
    } cases[] = {
        {R"({"state":"applied","head":null})", "Vesk 协议错误：已交换的文件夹缺少云端版本"},
        {R"({"state":"applied"})", "Vesk 协议错误：已交换的文件夹缺少云端版本"},
        {R"({"state":"applied","head":")" + hex64('A') + R"("})", "Vesk 协议错误：已交换的文件夹缺少云端版本"},
        {R"({"state":"conflict"})", nullptr},
        {R"({"state":"moved","head":null,"extra":true})", nullptr},
        {R"({"head":null})", "struct Reply"},
        {R"({"state":"a","state":"b"})", "duplicate"},
        {R"({"state":3})", "state"},
    };
    for (const auto& k : cases) {
        reply_once("/api/vesk/v1/current/exchange-directories", k.body);
        auto r = c.exchange_directories("personal", base, "x", "y");
        if (!k.failure) {
            EXPECT_TRUE(r) << k.body << ": " << r.error().debug();
            continue;
        }
        ASSERT_FALSE(r) << k.body;
        // Searches for a part of the message, because the form errors, such as "duplicate", come
        // inside a longer text.
        EXPECT_NE(r.error().message().find(k.failure), std::string::npos) << r.error().message();
    }
}

}  // namespace
}  // namespace vesk::testing
