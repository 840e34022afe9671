#include "commands/catalog.h"

#include <cerrno>

#include "commands.h"
#include "drift.h"
#include "io.h"
#include "settle.h"

namespace vesk::commands {

namespace {

// Reads the whole file; "not found" is reported as an absent result.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
    auto opened = io::FdReader::open(path.c_str());
    if (!opened) {
        if (opened.error().kind() == ErrorKind::NotFound) return std::optional<std::string>{};
        return std::unexpected(std::move(opened).error());
    }
    std::string text;
    char buf[65536];
    for (;;) {
        auto n = opened->read(std::span<char>(buf, sizeof buf));
        if (!n) {
            if (n.error().kind() == ErrorKind::Interrupted) continue;
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) break;
        text.append(buf, *n);
    }
    return std::optional<std::string>(std::move(text));
}

// "size" as the digest reads it: an integer within unsigned 64 bits.
std::optional<std::uint64_t> size_member(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto s = v.get<std::int64_t>();
        if (s >= 0) return static_cast<std::uint64_t>(s);
    }
    return std::nullopt;
}

}  // namespace

std::string hex_digest(std::string_view bytes) { return drift::digest(bytes); }

namespace {

// The digested text of an entry. `drifts` is lent: its array is moved into the canonical object for
// the dump and moved back before returning, so a catalog entry of thousands of chunk records is
// never copied just to be digested.
std::optional<std::string> canonical_text(json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto path = value.find("path");
    auto size = value.find("size");
    auto whole = value.find("whole");
    auto drifts = value.find("drifts");
    if (path == value.end() || !path->is_string()) return std::nullopt;
    if (size == value.end()) return std::nullopt;
    auto n = size_member(*size);
    if (!n) return std::nullopt;
    if (whole == value.end() || !whole->is_string()) return std::nullopt;
    if (drifts == value.end() || !drifts->is_array()) return std::nullopt;
    // An entry of just the four members, its size an integer, is already in canonical form (the
    // value type keeps its keys sorted): dumped as it is.
    if (value.size() == 4 && size->is_number_integer()) return json::dump(value, /*ascii=*/true);
    json::Value canonical = json::Value::object();
    json::Value& lent = canonical["drifts"];
    lent.swap(*drifts);
    canonical["path"] = *path;
    canonical["size"] = *n;
    canonical["whole"] = *whole;
    // Sorted keys come with the value type; the ASCII form escapes every character from U+007F up
    // as lowercase \uXXXX units (surrogate pairs above U+FFFF).
    std::string text = json::dump(canonical, /*ascii=*/true);
    lent.swap(*drifts);
    return text;
}

// Whether `value` has the four members in the form the digest reads.
bool canonical_text_shape(const json::Value& value) {
    if (!value.is_object()) return false;
    auto path = value.find("path");
    auto size = value.find("size");
    auto whole = value.find("whole");
    auto drifts = value.find("drifts");
    return path != value.end() && path->is_string() && size != value.end() && size_member(*size) &&
           whole != value.end() && whole->is_string() && drifts != value.end() && drifts->is_array();
}

}  // namespace

std::optional<std::string> catalog_entry_text(const json::Value& value) {
    // The lending form needs a value of its own; this entry point is not on the load path.
    json::Value copy = value;
    return canonical_text(copy);
}

std::optional<std::string> catalog_entry_digest(const json::Value& value) {
    auto text = catalog_entry_text(value);
    if (!text) return std::nullopt;
    return hex_digest(*text);
}

bool catalog_entry_matches(std::string_view digest, const json::Value& value) {
    auto d = catalog_entry_digest(value);
    return d && *d == digest;
}

namespace {

// The writer checks every entry against its key as it writes the file. When all of them match it
// closes the object with a seal, a last member under the empty key (which no digest equals, so
// that a reader that does not know the seal drops it like any other stray member) whose value is
// the digest of the text before it: a file that still ends in a matching seal holds exactly what
// a checking writer wrote, and its entries need no second check when it is read.
constexpr std::string_view SEAL_OPEN = "\"\":\"";
constexpr std::size_t SEAL_TEXT = 64;

// The sealed text before the seal member, when `text` ends in a seal that matches it.
std::optional<std::string_view> sealed_body(std::string_view text) {
    const std::size_t tail = SEAL_OPEN.size() + SEAL_TEXT + 2;  // the seal member, its quote and "}"
    if (text.size() < tail + 1 || !text.ends_with("\"}")) return std::nullopt;
    std::size_t member = text.size() - tail;
    if (text.substr(member, SEAL_OPEN.size()) != SEAL_OPEN) return std::nullopt;
    std::string_view seal = text.substr(member + SEAL_OPEN.size(), SEAL_TEXT);
    std::string_view body = text.substr(0, member);
    if (body.ends_with(',')) body.remove_suffix(1);
    if (body.empty() || body.front() != '{' || hex_digest(body) != seal) return std::nullopt;
    return body;
}

bool below_delete(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x7f) return false;
    return true;
}

// Whether the entry `value` written as `written` (its compact dump) is stored under its own digest.
bool written_under_digest(std::string_view key, const json::Value& value, const std::string& written) {
    auto size = value.is_object() ? value.find("size") : value.end();
    if (value.is_object() && value.size() == 4 && size != value.end() && size->is_number_integer() &&
        canonical_text_shape(value)) {
        // Just the four members: the compact dump is the canonical text once escaped to ASCII.
        if (below_delete(written)) return hex_digest(written) == key;
        return hex_digest(json::dump(value, /*ascii=*/true)) == key;
    }
    return catalog_entry_matches(key, value);
}

}  // namespace

Result<Catalog> load_catalog(const std::filesystem::path& path) {
    Catalog catalog;
    VESK_ASSIGN(auto text, read_whole(path));
    if (!text || !valid_utf8(*text)) return catalog;
    bool sealed = sealed_body(*text).has_value();
    // Read leniently: a damaged file is an empty catalog, and a key given twice keeps its last
    // value (the strict reader of the engine would refuse both).
    json::Value parsed = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    text.reset();
    if (parsed.is_discarded() || !parsed.is_object()) return catalog;
    auto& members = parsed.get_ref<json::Value::object_t&>();
    for (auto& [key, value] : members) {
        if (sealed) {
            if (key.empty()) continue;
        } else {
            auto text = canonical_text(value);
            if (!text || hex_digest(*text) != key) continue;
        }
        catalog.emplace_hint(catalog.end(), key, std::move(value));
    }
    return catalog;
}

std::string catalog_text(const Catalog& catalog) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : catalog) {
        if (!first) out += ',';
        first = false;
        out += json::dump(json::Value(key));
        out += ':';
        out += json::dump(value);
    }
    out += '}';
    return out;
}

Status save_catalog(const std::filesystem::path& path, const Catalog& catalog) {
    if (catalog.empty()) return settle::atomic_write(path, catalog_text(catalog));
    std::string out = "{";
    bool all_match = true;
    for (const auto& [key, value] : catalog) {
        if (out.size() > 1) out += ',';
        out += json::dump(json::Value(key));
        out += ':';
        std::string written = json::dump(value);
        if (all_match && !written_under_digest(key, value, written)) all_match = false;
        out += written;
    }
    if (all_match) {
        std::string seal = hex_digest(out);
        out += ',';
        out += SEAL_OPEN;
        out += seal;
        out += '"';
    }
    out += '}';
    return settle::atomic_write(path, out);
}

std::optional<std::string_view> common_whole(const anchor::Entry* entry, const Catalog& catalog) {
    if (!entry || !entry->weave_digest) return std::nullopt;
    auto it = catalog.find(*entry->weave_digest);
    if (it == catalog.end() || !it->second.is_object()) return std::nullopt;
    const json::Value& value = it->second;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string() || path->get_ref<const std::string&>() != entry->path)
        return std::nullopt;
    auto whole = value.find("whole");
    if (whole == value.end() || !whole->is_string()) return std::nullopt;
    return std::string_view(whole->get_ref<const std::string&>());
}

Result<std::string> string_field(const json::Value& value, std::string_view name) {
    if (value.is_object()) {
        auto it = value.find(name);
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(cli_err("current 条目缺少字符串字段 " + std::string(name)));
}

void mark_observed(std::vector<anchor::Entry>& entries, std::string_view new_id,
                   std::optional<std::string_view> expected_id) {
    for (auto& entry : entries) {
        if (expected_id && entry.kind != "file") {
            if (!entry.current_id || *entry.current_id != *expected_id) continue;
        }
        entry.current_id = std::string(new_id);
    }
}

}  // namespace vesk::commands
