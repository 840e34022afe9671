#include "ignore.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::ignore {
namespace {

// The built-in "smart" preset, byte for byte.
constexpr std::string_view kSmartPreset =
    "\n"
    "# Orvane智能忽略预设：.git 完整同步，仅排除瞬态锁与构建产物\n"
    "# **/ 前缀覆盖「同步父目录含多个子仓库 / 笔记库」的嵌套场景\n"
    "**/.git/**/*.lock\n"
    "**/.git/*.lock\n"
    "**/.obsidian/workspace*.json\n"
    "# 根目录形态保留在后（后写优先，日志显示最精确的一条）\n"
    ".git/**/*.lock\n"
    ".git/*.lock\n"
    ".obsidian/workspace*.json\n"
    ".DS_Store\n"
    "node_modules/\n"
    "target/\n";

// What a phone-chosen folder appends after the preset.
constexpr std::string_view kPhoneAdditions = "\n.git/\n**/.git/\n";

// A rule's segments written back in a canonical form: "**" for AnyDirs, "*" and "?" for the
// wildcards, literal "*", "?" and "\" escaped with a backslash, other characters as UTF-8.
std::string shape(const Rule& rule) {
    std::string out;
    for (const PatSeg& seg : rule.segments) {
        if (!out.empty()) out += '/';
        if (std::holds_alternative<AnyDirs>(seg)) {
            out += "**";
            continue;
        }
        for (const GlobToken& t : std::get<Glob>(seg).tokens) {
            if (std::holds_alternative<AnyRun>(t)) {
                out += '*';
            } else if (std::holds_alternative<AnyChar>(t)) {
                out += '?';
            } else {
                char32_t c = std::get<Literal>(t).ch;
                if (c == U'*' || c == U'?' || c == U'\\') out += '\\';
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (c >> 18));
                    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
        }
    }
    return out;
}

TEST(IgnoreParse, OneLineGivesTheRuleItDescribes) {
    struct Case {
        std::string_view line;
        std::string_view text;
        std::string_view shape;
        bool negated, dir_only, anchored;
    } cases[] = {
        {"*.lock", "*.lock", "*.lock", false, false, false},
        {"  *.lock  ", "*.lock", "*.lock", false, false, false},
        {"node_modules/", "node_modules/", "node_modules", false, true, false},
        {"/build", "/build", "build", false, false, true},
        {"/build/", "/build/", "build", false, true, true},
        {"docs/*.md", "docs/*.md", "docs/*.md", false, false, true},
        {"a//b", "a//b", "a/b", false, false, true},
        {"**", "**", "**", false, false, false},
        {"**/.git/**/*.lock", "**/.git/**/*.lock", "**/.git/**/*.lock", false, false, true},
        {"foo/**", "foo/**", "foo/**", false, false, true},
        // "**" inside a longer piece acts as one "*"; so does any run of stars.
        {"a**b", "a**b", "a*b", false, false, false},
        {"***", "***", "*", false, false, false},
        {"*?*", "*?*", "*?*", false, false, false},
        // Backslash escapes; a trailing one (also before a "/") is itself a literal.
        {"a\\*b", "a\\*b", "a\\*b", false, false, false},
        {"a\\?\\\\", "a\\?\\\\", "a\\?\\\\", false, false, false},
        {"a\\", "a\\", "a\\\\", false, false, false},
        {"a\\/b", "a\\/b", "a\\\\/b", false, false, true},
        {"\\x", "\\x", "x", false, false, false},
        // Negation keeps what follows the "!" unchanged, blanks included.
        {"!keep.lock", "!keep.lock", "keep.lock", true, false, false},
        {"! keep", "! keep", " keep", true, false, false},
        {"!keep.tmp/", "!keep.tmp/", "keep.tmp", true, true, false},
        {"!/build", "!/build", "build", true, false, true},
        // Escaped first characters: a name, not a comment or a negation; the text drops the backslash.
        {"\\#notes", "#notes", "#notes", false, false, false},
        {"\\!x", "!x", "!x", false, false, false},
        {"\\!x  ", "!x", "!x", false, false, false},
        {"\\#a/", "#a/", "#a", false, true, false},
        // Blanks before the backslash: not an escaped line, but the backslash still escapes "#".
        {"  \\#x", "\\#x", "#x", false, false, false},
        // Carriage returns at the end are dropped, also several.
        {"*.tmp\r", "*.tmp", "*.tmp", false, false, false},
        {"*.tmp\r\r", "*.tmp", "*.tmp", false, false, false},
        // Unicode: characters, and white space beyond ASCII, are read as characters.
        {"\u3000中?.txt\u3000", "中?.txt", "中?.txt", false, false, false},
        {"😀*", "😀*", "😀*", false, false, false},
    };
    for (const Case& c : cases) {
        Rules rules = Rules::parse(c.line);
        ASSERT_EQ(rules.rules().size(), 1u) << c.line;
        const Rule& r = rules.rules()[0];
        EXPECT_EQ(r.text, c.text) << c.line;
        EXPECT_EQ(shape(r), c.shape) << c.line;
        EXPECT_EQ(r.negated, c.negated) << c.line;
        EXPECT_EQ(r.directory_only, c.dir_only) << c.line;
        EXPECT_EQ(r.anchored, c.anchored) << c.line;
        // Two AnyRun tokens never follow each other.
        for (const PatSeg& seg : r.segments) {
            if (const Glob* g = std::get_if<Glob>(&seg)) {
                ASSERT_FALSE(g->tokens.empty()) << c.line;
                for (std::size_t i = 1; i < g->tokens.size(); ++i)
                    EXPECT_FALSE(std::holds_alternative<AnyRun>(g->tokens[i - 1]) &&
                                 std::holds_alternative<AnyRun>(g->tokens[i]))
                        << c.line;
            }
        }
    }
}

TEST(IgnoreParse, LinesThatMakeNoRuleAreSkipped) {
    for (std::string_view line : {"", "   ", "\t \r", "#notes", "  # indented comment", "!", "  !  ", "/",
                                  "//", "///", "!/", "!//", "\r\r"}) {
        EXPECT_TRUE(Rules::parse(line).empty()) << '[' << line << ']';
    }
}

TEST(IgnoreParse, LinesKeepTheirOrderAndLineEndsAreHandled) {
    Rules rules = Rules::parse("a\r\n\r\n# c\r\nb\n\nc");  // last line has no line feed
    ASSERT_EQ(rules.rules().size(), 3u);
    EXPECT_EQ(rules.rules()[0].text, "a");
    EXPECT_EQ(rules.rules()[1].text, "b");
    EXPECT_EQ(rules.rules()[2].text, "c");

    EXPECT_TRUE(Rules::parse("").empty());
    EXPECT_TRUE(Rules::parse("\n\n").empty());

    Rules preset = Rules::parse(kSmartPreset);
    std::vector<std::string> texts;
    for (const Rule& r : preset.rules()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"**/.git/**/*.lock", "**/.git/*.lock",
                                               "**/.obsidian/workspace*.json", ".git/**/*.lock", ".git/*.lock",
                                               ".obsidian/workspace*.json", ".DS_Store", "node_modules/",
                                               "target/"}));
}

TEST(IgnoreNormalize, DropsEmptyAndDotComponents) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"./a//b/", "a/b"}, {"/", ""},          {".", ""},           {"", ""},       {"a", "a"},
        {"a/./b", "a/b"},   {"../a/..", "../a/.."}, {"//a///", "a"}, {".a/b.", ".a/b."}, {"./.", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(IgnoreGlob, MatchesOneComponentOverCharacters) {
    struct Case {
        std::string_view pattern, component;
        bool match;
    } cases[] = {
        {"*", ".DS_Store", true},     {"*", "", true},           {"?", "", false},
        {"a*", "", false},            {"?", "中", true},         {"??", "中", false},
        {"?", "😀", true},            {"中?", "中文", true},      {"*.txt", "笔记.txt", true},
        {"a*b", "ab", true},          {"a*b", "axb", true},      {"a*b", "a*b", true},
        {"a*b", "axbx", false},       {"a\\*b", "a*b", true},    {"a\\*b", "axb", false},
        {"a\\?", "a?", true},         {"a\\?", "ab", false},     {"*.JPG", "photo.jpg", false},
        {"*.jpg", "photo.jpg", true}, {"a*b*c", "abxbxc", true}, {"a*b*c", "abxbx", false},
        {"*a", "aaa", true},          {"*ab", "aab", true},      {"a?c", "abc", true},
        {"a?c", "ac", false},         {"*?", "", false},         {"*?", "x", true},
        {"workspace*.json", "workspace-mobile.json", true},      {"workspace*.json", "workspace.jsonx", false},
        // Precomposed and decomposed forms are different characters.
        {"\u00e9", "e\u0301", false}, {"??", "e\u0301", true},
    };
    for (const Case& c : cases) {
        Rules rules = Rules::parse(c.pattern);
        ASSERT_EQ(rules.rules().size(), 1u) << c.pattern;
        const auto& tokens = std::get<Glob>(rules.rules()[0].segments[0]).tokens;
        EXPECT_EQ(glob_match(tokens, c.component), c.match) << c.pattern << " vs " << c.component;
    }
}

// One rule on its own, without the ancestor walk of a rule set.
TEST(IgnoreRule, MatchesThePathAsTheRuleIsWritten) {
    struct Case {
        std::string_view rule, path;
        bool is_dir, match;
    } cases[] = {
        // Not anchored: the last component, at any depth.
        {".DS_Store", ".DS_Store", false, true},
        {".DS_Store", "a/b/.DS_Store", false, true},
        {".DS_Store", ".DS_Store/x", false, false},
        {"**", "a/b/c", false, true},
        {"node_modules/", "a/node_modules", true, true},
        {"node_modules/", "a/node_modules", false, false},
        // Anchored by "/" or by a second segment.
        {"/build", "build", false, true},
        {"/build", "a/build", false, false},
        {"docs/*.md", "docs/a.md", false, true},
        {"docs/*.md", "x/docs/a.md", false, false},
        {"docs/*.md", "docs/sub/a.md", false, false},
        {"docs/*.md", "docs", true, false},
        // "**" at the start, in the middle and at the end.
        {"**/.git/*.lock", ".git/index.lock", false, true},
        {"**/.git/*.lock", "repo/.git/index.lock", false, true},
        {"**/.git/*.lock", "repo/.git/refs/main.lock", false, false},
        {".git/**/*.lock", ".git/x.lock", false, true},
        {".git/**/*.lock", ".git/refs/heads/main.lock", false, true},
        {".git/**/*.lock", "a/.git/x.lock", false, false},
        {"**/.git/**/*.lock", "p/q/.git/refs/heads/main.lock", false, true},
        {"**/.git/**/*.lock", ".git", true, false},
        {"foo/**", "foo", false, true},
        {"foo/**", "foo", true, true},
        {"foo/**", "foo/a/b", false, true},
        {"foo/**", "foox", false, false},
        // Several "**": backtracking must find the split that works.
        {"a/**/b/**/c", "a/b/c", false, true},
        {"a/**/b/**/c", "a/x/b/y/b/z/c", false, true},
        {"a/**/b/**/c", "a/b/x/c/d", false, false},
        {"**/b/**", "x/b", true, true},
        {"**/b/**", "x/y", true, false},
        {"**/**/x", "x", false, true},
        // Paths are taken as given apart from empty and "." components.
        {"/a/b", "./a//b/", false, true},
        {"/a", "", false, false},
        {"**", ".", true, false},
        {"..", "x/..", false, true},
    };
    for (const Case& c : cases) {
        Rules rules = Rules::parse(c.rule);
        ASSERT_EQ(rules.rules().size(), 1u) << c.rule;
        EXPECT_EQ(rules.rules()[0].matches(c.path, c.is_dir), c.match)
            << c.rule << " vs " << c.path << (c.is_dir ? " (dir)" : "");
    }
}

// Decisions of a whole rule set. `rule` is the text `matched_rule` names, absent when not excluded.
struct Decision {
    std::string rules, path;
    bool is_dir;
    std::optional<std::string> rule;
};
constexpr std::nullopt_t kKept = std::nullopt;

void expect_decisions(std::span<const Decision> cases) {
    for (const Decision& c : cases) {
        Rules rules = Rules::parse(c.rules);
        std::string what = c.path + (c.is_dir ? " (dir) with [" : " with [") + c.rules + "]";
        EXPECT_EQ(rules.excluded(c.path, c.is_dir), c.rule.has_value()) << what;
        EXPECT_EQ(rules.matched_rule(c.path, c.is_dir), c.rule) << what;
    }
}

TEST(IgnoreRules, DecidesPathsAndTheirAncestors) {
    const Decision cases[] = {
        // A directory-only rule excludes the directory and what is below it, never a file of that name.
        {"node_modules/", "a/node_modules", true, "node_modules/"},
        {"node_modules/", "a/node_modules/x/y.js", false, "node_modules/"},
        {"node_modules/", "node_modules", false, kKept},
        {".DS_Store", "x/y/.DS_Store", false, ".DS_Store"},
        {"/build", "build", false, "/build"},
        {"/build", "build/out/a.o", false, "/build"},
        {"/build", "a/build", false, kKept},
        {"**/.git/**/*.lock", ".git/index.lock", false, "**/.git/**/*.lock"},
        {"**/.git/**/*.lock", "p/q/.git/refs/heads/main.lock", false, "**/.git/**/*.lock"},
        {"**/.git/**/*.lock", ".git", true, kKept},
        {"foo/**", "foo", false, "foo/**"},
        {"foo/**", "foo", true, "foo/**"},
        {"foo/**", "foo/a/b", false, "foo/**"},
        {"**", "a", false, "**"},
        {"**", "a/b/c", true, "**"},
        // The last matching rule wins; a negation brings back only that same path.
        {"*.lock\n!keep.lock", "keep.lock", false, kKept},
        {"*.lock\n!keep.lock", "a/keep.lock", false, kKept},
        {"*.lock\n!keep.lock", "a/other.lock", false, "*.lock"},
        {"!keep.lock\n*.lock", "keep.lock", false, "*.lock"},
        {"build/\n!build/keep", "build/keep", false, "build/"},
        {"build/\n!build/keep", "build", true, "build/"},
        {"build/\n!build/", "build/keep", false, kKept},
        // A negated directory-only rule: the directory comes back, the file of that name does not.
        {"*.tmp\n!keep.tmp/", "keep.tmp", false, "*.tmp"},
        {"*.tmp\n!keep.tmp/", "keep.tmp", true, kKept},
        {"*.tmp\n!keep.tmp/", "keep.tmp/a.txt", false, kKept},
        {"*.tmp\n!keep.tmp/", "keep.tmp/b.tmp", false, "*.tmp"},
        // The first excluded ancestor names the rule, even when a later rule excludes a deeper one.
        {"a/\nb/", "a/b/c", false, "a/"},
        {"/a/b\na/", "a/b/c", false, "a/"},
        {"a/\n!a/\n/a/b", "a/b/c", false, "/a/b"},
        // Escaped and commented lines.
        {"#notes", "#notes", false, kKept},
        {"\\#notes", "#notes", false, "#notes"},
        {"\\#notes", "x/#notes", false, "#notes"},
        {"\\!x", "!x", false, "!x"},
        {"*\n\\!x", "x", false, "*"},
        {"a\\*b", "a*b", false, "a\\*b"},
        {"a\\*b", "axb", false, kKept},
        {"a*b", "axb", false, "a*b"},
        {"*.JPG", "photo.jpg", false, kKept},
        // CR LF line ends behave like LF.
        {"*.tmp\r\n!keep.tmp\r\n", "keep.tmp", false, kKept},
        {"*.tmp\r\n!keep.tmp\r\n", "a.tmp", false, "*.tmp"},
        {"dir/\r\n", "dir/x", false, "dir/"},
        // Characters, not bytes.
        {"?.txt", "中.txt", false, "?.txt"},
        {"/?\?/", "中文", true, "/?\?/"},
        {"/?\?/", "中文/深/x", false, "/?\?/"},
        {"/?\?/", "中文字", true, kKept},
        // Empty paths are never excluded, whatever the rules.
        {"**", "", false, kKept},
        {"**", ".", true, kKept},
        {"**", "/", true, kKept},
        {"*", "./", false, kKept},
        // Paths are normalised before deciding.
        {"/a/b", "./a//b/", false, "/a/b"},
        {"/a/", "a/./x", false, "/a/"},
        {"", "a", false, kKept},
    };
    expect_decisions(cases);
}

TEST(IgnoreRules, SmartPresetAndPhoneAdditions) {
    const std::string preset(kSmartPreset);
    const std::string phone = preset + std::string(kPhoneAdditions);
    const Decision cases[] = {
        // Root forms come last in the preset, so a path at the root reports them.
        {preset, ".git/index.lock", false, ".git/*.lock"},
        {preset, "sub/.git/index.lock", false, "**/.git/*.lock"},
        {preset, ".git/refs/heads/main.lock", false, ".git/**/*.lock"},
        {preset, "a/b/.git/refs/heads/main.lock", false, "**/.git/**/*.lock"},
        {preset, ".obsidian/workspace.json", false, ".obsidian/workspace*.json"},
        {preset, "vault/.obsidian/workspace-mobile.json", false, "**/.obsidian/workspace*.json"},
        {preset, ".obsidian/app.json", false, kKept},
        {preset, "node_modules/x.js", false, "node_modules/"},
        {preset, "web/node_modules/a/b.js", false, "node_modules/"},
        {preset, "node_modules", false, kKept},
        {preset, "rust/target/debug/app", false, "target/"},
        {preset, "照片/.DS_Store", false, ".DS_Store"},
        // The repository itself is synchronised in full apart from its locks.
        {preset, ".git", true, kKept},
        {preset, ".git/HEAD", false, kKept},
        {preset, ".git/objects/ab/cdef", false, kKept},
        {preset, ".git/index.lock", true, ".git/*.lock"},
        {preset, "notes/a.lock", false, kKept},
        {preset, "笔记/日记.md", false, kKept},
        // In a phone-chosen folder every ".git" directory is left out; the phone lines come last.
        {phone, ".git", true, "**/.git/"},
        {phone, ".git/HEAD", false, "**/.git/"},
        {phone, ".git/index.lock", false, "**/.git/"},
        {phone, "sub/.git/config", false, "**/.git/"},
        {phone, ".git", false, kKept},
        {phone, "node_modules/x.js", false, "node_modules/"},
        {phone, "笔记/日记.md", false, kKept},
    };
    expect_decisions(cases);
}

// Text that is not valid UTF-8 must never crash the parser or the matcher; a broken byte is a
// character of its own that only the same byte matches.
TEST(IgnoreRules, InvalidUtf8IsMatchedByteForByte) {
    const std::string bad = "\xff";              // never valid
    const std::string cut = "\xe4\xb8";          // "中" cut short
    const std::string surrogate = "\xed\xa0\x80";  // an encoded surrogate, not allowed in UTF-8
    const std::string overlong = "\xc0\xaf";     // an overlong "/": must not split the path
    const Decision cases[] = {
        {bad + ".txt", bad + ".txt", false, "\xff.txt"},
        {bad + ".txt", "x.txt", false, kKept},
        {bad + ".txt", "\xfe.txt", false, kKept},
        {"?.txt", bad + ".txt", false, "?.txt"},
        {"?.txt", cut + ".txt", false, kKept},  // two broken bytes are two characters
        {"??.txt", cut + ".txt", false, "??.txt"},
        {"?", surrogate, false, kKept},
        {"???", surrogate, false, "???"},
        {"*", bad, false, "*"},
        {"/a" + overlong + "b", "a" + overlong + "b", false, "/a\xc0\xaf" "b"},
        {"/a/b", "a" + overlong + "b", false, kKept},
        {cut + "/", "x/" + cut + "/y", false, "\xe4\xb8/"},
        // A broken byte never equals a real character that happens to share its value.
        {"\xc3\xbf", bad, false, kKept},
        {bad, "\xc3\xbf", false, kKept},
        // A stray line of broken bytes is a rule like any other; the next line still reads.
        {bad + "\n*.tmp", "a.tmp", false, "*.tmp"},
        {"\xe4\n*.tmp", "\xe4", false, "\xe4"},
        // An embedded NUL is an ordinary character of both texts.
        {std::string("a\0b", 3), std::string("a\0b", 3), false, std::string("a\0b", 3)},
        {std::string("a\0b", 3), "a", false, kKept},
    };
    expect_decisions(cases);

    // Broken text with no line feed, ending mid-sequence, trims and parses without reading past the end.
    Rules tail = Rules::parse("  \xf0\x9f\x98");
    ASSERT_EQ(tail.rules().size(), 1u);
    EXPECT_EQ(tail.rules()[0].text, "\xf0\x9f\x98");
    EXPECT_EQ(normalize_path("\xff/./\xfe/"), "\xff/\xfe");
}

// Paths are asked about directory by directory; each answer stays the one for its own rule set and
// its own parent, however the questions are interleaved.
TEST(IgnoreRules, InterleavedQuestionsKeepTheirOwnAnswers) {
    const Rules builds = Rules::parse("build/\n!keep.log\n*.log");
    const Rules logs = Rules::parse("*.log\n!keep.log");
    const Rules copy = builds;
    struct Ask {
        const Rules* rules;
        const char* path;
        bool dir;
        bool excluded;
    };
    const Ask asks[] = {
        {&builds, "a/b/x.txt", false, false},       {&builds, "a/b/keep.log", false, true},
        {&logs, "a/b/keep.log", false, false},      {&logs, "a/b/x.log", false, true},
        {&copy, "a/b/x.log", false, true},          {&builds, "a/build/x.txt", false, true},
        {&logs, "a/build/x.txt", false, false},     {&builds, "a/build/keep.log", false, true},
        {&copy, "a/build", true, true},             {&copy, "a/build", false, false},
        {&builds, "a/b/x.txt", false, false},       {&logs, "a/b//x.log", false, true},
        {&builds, "a/build/deeper/x.txt", false, true},
    };
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.path);
        EXPECT_EQ(a.rules->excluded(a.path, a.dir), a.excluded);
    }
}

TEST(IgnoreRules, OneRuleSetIsReadFromManyThreadsAtOnce) {
    const Rules rules = Rules::parse(std::string(kSmartPreset) + std::string(kPhoneAdditions));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (!rules.excluded("a/node_modules/x.js", false)) ++wrong[t];
                if (rules.excluded("笔记/日记.md", false)) ++wrong[t];
                if (rules.matched_rule("sub/.git/config", false) != std::optional<std::string>("**/.git/")) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace vesk::ignore
