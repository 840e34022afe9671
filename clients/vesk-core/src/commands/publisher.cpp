#include "commands/publisher.h"

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "commands.h"
#include "commands/catalog.h"
#include "commands/leave_to_exit.h"
#include "text.h"
#include "transfer/pages.h"

namespace vesk::commands {

namespace {

// A commit record from this length up gives back what it freed once it is stored.
constexpr std::uint64_t GIVE_BACK_RECORD_SIZE = std::uint64_t{1} << 20;

constexpr std::array<std::string_view, 6> MEMBERS = {"server", "user", "channel", "token", "entries",
                                                     "partial_parent"};

Error record_error(std::string text) { return json::error("current_attempt: " + std::move(text)); }

// The text of the record field `name` (already looked up), or the record's type error.
Result<std::string> field_text(const json::Value& v, std::string_view name) {
    if (!v.is_string()) return std::unexpected(record_error(fmt::format("invalid type for field `{}`: expected a string", name)));
    return v.get<std::string>();
}

}  // namespace

// ---- the record ----

namespace {

using EachEntry = std::function<void(const std::function<void(const anchor::Entry&)>&)>;

// The record's compact text, written entry by entry: a commit of many files never holds the
// entries as one JSON tree beside the text, nor, when the text goes to the store in pieces, the
// text itself. Its length goes through the entries once more.
class RecordText {
public:
    RecordText(std::string_view server, std::string_view user, std::string_view channel, std::string_view token,
               const EachEntry& each, const std::optional<std::string>& partial_parent)
        : each_(each) {
        json::Ordered head = json::Ordered::object();
        head["server"] = server;
        head["user"] = user;
        head["channel"] = channel;
        head["token"] = token;
        opening_ = json::dump(head);
        opening_.pop_back();  // the closing brace: the members below follow
        opening_ += R"(,"entries":[)";
        closing_ = "]";
        if (partial_parent) {
            closing_ += R"(,"partial_parent":)";
            closing_ += json::dump(json::Ordered(*partial_parent));
        }
        closing_.push_back('}');
    }

    std::uint64_t size() const {
        std::uint64_t length = opening_.size() + closing_.size();
        std::uint64_t count = 0;
        each_([&](const anchor::Entry& e) {
            length += e.to_text().size();
            ++count;
        });
        if (count > 1) length += count - 1;  // the commas
        return length;
    }

    // Hands the text to `put` in pieces, an entry at a time.
    void write(const std::function<void(std::string_view)>& put) const {
        put(opening_);
        bool first = true;
        each_([&](const anchor::Entry& e) {
            if (!first) put(",");
            first = false;
            put(e.to_text());
        });
        put(closing_);
    }

    // The whole text, written once into a buffer of its own size.
    std::string text() const {
        std::string out;
        out.reserve(size());
        write([&](std::string_view piece) { out += piece; });
        return out;
    }

    anchor::TextPieces pieces() const {
        return [this](const std::function<void(std::string_view)>& put) { write(put); };
    }

private:
    const EachEntry& each_;
    std::string opening_;
    std::string closing_;
};

EachEntry each_of(std::span<const anchor::Entry> entries) {
    return [entries](const std::function<void(const anchor::Entry&)>& visit) {
        for (const auto& e : entries) visit(e);
    };
}

}  // namespace

std::string CurrentAttempt::to_text() const {
    return RecordText(server, user, channel, token, each_of(entries), partial_parent).text();
}

Result<CurrentAttempt> CurrentAttempt::from_json(const json::Value& value) {
    std::array<const json::Value*, MEMBERS.size()> slot{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
            auto it = value.find(std::string(MEMBERS[i]));
            if (it != value.end()) slot[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() != 5 && value.size() != 6)
            return std::unexpected(record_error(
                fmt::format("invalid length {}, expected an array of 5 or 6 elements", value.size())));
        for (std::size_t i = 0; i < value.size(); ++i) slot[i] = &value[i];
    } else {
        return std::unexpected(record_error("expected an object or an array"));
    }

    CurrentAttempt out;
    std::string* texts[] = {&out.server, &out.user, &out.channel, &out.token};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!slot[i]) return std::unexpected(record_error(fmt::format("missing field `{}`", MEMBERS[i])));
        VESK_ASSIGN(*texts[i], field_text(*slot[i], MEMBERS[i]));
    }
    if (!slot[4]) return std::unexpected(record_error("missing field `entries`"));
    if (!slot[4]->is_array())
        return std::unexpected(record_error("invalid type for field `entries`: expected an array"));
    for (const auto& e : *slot[4]) {
        auto entry = anchor::Entry::from_json(e);
        if (!entry) return std::unexpected(record_error("entries: " + entry.error().message()));
        out.entries.push_back(std::move(*entry));
    }
    if (slot[5] && !slot[5]->is_null()) {
        VESK_ASSIGN(out.partial_parent, field_text(*slot[5], MEMBERS[5]));
    }
    return out;
}

Result<CurrentAttempt> CurrentAttempt::parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(record_error(value.error().message()));
    return from_json(*value);
}

Result<std::string> attempt_token() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char buf[256] = {};
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return std::unexpected(cli_err(fmt::format(fmt::runtime(TOKEN_FAILED), buf)));
    }
    std::string out(2 * bytes.size(), '\0');
    text::lower_hex_digits(bytes.data(), bytes.size(), out.data());
    return out;
}

// ---- publishing ----

Result<std::string> Publisher::commit(std::optional<std::string_view> parent, json::Value listing,
                                      std::vector<anchor::Entry> entries,
                                      const std::vector<std::string>& empty_directory_deletions,
                                      const std::vector<std::string>& recreated_directories,
                                      const PreCommitCheck& pre_commit) const {
    return commit(parent, std::move(listing), std::move(entries), empty_directory_deletions, recreated_directories,
                  PreCommitReading([&](std::vector<anchor::Entry>&) { return pre_commit(); }));
}

Result<std::string> Publisher::commit(std::optional<std::string_view> parent, json::Value listing,
                                      std::vector<anchor::Entry> entries,
                                      const std::vector<std::string>& empty_directory_deletions,
                                      const std::vector<std::string>& recreated_directories,
                                      const PreCommitReading& pre_commit) const {
    // A listing is an array of entries: anything else is refused before a record is written.
    if (!listing.is_array()) return std::unexpected(transfer::TransferError::protocol("目录条目不是数组"));
    return commit(parent, transfer::pages::EntryTexts::of(listing), std::move(entries), empty_directory_deletions,
                  recreated_directories, pre_commit);
}

Result<std::string> Publisher::commit(std::optional<std::string_view> parent, transfer::pages::EntryTexts listing,
                                      std::vector<anchor::Entry> entries,
                                      const std::vector<std::string>& empty_directory_deletions,
                                      const std::vector<std::string>& recreated_directories,
                                      const PreCommitReading& pre_commit) const {
    // Gone through by reference: the last look may change the list.
    const CommitEntries held{[&entries](const std::function<void(const anchor::Entry&)>& visit) {
                                 for (const auto& e : entries) visit(e);
                             },
                             [&entries] { return std::move(entries); },
                             {}};
    return commit(parent, std::move(listing), held, empty_directory_deletions, recreated_directories,
                  PreCommitCheck([&] { return pre_commit(entries); }));
}

Result<std::string> Publisher::commit(std::optional<std::string_view> parent, transfer::pages::EntryTexts listing,
                                      const CommitEntries& made,
                                      const std::vector<std::string>& empty_directory_deletions,
                                      const std::vector<std::string>& recreated_directories,
                                      const PreCommitCheck& pre_commit) const {
    return commit(parent, ListingMaker([&listing] { return std::move(listing); }), made, empty_directory_deletions,
                  recreated_directories, pre_commit);
}

Result<std::string> Publisher::commit(std::optional<std::string_view> parent, const ListingMaker& make_listing,
                                      const CommitEntries& made,
                                      const std::vector<std::string>& empty_directory_deletions,
                                      const std::vector<std::string>& recreated_directories,
                                      const PreCommitCheck& pre_commit) const {
    std::optional<anchor::TextSeal> stored;
    std::string id;
    if (attempts) {
        VESK_ASSIGN(std::string token, attempt_token());
        std::optional<std::string> partial_parent;
        if (partial && parent) partial_parent = std::string(*parent);
        // The text of `CurrentAttempt{server, user, channel, token, entries, partial_parent}`,
        // written without copying the entries into a record, and into the store a piece at a
        // time: it is never held whole. The store's copy is what is checked, by the seal of what
        // was written, when the commit is settled.
        const RecordText record(server, user, channel, token, made.each, partial_parent);
        // The record goes in before a single byte is sent: whatever happens next, the next
        // attempt finds it and asks the server what became of the token.
        VESK_ASSIGN(stored, anchor.meta_insert_absent(anchor::CURRENT_ATTEMPT, record.size(), record.pieces()));
        if (!stored) return std::unexpected(cli_err(ATTEMPT_PENDING));
        // What SQLite took to make the row is gone: the pages a large one took go back before
        // the listing is made (a small commit, such as the worker's, has nothing worth it).
        if (stored->size >= GIVE_BACK_RECORD_SIZE) give_back_freed_memory();
        VESK_ASSIGN(auto prepared,
                    transfer::pages::prepare_current_entries(client, channel, token, make_listing()));
        VESK_TRY(pre_commit());
        VESK_ASSIGN(id, client.commit_prepared_entries(channel, parent, std::move(prepared), token,
                                                       empty_directory_deletions, recreated_directories));
    } else {
        // A post without a token cannot be asked about afterwards, and the entries could then
        // never be stored: a record still waiting to be settled refuses it before it goes out.
        VESK_ASSIGN(auto pending, anchor.meta_get(anchor::CURRENT_ATTEMPT));
        if (pending) return std::unexpected(cli_err(ATTEMPT_PENDING));
        VESK_TRY(pre_commit());
        // Nor can it be asked about when its reply is lost: what it sends is noted first, so that
        // the next attempt knows this device's own versions in the listing.
        const RecordText note(server, user, channel, "", made.each, std::nullopt);
        VESK_TRY(anchor.meta_set(anchor::UNCONFIRMED_POST, note.size(), note.pieces()));
        VESK_ASSIGN(id, client.post_current_texts(channel, parent, make_listing()));
    }

    std::optional<std::string_view> expected_id;
    if (partial && parent) expected_id = *parent;
    // The end of a commit the server confirmed, once its entries are stored or found moved on.
    auto settled = [&](bool finished) -> Result<std::string> {
        if (!finished) return std::unexpected(cli_err(ATTEMPT_MOVED));
        if (!attempts) VESK_TRY(anchor.upsert_many_dropping({}, anchor::UNCONFIRMED_POST));
        return id;
    };
    if (!made.make) {
        // The stored entries as compact rows, each marked as `mark_observed` would mark it.
        anchor::Rows rows;
        made.each([&](const anchor::Entry& e) {
            auto text = [](const std::optional<std::string>& t) {
                return t ? std::optional<std::string_view>(*t) : std::nullopt;
            };
            anchor::RowStore::Fields fields{e.path, e.kind, e.mtime_ns, e.size,
                                            {text(e.weave_digest), text(e.current_id), text(e.directory_identity),
                                             text(e.verified_file)}};
            if (observed_by_commit(e, expected_id)) fields.texts[1] = id;
            rows.rows.push_back(rows.store.add(fields));
        });
        if (made.let_go) made.let_go();
        VESK_ASSIGN(bool finished, anchor.finish_current(stored, id, rows.rows));
        // A process that ends with its round need not free the rows.
        leave_to_exit(rows);
        return settled(finished);
    }
    std::vector<anchor::Entry> entries = made.make();
    mark_observed(entries, id, expected_id);
    std::optional<anchor::Outcome> outcome = anchor::Outcome{id, std::move(entries)};
    VESK_ASSIGN(bool finished, stored ? anchor.finish_current(*stored, outcome)
                                      : anchor.finish_current(std::nullopt, outcome));
    // A process that ends with its round need not free the entries one by one.
    leave_to_exit(outcome->entries);
    return settled(finished);
}

// ---- recovering ----

Result<bool> recover_current_attempt(anchor::Anchor& anchor, const transfer::Client& client,
                                     std::string_view server, std::string_view user,
                                     std::string_view channel) {
    VESK_ASSIGN(auto text, anchor.meta_get(anchor::CURRENT_ATTEMPT));
    if (!text) return false;
    VESK_ASSIGN(CurrentAttempt record, CurrentAttempt::parse(*text));
    if (record.server != server || record.user != user || record.channel != channel)
        return std::unexpected(cli_err(ATTEMPT_OF_OTHER_CONNECTION));

    auto resolved = client.resolve_current_attempt(channel, record.token);
    if (!resolved) {
        const Error& e = resolved.error();
        ErrorKind kind = transfer::is_retryable(e) ? ErrorKind::WouldBlock : ErrorKind::InvalidInput;
        return std::unexpected(Error(kind, fmt::format(fmt::runtime(ATTEMPT_UNRESOLVED), e.message())));
    }

    bool committed = resolved->has_value();
    std::optional<anchor::Outcome> outcome;
    if (committed) {
        std::optional<std::string_view> expected_id;
        if (record.partial_parent) expected_id = *record.partial_parent;
        mark_observed(record.entries, **resolved, expected_id);
        outcome = anchor::Outcome{**resolved, std::move(record.entries)};
    }
    VESK_ASSIGN(bool finished, anchor.finish_current(*text, outcome));
    if (!finished) return std::unexpected(cli_err(ATTEMPT_MOVED));
    return committed;
}

Status recognise_unconfirmed_post(anchor::Anchor& anchor, const listing::ListingView& listing,
                                  std::string_view server, std::string_view user, std::string_view channel) {
    VESK_ASSIGN(auto text, anchor.meta_get(anchor::UNCONFIRMED_POST));
    if (!text) return {};
    std::vector<anchor::Entry> agreed;
    auto record = CurrentAttempt::parse(*text);
    if (record && record->server == server && record->user == user && record->channel == channel &&
        listing.has_entry_array()) {
        std::unordered_map<std::string_view, std::string_view> listed;  // file path -> weave digest
        for (std::size_t i = 0; i < listing.size(); ++i) {
            auto [path, kind, digest] = listing.texts(i);
            if (!path || kind != "file" || !digest) continue;
            listed.insert_or_assign(*path, *digest);
        }
        const std::optional<std::string> id = json::text_member(listing.head(), "id");
        for (auto& e : record->entries) {
            if (e.kind != "file" || !e.weave_digest) continue;
            auto it = listed.find(e.path);
            if (it == listed.end() || it->second != *e.weave_digest) continue;
            e.current_id = id;
            agreed.push_back(std::move(e));
        }
    }
    return anchor.upsert_many_dropping(agreed, anchor::UNCONFIRMED_POST);
}

}  // namespace vesk::commands
