#include "ignore.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::ignore {
namespace {

using Chars = std::u32string;
using CharsView = std::u32string_view;

// A byte of invalid UTF-8 becomes the character 0xDC00 + byte (U+DC80..U+DCFF for the bytes 0x80
// and up, the only ones that can be ill-formed). Well-formed UTF-8 never decodes to a surrogate,
// so these stand-ins equal only the same raw byte.
constexpr char32_t kRawByteBase = 0xDC00;

// Calls `emit(character, end offset of its bytes)` for every character of `s`.
template <class F>
void for_each_char(std::string_view s, F&& emit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::int64_t length = static_cast<std::int64_t>(s.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0) {
            emit(static_cast<char32_t>(c), static_cast<std::size_t>(i));
        } else {
            for (std::int64_t k = start; k < i; ++k)
                emit(kRawByteBase + bytes[k], static_cast<std::size_t>(k + 1));
        }
    }
}

Chars decode(std::string_view s) {
    Chars out;
    out.reserve(s.size());
    for_each_char(s, [&](char32_t c, std::size_t) { out.push_back(c); });
    return out;
}

bool is_white(char32_t c) {
    return c < 0xDC00 || c > 0xDFFF ? u_isUWhiteSpace(static_cast<UChar32>(c)) != 0 : false;
}

// `s` without white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view s) {
    std::size_t begin = s.size();  // byte offset of the first non-white character
    std::size_t end = 0;           // byte offset just past the last non-white character
    std::size_t prev_end = 0;
    for_each_char(s, [&](char32_t c, std::size_t char_end) {
        if (!is_white(c)) {
            if (begin == s.size()) begin = prev_end;
            end = char_end;
        }
        prev_end = char_end;
    });
    if (begin >= end) return {};
    return s.substr(begin, end - begin);
}

// The components of a relative path: split at "/", empty and "." components dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") out.push_back(part);
        pos = slash + 1;
    }
    return out;
}

std::vector<Chars> decoded_components(std::string_view path) {
    std::vector<Chars> out;
    for (std::string_view part : components(path)) out.push_back(decode(part));
    return out;
}

bool glob_match_chars(std::span<const GlobToken> tokens, CharsView s) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t ti = 0;
    std::size_t si = 0;
    std::size_t restart_token = kNone;  // token after the last AnyRun
    std::size_t restart_char = 0;       // where that AnyRun's run ends so far
    while (si < s.size()) {
        if (ti < tokens.size()) {
            const GlobToken& t = tokens[ti];
            if (std::holds_alternative<AnyRun>(t)) {
                restart_token = ++ti;
                restart_char = si;
                continue;
            }
            const auto* lit = std::get_if<Literal>(&t);
            if (!lit || lit->ch == s[si]) {  // AnyChar, or a Literal equal to the character
                ++ti;
                ++si;
                continue;
            }
        }
        if (restart_token == kNone) return false;
        ti = restart_token;
        si = ++restart_char;
    }
    while (ti < tokens.size() && std::holds_alternative<AnyRun>(tokens[ti])) ++ti;
    return ti == tokens.size();
}

bool segment_matches(const PatSeg& seg, CharsView component) {
    if (std::holds_alternative<AnyDirs>(seg)) return true;
    return glob_match_chars(std::get<Glob>(seg).tokens, component);
}

bool rule_matches(const Rule& rule, std::span<const Chars> comps, bool is_directory) {
    if (comps.empty()) return false;
    if (rule.directory_only && !is_directory) return false;
    if (rule.segments.empty()) return false;
    if (!rule.anchored) return segment_matches(rule.segments.front(), comps.back());

    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const auto& segs = rule.segments;
    std::size_t gi = 0;
    std::size_t ci = 0;
    std::size_t restart_seg = kNone;  // segment after the last AnyDirs
    std::size_t restart_comp = 0;     // where that AnyDirs' components end so far
    while (ci < comps.size()) {
        if (gi < segs.size()) {
            if (std::holds_alternative<AnyDirs>(segs[gi])) {
                restart_seg = ++gi;
                restart_comp = ci;
                continue;
            }
            if (glob_match_chars(std::get<Glob>(segs[gi]).tokens, comps[ci])) {
                ++gi;
                ++ci;
                continue;
            }
        }
        if (restart_seg == kNone) return false;
        gi = restart_seg;
        ci = ++restart_comp;
    }
    while (gi < segs.size() && std::holds_alternative<AnyDirs>(segs[gi])) ++gi;
    return gi == segs.size();
}

Glob read_glob(std::string_view piece) {
    Glob glob;
    const Chars chars = decode(piece);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U'*') {
            if (glob.tokens.empty() || !std::holds_alternative<AnyRun>(glob.tokens.back()))
                glob.tokens.emplace_back(AnyRun{});
        } else if (c == U'?') {
            glob.tokens.emplace_back(AnyChar{});
        } else if (c == U'\\' && i + 1 < chars.size()) {
            glob.tokens.emplace_back(Literal{chars[++i]});
        } else {
            glob.tokens.emplace_back(Literal{c});
        }
    }
    return glob;
}

std::optional<Rule> parse_line(std::string_view line) {
    Rule rule;
    std::string_view pattern;
    if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
        // "\!name" and "\#name" are patterns for names that begin with those characters.
        pattern = trim(line.substr(1));
        rule.text = std::string(pattern);
    } else {
        const std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
        if (trimmed.front() == '!') {
            if (trimmed.size() == 1) return std::nullopt;
            rule.negated = true;
            pattern = trimmed.substr(1);
        } else {
            pattern = trimmed;
        }
        rule.text = std::string(trimmed);
    }

    bool rooted = false;
    if (pattern.starts_with('/')) {
        pattern.remove_prefix(1);
        rooted = true;
        if (pattern.empty()) return std::nullopt;
    }
    if (pattern.ends_with('/')) {
        pattern.remove_suffix(1);
        rule.directory_only = true;
        if (pattern.empty()) return std::nullopt;
    }

    std::size_t pos = 0;
    while (pos <= pattern.size()) {
        std::size_t slash = pattern.find('/', pos);
        if (slash == std::string_view::npos) slash = pattern.size();
        const std::string_view piece = pattern.substr(pos, slash - pos);
        if (piece == "**")
            rule.segments.emplace_back(AnyDirs{});
        else if (!piece.empty())
            rule.segments.emplace_back(read_glob(piece));
        pos = slash + 1;
    }
    if (rule.segments.empty()) return std::nullopt;
    rule.anchored = rooted || rule.segments.size() > 1;
    return rule;
}

}  // namespace

bool glob_match(std::span<const GlobToken> tokens, std::string_view component) {
    return glob_match_chars(tokens, decode(component));
}

std::string normalize_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::string_view part : components(path)) {
        if (!out.empty()) out.push_back('/');
        out.append(part);
    }
    return out;
}

bool Rule::matches(std::string_view path, bool is_directory) const {
    const std::vector<Chars> comps = decoded_components(path);
    return rule_matches(*this, comps, is_directory);
}

Rules Rules::parse(std::string_view text) {
    Rules out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        while (line.ends_with('\r')) line.remove_suffix(1);
        if (auto rule = parse_line(line)) out.rules_.push_back(std::move(*rule));
    }
    static std::atomic<std::uint64_t> next_id{1};
    if (!out.rules_.empty()) out.id_ = next_id.fetch_add(1);
    return out;
}

namespace {

// A path with nothing for `components` to drop: no empty or "." component.
bool plain_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    if (path == "." || path.starts_with("./") || path.ends_with("/.")) return false;
    return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

// The last parent directory whose ancestors a thread decided, with its decoded components (and a
// slot after them for the path's own last component) and the index of the rule that excluded it
// or one of its ancestors. Paths are asked about directory by directory, so the next path nearly
// always shares it.
struct ParentMemory {
    std::uint64_t rules = 0;
    std::string parent;
    std::vector<Chars> comps;
    std::ptrdiff_t verdict = -1;
};

ParentMemory& parent_memory() {
    thread_local ParentMemory memory;
    return memory;
}

}  // namespace

const Rule* Rules::deciding_rule(std::string_view path, bool is_directory) const {
    if (rules_.empty()) return nullptr;
    // The last rule that matches `prefix` decides it.
    auto last_match = [&](std::span<const Chars> prefix, bool dir) -> const Rule* {
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
            if (rule_matches(*it, prefix, dir)) return &*it;
        return nullptr;
    };

    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && plain_path(path)) {
        ParentMemory& memory = parent_memory();
        std::string_view parent = path.substr(0, slash);
        if (memory.rules != id_ || memory.parent != parent) {
            memory.rules = 0;
            memory.parent.assign(parent);
            memory.comps = decoded_components(parent);
            memory.verdict = -1;
            const std::span<const Chars> up(memory.comps);
            // The parent and its ancestors, shortest first: an excluded directory settles
            // everything below it.
            for (std::size_t n = 1; n <= up.size(); ++n) {
                const Rule* r = last_match(up.first(n), true);
                if (r && !r->negated) {
                    memory.verdict = r - rules_.data();
                    break;
                }
            }
            memory.comps.emplace_back();
            memory.rules = id_;
        }
        if (memory.verdict >= 0) return &rules_[static_cast<std::size_t>(memory.verdict)];
        memory.comps.back() = decode(path.substr(slash + 1));
        const Rule* r = last_match(std::span<const Chars>(memory.comps), is_directory);
        return r && !r->negated ? r : nullptr;
    }

    const std::vector<Chars> comps = decoded_components(path);
    if (comps.empty()) return nullptr;
    const std::span<const Chars> all(comps);

    // Proper ancestors, shortest first: an excluded directory settles everything below it.
    for (std::size_t n = 1; n < all.size(); ++n) {
        const Rule* r = last_match(all.first(n), true);
        if (r && !r->negated) return r;
    }
    const Rule* r = last_match(all, is_directory);
    return r && !r->negated ? r : nullptr;
}

bool Rules::excluded(std::string_view path, bool is_directory) const {
    return deciding_rule(path, is_directory) != nullptr;
}

std::optional<std::string> Rules::matched_rule(std::string_view path, bool is_directory) const {
    if (const Rule* r = deciding_rule(path, is_directory)) return r->text;
    return std::nullopt;
}

}  // namespace vesk::ignore
