// Reads the interface description and writes the header of generated values both sides of the
// boundary compile against: the contract version, each entry point's checksum with its canonical
// signature, and the list of checksums in the order the app checks them.
//
//   ffi_idl_gen <description> <output header>
//
// Fails (exit status 1, message on standard error) on a malformed line, an unknown kind, a
// duplicate name, or two checksums that collide.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

namespace {

struct Field {
    std::string name;
    std::string kind;
};

struct Entry {
    std::string kind;    // function, method, constructor
    std::string object;  // lower-case object name, empty for a function
    std::string name;
    std::vector<Field> args;
    std::string result;
    std::string throws;  // error name or empty
    int line = 0;
};

[[noreturn]] void die(int line, const std::string& message) {
    std::cerr << "ffi_idl_gen: line " << line << ": " << message << "\n";
    std::exit(1);
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

class Description {
public:
    int contract = -1;
    std::vector<std::pair<std::string, std::vector<Field>>> records;
    std::string error_name;
    std::vector<Field> variants;  // variant name, its one field as "field:kind"
    std::map<std::string, std::string> objects;  // lower-case name -> type name
    std::vector<Entry> entries;

    const std::vector<Field>* record(const std::string& name) const {
        for (const auto& [n, fields] : records)
            if (n == name) return &fields;
        return nullptr;
    }
    bool is_object_type(const std::string& name) const {
        for (const auto& [lower, type] : objects)
            if (type == name) return true;
        return false;
    }

    // The canonical form of a kind, records and the error written out with their fields.
    std::string canonical(const std::string& kind, int line) const {
        static const std::set<std::string> scalars{"u32", "u64", "i64", "bool", "string", "bytes", "void"};
        if (scalars.count(kind)) return kind;
        for (const char* wrapper : {"optional", "list"}) {
            std::string prefix = std::string(wrapper) + "<";
            if (kind.rfind(prefix, 0) == 0 && kind.back() == '>')
                return prefix + canonical(kind.substr(prefix.size(), kind.size() - prefix.size() - 1), line) + ">";
        }
        if (const auto* fields = record(kind)) {
            std::string out = kind + "{";
            for (std::size_t i = 0; i < fields->size(); ++i) {
                if (i) out += ",";
                out += (*fields)[i].name + ":" + canonical((*fields)[i].kind, line);
            }
            return out + "}";
        }
        if (is_object_type(kind)) return "object<" + kind + ">";
        die(line, "unknown kind '" + kind + "'");
    }

    std::string canonical_error(int line) const {
        std::string out = error_name + "{";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) out += ",";
            auto colon = variants[i].kind.find(':');
            out += variants[i].name + "(" + variants[i].kind.substr(0, colon) + ":" +
                   canonical(variants[i].kind.substr(colon + 1), line) + ")";
        }
        return out + "}";
    }

    std::string signature(const Entry& e) const {
        std::string out = e.kind + "|" + e.object + "|" + e.name + "|";
        for (std::size_t i = 0; i < e.args.size(); ++i) {
            if (i) out += ",";
            out += e.args[i].name + ":" + canonical(e.args[i].kind, e.line);
        }
        out += "|->" + canonical(e.result, e.line) + "|throws:";
        out += e.throws.empty() ? "none" : canonical_error(e.line);
        return out;
    }
};

std::vector<Field> parse_args(const std::string& text, int line) {
    std::vector<Field> out;
    std::string rest = trim(text);
    if (rest.empty()) return out;
    std::stringstream ss(rest);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) die(line, "argument without a kind: '" + item + "'");
        Field f{trim(item.substr(0, colon)), trim(item.substr(colon + 1))};
        if (f.name.empty() || f.kind.empty()) die(line, "malformed argument '" + item + "'");
        out.push_back(f);
    }
    return out;
}

Entry parse_entry(const std::string& kind, std::string rest, int line) {
    Entry e;
    e.kind = kind;
    e.line = line;
    auto open = rest.find('(');
    auto close = rest.find(')');
    auto arrow = rest.find("->");
    if (open == std::string::npos || close == std::string::npos || arrow == std::string::npos || close < open ||
        arrow < close)
        die(line, "expected '<name>(<args>) -> <kind>'");
    std::stringstream head(rest.substr(0, open));
    if (kind != "function") head >> e.object;
    head >> e.name;
    std::string extra;
    if (e.name.empty() || (head >> extra)) die(line, "malformed entry point name");
    e.args = parse_args(rest.substr(open + 1, close - open - 1), line);
    std::stringstream tail(rest.substr(arrow + 2));
    tail >> e.result;
    std::string word;
    if (tail >> word) {
        if (word != "throws" || !(tail >> e.throws) || (tail >> extra)) die(line, "expected 'throws <Error>'");
    }
    if (e.result.empty()) die(line, "missing result kind");
    return e;
}

Description parse(std::istream& in) {
    Description d;
    std::string raw;
    int line = 0;
    enum { Top, InRecord, InError } state = Top;
    while (std::getline(in, raw)) {
        ++line;
        std::string text = trim(raw);
        if (text.empty() || text[0] == '#') continue;
        std::stringstream ss(text);
        std::string word;
        ss >> word;
        if (state != Top) {
            if (word == "end") {
                state = Top;
                continue;
            }
            std::string second, extra;
            ss >> second;
            if (second.empty() || (ss >> extra)) die(line, "expected '<name> <kind>'");
            if (state == InRecord) d.records.back().second.push_back({word, second});
            else {
                if (second.find(':') == std::string::npos) die(line, "expected '<Variant> <field>:<kind>'");
                d.variants.push_back({word, second});
            }
            continue;
        }
        if (word == "contract") {
            if (!(ss >> d.contract)) die(line, "expected 'contract <n>'");
        } else if (word == "record") {
            std::string name;
            ss >> name;
            if (name.empty() || d.record(name)) die(line, "missing or repeated record name");
            d.records.push_back({name, {}});
            state = InRecord;
        } else if (word == "error") {
            ss >> d.error_name;
            if (d.error_name.empty()) die(line, "missing error name");
            state = InError;
        } else if (word == "object") {
            std::string type, lower;
            ss >> type >> lower;
            if (type.empty() || lower.empty() || d.objects.count(lower)) die(line, "expected 'object <Name> <name>'");
            d.objects[lower] = type;
        } else if (word == "function" || word == "method" || word == "constructor") {
            std::string rest;
            std::getline(ss, rest);
            Entry e = parse_entry(word, rest, line);
            if (!e.object.empty() && !d.objects.count(e.object)) die(line, "unknown object '" + e.object + "'");
            if (!e.throws.empty() && e.throws != d.error_name) die(line, "unknown error '" + e.throws + "'");
            d.entries.push_back(e);
        } else {
            die(line, "unknown line '" + word + "'");
        }
    }
    if (state != Top) die(line, "missing 'end'");
    if (d.contract < 0) die(line, "missing contract version");
    return d;
}

std::string export_name(const Entry& e) {
    if (e.kind == "function") return "func_" + e.name;
    if (e.kind == "constructor") return "constructor_" + e.object + "_" + e.name;
    return "method_" + e.object + "_" + e.name;
}

unsigned checksum(const std::string& signature) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest);
    return (unsigned(digest[0]) << 8) | digest[1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ffi_idl_gen <description> <output header>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "ffi_idl_gen: cannot read " << argv[1] << "\n";
        return 1;
    }
    Description d = parse(in);

    std::map<unsigned, std::string> seen;
    std::set<std::string> names;
    std::ostringstream out;
    out << "// Generated by ffi_idl_gen from vesk_ffi.idl; do not edit.\n"
        << "#pragma once\n\n"
        << "#define VESK_FFI_CONTRACT_VERSION " << d.contract << "u\n\n";
    std::ostringstream list;
    list << "// X(export name without the vesk_ffi_checksum_ prefix, value), in the order the app checks them.\n"
         << "#define VESK_FFI_CHECKSUM_LIST(X) \\\n";
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        const Entry& e = d.entries[i];
        std::string name = export_name(e);
        if (!names.insert(name).second) die(e.line, "entry point '" + name + "' listed twice");
        std::string sig = d.signature(e);
        unsigned value = checksum(sig);
        if (auto it = seen.find(value); it != seen.end())
            die(e.line, "checksum of '" + name + "' collides with '" + it->second + "'; rename or reorder");
        seen[value] = name;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", value);
        out << "// " << sig << "\n#define VESK_FFI_CHECKSUM_" << name << " " << hex << "u\n";
        list << "    X(" << name << ", " << hex << "u)" << (i + 1 < d.entries.size() ? " \\" : "") << "\n";
    }
    out << "\n#define VESK_FFI_CHECKSUM_COUNT " << d.entries.size() << "\n\n" << list.str();

    // Rewrite only when the text changed, so dependants are not rebuilt needlessly.
    std::string text = out.str();
    {
        std::ifstream old(argv[2]);
        std::stringstream current;
        current << old.rdbuf();
        if (old && current.str() == text) return 0;
    }
    std::ofstream file(argv[2], std::ios::trunc);
    file << text;
    if (!file) {
        std::cerr << "ffi_idl_gen: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
