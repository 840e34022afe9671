// The web-drive side of the client: item probes (PROPFIND "Depth: 0", HEAD with the content
// digest), the change-hint capability probe (OPTIONS) and the change-hint feed.
#include <fmt/format.h>

#include <charconv>

#include "transfer.h"
#include "transfer/codecs.h"

namespace vesk::transfer {

namespace {

// True for a 404 answer alone. The kind is tested before the status is read, so a failure of
// another kind, such as a broken connection, is not mistaken for a missing item.
bool not_found(const Outcome& outcome) {
    return !outcome && outcome.error().kind() == HttpFailure::Kind::Status && outcome.error().status() == 404;
}

// A "Content-Length" that is a plain decimal number.
std::optional<std::uint64_t> decimal(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars skips no blanks and takes no plus sign, and a value beyond 64 bits sets ec. The
    // end test refuses trailing text: "12a" stops after two of three characters and gives nothing.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

// An empty optional means the item is not there, while an error means that could not be settled.
// The response body is left unread for callers that need it.
Result<std::optional<Response>> Client::drive_stat(const std::string& url) const {
    Request req("PROPFIND", url);
    req.set("Depth", "0");
    req.set("Authorization", authorization_);
    req.set("X-Tavrin-Client", "1");
    Outcome outcome = send(std::move(req));
    if (not_found(outcome)) return std::optional<Response>();
    VESK_ASSIGN(Response response, finish(std::move(outcome)));
    // Success codes other than 207 are refused too, because the callers rely on a multistatus
    // answer.
    if (response.status() != 207)
        return std::unexpected(TransferError::protocol(fmt::format("目录核对返回 HTTP {}", response.status())));
    return std::optional<Response>(std::move(response));
}

Result<bool> Client::drive_path_exists(std::string_view root, std::string_view path) const {
    VESK_ASSIGN(auto reply, drive_stat(drive_url(root, path)));
    return reply.has_value();
}

Result<std::optional<std::string>> Client::drive_overlap_hash(std::string_view root, std::string_view path,
                                                              std::uint64_t size) const {
    std::string url = drive_url(root, path);
    VESK_ASSIGN(auto reply, drive_stat(url));
    if (!reply) return std::optional<std::string>();

    // Asking for one byte more than the limit tells a body of exactly the limit, which passes,
    // from a longer one, which the next line refuses.
    VESK_ASSIGN(std::string body, read_bytes(*reply, MULTISTATUS_LIMIT + 1));
    if (body.size() > MULTISTATUS_LIMIT) return std::unexpected(TransferError::protocol("云端条目类型响应过大"));
    // A lossy conversion that changes the text shows that the body was not valid UTF-8.
    if (utf8_lossy(body) != body)
        return std::unexpected(
            TransferError::io(io_failure(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    auto collection = multistatus_is_collection(body);
    if (!collection) return std::unexpected(TransferError::protocol("无法确认云端条目类型"));
    if (!*collection) return std::optional<std::string>();

    Outcome outcome = send(decorate(Request("HEAD", url), std::nullopt));
    // The item can vanish between the PROPFIND and this HEAD; that counts as not there, as it does
    // for the first probe.
    if (not_found(outcome)) return std::optional<std::string>();
    VESK_ASSIGN(Response head, finish(std::move(outcome)));
    // A missing or malformed length is an empty optional, which differs from any size, so it is
    // refused like a wrong one.
    if (head.status() != 200 || decimal(head.header("Content-Length")) != size)
        return std::unexpected(TransferError::protocol("云端重名文件已发生变更，需重新核对"));
    auto digest = hex64_filter(head.header("X-Content-SHA256"));
    if (!digest) return std::unexpected(TransferError::protocol("无法确认云端重名文件的正文摘要"));
    return std::optional<std::string>(std::move(*digest));
}

Result<bool> Client::supports_remote_hints() const {
    // The probe carries nothing: no credentials, no client header.
    Outcome outcome = send(Request("OPTIONS", base_ + "/api/dav/"));
    // 404 and 405 are an answer, namely no support; other failures go on to watcher_response
    // instead of being reported as false.
    if (!outcome && outcome.error().kind() == HttpFailure::Kind::Status &&
        (outcome.error().status() == 404 || outcome.error().status() == 405))
        return false;
    VESK_ASSIGN(Response response, watcher_response(std::move(outcome), false));
    return response.header("X-Tavrin-DAV-Changes") == std::optional<std::string_view>("cursor-v1");
}

// With an empty cursor the address carries no cursor parameter. A given one is URL-encoded, since
// it is placed inside the query, and is also passed to the check of the reply.
Result<Client::RemoteHint> Client::remote_hint(std::string_view cursor) const {
    std::string url = base_ + "/api/dav/";
    if (cursor.empty()) {
        url += "?wait=0";
    } else {
        url += "?wait=20&cursor=";
        url += urlencode(cursor);
    }
    Request req = request("GET", std::move(url));
    req.set("X-Tavrin-DAV-Changes", "cursor-v1");
    req.set("Accept", "application/json");
    VESK_ASSIGN(Response response, watcher_response(send(std::move(req)), false));
    // One byte past the limit is read so that an overlong body still differs in length from one
    // exactly at it.
    VESK_ASSIGN(std::string body, read_bytes(response, REMOTE_HINT_LIMIT + 1));
    return check_remote_hint(body, cursor);
}

}  // namespace vesk::transfer
