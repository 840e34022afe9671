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

Result<Catalog> load_catalog(const std::filesystem::path& path) {
    Catalog catalog;
    VESK_ASSIGN(auto text, read_whole(path));
    if (!text || !valid_utf8(*text)) return catalog;
    // Read leniently: a damaged file is an empty catalog, and a key given twice keeps its last
    // value (the strict reader of the engine would refuse both).
    json::Value parsed = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return catalog;
    auto& members = parsed.get_ref<json::Value::object_t&>();
    for (auto& [key, value] : members) {
        auto text = canonical_text(value);
        if (!text || hex_digest(*text) != key) continue;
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
    return settle::atomic_write(path, catalog_text(catalog));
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
