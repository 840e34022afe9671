// Reads the interface description and writes what both sides of the boundary compile against:
// the header of generated values (the contract version, each entry point's checksum with its
// canonical signature, and the list of checksums in the order the app checks them) and, given the
// two directories, the records with their encode and decode for each side.
//
//   ffi_idl_gen <description> <output header> [<facade directory> <bindings directory>]
//
// The facade directory receives `vesk_ffi_records.h` (the records, fields as the description
// spells them) and `vesk_ffi_codec.h` (a `write` for each record the engine returns, a `read` for
// each record it receives, over the value functions of codec.h). The bindings directory receives
// `veskffi_records.h` (the app's value types, fields in camel case, with equality and hashing),
// `veskffi_converters.h` (a converter per record and per list of records) and
// `veskffi_records.cpp` (the converters' bodies and the hashes).
//
// Fails (exit status 1, message on standard error, nothing written) on a malformed line, an
// unknown kind, a duplicate name, a record field of a kind a record cannot hold, or two checksums
// that collide.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
    std::map<std::string, std::vector<std::string>> record_docs;  // record name -> "##" lines before it
    std::map<std::string, int> record_lines;                      // record name -> line of its "record"
    std::string error_name;
    int error_line = 0;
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
    std::vector<std::string> doc;  // the "##" lines read since the last record
    while (std::getline(in, raw)) {
        ++line;
        std::string text = trim(raw);
        if (text.rfind("##", 0) == 0 && state == Top) {
            doc.push_back(trim(text.substr(2)));
            continue;
        }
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
            d.record_docs[name] = std::move(doc);
            d.record_lines[name] = line;
            state = InRecord;
        } else if (word == "error") {
            ss >> d.error_name;
            d.error_line = line;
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
        doc.clear();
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


// ---- the records of each side ----

// "app_password" -> "appPassword": the bindings' spelling of a field.
std::string camel(const std::string& name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// The inner kind of "optional<k>" or "list<k>", or empty for another kind.
std::string inner(const std::string& kind, const std::string& wrapper) {
    std::string prefix = wrapper + "<";
    if (kind.rfind(prefix, 0) != 0 || kind.back() != '>') return "";
    return kind.substr(prefix.size(), kind.size() - prefix.size() - 1);
}

// The C++ type of a record field's kind (the same on both sides).
std::string cpp_type(const Description& d, const std::string& kind) {
    static const std::map<std::string, std::string> scalars{
        {"u32", "std::uint32_t"}, {"u64", "std::uint64_t"}, {"i64", "std::int64_t"}, {"bool", "bool"},
        {"string", "std::string"}};
    if (auto it = scalars.find(kind); it != scalars.end()) return it->second;
    if (auto k = inner(kind, "optional"); !k.empty()) return "std::optional<" + cpp_type(d, k) + ">";
    if (auto k = inner(kind, "list"); !k.empty()) return "std::vector<" + cpp_type(d, k) + ">";
    return kind;  // a record, checked by check_records
}

// The default member initializer of a field of `kind`.
std::string initializer(const std::string& kind) {
    if (kind == "u32" || kind == "u64" || kind == "i64") return " = 0";
    if (kind == "bool") return " = false";
    return "";
}

// Every field kind is one a record can hold, and a record inside a record is declared before it.
void check_records(const Description& d) {
    std::set<std::string> declared;
    std::function<bool(const std::string&)> holdable = [&](const std::string& kind) {
        static const std::set<std::string> scalars{"u32", "u64", "i64", "bool", "string"};
        if (scalars.count(kind)) return true;
        for (const char* wrapper : {"optional", "list"})
            if (auto k = inner(kind, wrapper); !k.empty()) return holdable(k);
        return declared.count(kind) > 0;
    };
    for (const auto& [name, fields] : d.records) {
        for (const Field& f : fields)
            if (!holdable(f.kind))
                die(d.record_lines.at(name), "field '" + f.name + "' of record '" + name + "' has kind '" + f.kind +
                           "', which a record cannot hold (or a record declared later)");
        declared.insert(name);
    }
}

// The records reached from `kinds`, through lists, optionals and the fields of records.
void reach(const Description& d, const std::string& kind, std::set<std::string>& out) {
    for (const char* wrapper : {"optional", "list"})
        if (auto k = inner(kind, wrapper); !k.empty()) return reach(d, k, out);
    const auto* fields = d.record(kind);
    if (!fields || !out.insert(kind).second) return;
    for (const Field& f : *fields) reach(d, f.kind, out);
}

// The records the engine receives (in arguments) and those it returns (in results).
std::pair<std::set<std::string>, std::set<std::string>> directions(const Description& d) {
    std::set<std::string> received, returned;
    for (const Entry& e : d.entries) {
        for (const Field& a : e.args) reach(d, a.kind, received);
        reach(d, e.result, returned);
    }
    return {received, returned};
}

// The bindings' converter of a kind: FfiConverterString, FfiConverterSequenceTypeDirEntry, ...
std::string converter(const Description& d, const std::string& kind) {
    static const std::map<std::string, std::string> scalars{
        {"u32", "UInt32"}, {"u64", "UInt64"}, {"i64", "Int64"}, {"bool", "Bool"}, {"string", "String"}};
    if (auto it = scalars.find(kind); it != scalars.end()) return "FfiConverter" + it->second;
    if (auto k = inner(kind, "optional"); !k.empty()) return "FfiConverterOption" + converter(d, k).substr(12);
    if (auto k = inner(kind, "list"); !k.empty()) return "FfiConverterSequence" + converter(d, k).substr(12);
    return "FfiConverterType" + kind;
}

// The kinds of the error, valued by their wire index, before the records of either side.
void error_kinds(std::ostringstream& out, const Description& d) {
    out << "// The kinds of `" << d.error_name << "`; values are the wire indexes.\n"
        << "enum class " << d.error_name << "Kind : std::int32_t {\n";
    for (std::size_t i = 0; i < d.variants.size(); ++i) out << "    " << d.variants[i].name << " = " << i + 1 << ",\n";
    out << "};\ninline constexpr std::int32_t ERROR_KIND_COUNT = " << d.variants.size() << ";\n\n";
}

// Both sides carry the error as its kind and one detail text.
void check_error(const Description& d) {
    if (d.error_name.empty()) die(d.error_line, "missing error");
    for (const Field& v : d.variants)
        if (v.kind != "detail:string") die(d.error_line, "variant '" + v.name + "' must carry 'detail:string'");
}

const char* GENERATED_NOTE = "// Generated by ffi_idl_gen from vesk_ffi.idl; do not edit.\n";

void record_struct(std::ostringstream& out, const Description& d, const std::string& name,
                   const std::vector<Field>& fields, bool bindings) {
    for (std::string line : d.record_docs.at(name)) {
        // A name in backticks is a field name: the bindings spell it in camel case.
        for (std::size_t open = line.find('`'); bindings && open != std::string::npos;) {
            std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            std::string word = camel(line.substr(open + 1, close - open - 1));
            line.replace(open + 1, close - open - 1, word);
            open = line.find('`', open + word.size() + 2);
        }
        out << "//" << (line.empty() ? "" : " ") << line << "\n";
    }
    out << "struct " << name << " {\n";
    for (const Field& f : fields)
        out << "    " << cpp_type(d, f.kind) << " " << (bindings ? camel(f.name) : f.name) << initializer(f.kind)
            << ";\n";
    out << "    bool operator==(const " << name << "&) const = default;\n};\n\n";
}

std::string facade_records(const Description& d) {
    std::ostringstream out;
    out << GENERATED_NOTE
        << "// The records that cross the boundary, engine side, fields in wire order. Included by records.h.\n"
        << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
        << "namespace vesk_ffi {\n\n";
    error_kinds(out, d);
    for (const auto& [name, fields] : d.records) record_struct(out, d, name, fields, false);
    out << "}  // namespace vesk_ffi\n";
    return out.str();
}

std::string facade_codec(const Description& d) {
    auto [received, returned] = directions(d);
    std::ostringstream out;
    out << GENERATED_NOTE
        << "// Each record's encoding, engine side: a `write` for every record the engine returns, a `read`\n"
        << "// for every record it receives, field by field over the value functions. Included by codec.h.\n"
        << "#pragma once\n\nnamespace vesk_ffi {\n";
    for (const auto& [name, fields] : d.records) {
        if (returned.count(name)) {
            out << "\ninline void write(Writer& w, const " << name << "& v) {\n";
            for (const Field& f : fields) out << "    write(w, v." << f.name << ");\n";
            out << "}\n";
        }
        if (received.count(name)) {
            out << "\ninline Decoded read(Reader& r, " << name << "& v) {\n";
            for (const Field& f : fields)
                out << "    if (auto field = read(r, v." << f.name << "); !field) return field;\n";
            out << "    return {};\n}\n";
        }
    }
    out << "\n}  // namespace vesk_ffi\n";
    return out.str();
}

std::string bindings_records(const Description& d) {
    std::ostringstream out;
    out << GENERATED_NOTE
        << "// The app's value types, fields in wire order, with equality and hashing (all fields in\n"
        << "// order; a list contributes its count, then its items). Included by veskffi.h.\n"
        << "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <functional>\n#include <optional>\n"
        << "#include <string>\n#include <vector>\n\nnamespace veskffi {\n\n";
    error_kinds(out, d);
    out << "// \"InvalidConfig\", \"NotAuthenticated\", … for a kind.\nconst char* kindName(" << d.error_name
        << "Kind kind);\n\n";
    for (const auto& [name, fields] : d.records) record_struct(out, d, name, fields, true);
    out << "}  // namespace veskffi\n\n";
    for (const auto& [name, fields] : d.records)
        out << "template <> struct std::hash<veskffi::" << name << "> { std::size_t operator()(const veskffi::"
            << name << "&) const noexcept; };\n";
    return out.str();
}

// The lists of records the description names anywhere, in order of first mention.
std::vector<std::string> record_lists(const Description& d) {
    std::vector<std::string> out;
    auto note = [&](const std::string& kind) {
        auto k = inner(kind, "list");
        if (d.record(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    };
    for (const auto& [name, fields] : d.records)
        for (const Field& f : fields) note(f.kind);
    for (const Entry& e : d.entries) {
        for (const Field& a : e.args) note(a.kind);
        note(e.result);
    }
    return out;
}

std::string bindings_converters(const Description& d) {
    std::ostringstream out;
    out << GENERATED_NOTE
        << "// A converter for each record and each list of records, over the converters of\n"
        << "// veskffi_internal.h. Included by veskffi_internal.h.\n"
        << "#pragma once\n\nnamespace veskffi {\n\n";
    for (const auto& [name, fields] : d.records) out << "struct FfiConverterType" << name << ";\n";
    out << "\n";
    for (const auto& name : record_lists(d))
        out << "using FfiConverterSequenceType" << name << " = FfiConverterSequence<" << name
            << ", FfiConverterType" << name << ">;\n";
    for (const auto& [name, fields] : d.records)
        out << "\nstruct FfiConverterType" << name << " : FfiConverterByteBuffer<FfiConverterType" << name
            << "> {\n    static void write(const " << name << "& v, Writer& w);\n    static " << name
            << " read(Reader& r);\n};\n";
    out << "\n}  // namespace veskffi\n";
    return out.str();
}

std::string bindings_bodies(const Description& d) {
    std::ostringstream out;
    out << GENERATED_NOTE << "#include \"veskffi_internal.h\"\n\nnamespace veskffi {\n\n"
        << "const char* kindName(" << d.error_name << "Kind kind) {\n    switch (kind) {\n";
    for (const Field& v : d.variants)
        out << "        case " << d.error_name << "Kind::" << v.name << ": return \"" << v.name << "\";\n";
    out << "    }\n    return \"?\";\n}\n";
    for (const auto& [name, fields] : d.records) {
        out << "\nvoid FfiConverterType" << name << "::write(const " << name << "& v, Writer& w) {\n";
        for (const Field& f : fields)
            out << "    " << converter(d, f.kind) << "::write(v." << camel(f.name) << ", w);\n";
        out << "}\n\n" << name << " FfiConverterType" << name << "::read(Reader& r) {\n    " << name << " v;\n";
        for (const Field& f : fields)
            out << "    v." << camel(f.name) << " = " << converter(d, f.kind) << "::read(r);\n";
        out << "    return v;\n}\n";
    }
    out << "\n}  // namespace veskffi\n";
    for (const auto& [name, fields] : d.records) {
        out << "\nstd::size_t std::hash<veskffi::" << name << ">::operator()(const veskffi::" << name
            << "& v) const noexcept {\n    return veskffi::RecordHasher{}";
        for (const Field& f : fields) out << ".add(v." << camel(f.name) << ")";
        out << ".seed;\n}\n";
    }
    return out.str();
}

// Writes `text` to `path` unless it holds that text already, so dependants are not rebuilt needlessly.
void write_if_changed(const std::string& path, const std::string& text) {
    {
        std::ifstream old(path);
        std::stringstream current;
        current << old.rdbuf();
        if (old && current.str() == text) return;
    }
    std::ofstream file(path, std::ios::trunc);
    file << text;
    if (!file) {
        std::cerr << "ffi_idl_gen: cannot write " << path << "\n";
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::cerr << "usage: ffi_idl_gen <description> <output header> [<facade directory> <bindings directory>]\n";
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

    std::vector<std::pair<std::string, std::string>> files{{argv[2], out.str()}};
    if (argc == 5) {
        check_records(d);
        check_error(d);
        const std::filesystem::path facade = argv[3], bindings = argv[4];
        files.push_back({(facade / "vesk_ffi_records.h").string(), facade_records(d)});
        files.push_back({(facade / "vesk_ffi_codec.h").string(), facade_codec(d)});
        files.push_back({(bindings / "veskffi_records.h").string(), bindings_records(d)});
        files.push_back({(bindings / "veskffi_converters.h").string(), bindings_converters(d)});
        files.push_back({(bindings / "veskffi_records.cpp").string(), bindings_bodies(d)});
    }
    for (const auto& [path, text] : files) write_if_changed(path, text);
    return 0;
}
