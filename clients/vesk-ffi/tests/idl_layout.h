// The record layouts of the interface description, read independently of both codecs, so a test
// can hold a hand-written encoder or decoder against the description.
//
// The probe convention: in a probe value every string field holds its own field name (as the
// description spells it), every integer field `number(name)`, every boolean field
// `number(name) % 2`, a list of strings one item (the field name) and an optional string the
// field name. `probe_bytes` writes that value for a record straight from the description;
// comparing it with what a codec writes for the same value (filled by field name) checks field
// order and kinds.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace idl_layout {

struct Field {
    std::string name;
    std::string kind;
};

using Records = std::map<std::string, std::vector<Field>>;

inline Records read_records(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    Records out;
    std::string line, current;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first.empty() || first[0] == '#') continue;
        if (first == "record") current = second;
        else if (first == "end") current.clear();
        else if (!current.empty()) out[current].push_back({first, second});
    }
    return out;
}

// A number derived from a field name (FNV-1a, 31 bits), so fields that trade places are noticed.
inline std::uint32_t number(const std::string& name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h & 0x7fffffffu;
}

inline bool flag(const std::string& name) { return number(name) % 2 == 1; }

inline void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += char(v >> s);
}

inline void put_string(std::string& out, const std::string& s) {
    put32(out, std::uint32_t(s.size()));
    out += s;
}

// The probe value of a record, encoded from the description.
inline std::string probe_bytes(const Records& records, const std::string& record) {
    auto it = records.find(record);
    if (it == records.end()) throw std::runtime_error("no record " + record);
    std::string out;
    for (const Field& f : it->second) {
        if (f.kind == "string") put_string(out, f.name);
        else if (f.kind == "u32") put32(out, number(f.name));
        else if (f.kind == "u64" || f.kind == "i64") {
            put32(out, 0);
            put32(out, number(f.name));
        } else if (f.kind == "bool") out += char(flag(f.name));
        else if (f.kind == "list<string>") {
            put32(out, 1);
            put_string(out, f.name);
        } else if (f.kind == "optional<string>") {
            out += char(1);
            put_string(out, f.name);
        } else throw std::runtime_error("probe has no value for kind " + f.kind);
    }
    return out;
}

}  // namespace idl_layout
