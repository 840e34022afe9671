// Ignore rules: which local paths a round leaves out of synchronisation.
//
// The rules are written one a line in a small language close to the one of Git's ignore files:
// "*", "?" and "**" patterns, "!" negation, a leading "/" to anchor at the folder root, a trailing
// "/" for directories only, "#" comments and "\!" / "\#" to start a pattern with those characters.
//
// Matching works on Unicode characters, case-sensitively: "?" matches one character such as "中".
// The last matching rule wins, and a path below an excluded directory stays excluded whatever the
// rules say about the path itself.
//
// Texts are UTF-8. A byte sequence that is not valid UTF-8 never fails anything: each of its bytes
// counts as one character of its own, equal only to the same byte, so such names still match rules
// written with the same bytes and "?" consumes one such byte.
//
// A rule set is built once and only read afterwards; any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::ignore {

// One character compared exactly (a code point, or a stand-in for one byte of invalid UTF-8).
struct Literal {
    char32_t ch;
    friend bool operator==(const Literal&, const Literal&) = default;
};
// "?": exactly one character.
struct AnyChar {
    friend bool operator==(const AnyChar&, const AnyChar&) = default;
};
// "*": any run of characters, the empty run included.
struct AnyRun {
    friend bool operator==(const AnyRun&, const AnyRun&) = default;
};

// One token of a component pattern. Two AnyRun tokens never follow each other.
using GlobToken = std::variant<Literal, AnyChar, AnyRun>;

// The segment "**": any number (zero included) of whole path components.
struct AnyDirs {
    friend bool operator==(const AnyDirs&, const AnyDirs&) = default;
};
// A pattern matched against exactly one path component; never empty.
struct Glob {
    std::vector<GlobToken> tokens;
    friend bool operator==(const Glob&, const Glob&) = default;
};

// One "/"-separated segment of a rule's pattern.
using PatSeg = std::variant<AnyDirs, Glob>;

struct Rule {
    // The rule as written (trimmed, "!" included; an escaped line without its backslash). Reports only.
    std::string text;
    // The pattern split at "/"; never empty.
    std::vector<PatSeg> segments;
    // Written with a leading "!".
    bool negated = false;
    // Written with a trailing "/".
    bool directory_only = false;
    // Begun with "/" or made of more than one segment: matched from the first path component.
    // Otherwise only the last component is tested, so the rule matches a name at any depth.
    bool anchored = false;

    // Whether the rule matches `path` (relative, "/"-separated; empty and "." components are
    // ignored). An empty path never matches; a directory-only rule never matches a non-directory.
    bool matches(std::string_view path, bool is_directory) const;
};

class Rules {
public:
    // No rules: nothing is excluded.
    Rules() = default;

    // Reads rule text line by line. Never fails: lines that make no rule are skipped.
    static Rules parse(std::string_view text);

    // Whether `path` (relative to the synced folder) is excluded. Its proper ancestors are decided
    // first, as directories; an excluded ancestor excludes the path. Otherwise the last rule that
    // matches the path itself decides. An empty path (also "." or "/") is never excluded.
    bool excluded(std::string_view path, bool is_directory) const;

    // The text of the rule that excluded `path`, or nothing when the path is not excluded. For a
    // path below an excluded directory, the rule that decided that directory.
    std::optional<std::string> matched_rule(std::string_view path, bool is_directory) const;

    // The rules in the order of their lines.
    const std::vector<Rule>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

private:
    // The rule that excluded `path`, or null when it is not excluded.
    const Rule* deciding_rule(std::string_view path, bool is_directory) const;

    std::vector<Rule> rules_;
    // Identifies this rule set (and its copies, which hold the same rules) to the per-thread
    // memory of the last parent directory decided; 0 for no rules.
    std::uint64_t id_ = 0;
};

// Matches one path component against a token list, over Unicode characters, case-sensitively.
// An empty component is matched only by a lone AnyRun. A leading "." is not special.
bool glob_match(std::span<const GlobToken> tokens, std::string_view component);

// Drops empty and "." components and joins the rest with "/": "./a//b/" gives "a/b"; "/" and "."
// give the empty text. ".." is kept as an ordinary component.
std::string normalize_path(std::string_view path);

}  // namespace vesk::ignore
