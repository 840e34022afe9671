/*
 * Reads back what a sync round left on disk, so that tests can compare it. Helpers that expect a
 * readable result record a gtest failure and still return an empty value, so the calling test goes
 * on; `anchor_meta` and `tree` treat absence as an ordinary answer.
 */
#include "support/round_files.h"

#include <vector>

#include <gtest/gtest.h>

#include "anchor.h"
#include "commands.h"
#include "commands/walk.h"
#include "support/temp_dir.h"

namespace vesk::testing {

namespace fs = std::filesystem;

std::optional<std::string> anchor_meta(const fs::path& state, std::string_view key) {
    auto a = anchor::Anchor::open_existing(state / "anchor.db");
    if (!a) return std::nullopt;
    auto v = a->meta_get(key);
    return v ? *v : std::nullopt;
}

activity::Snapshot session_snapshot(const fs::path& state, std::string_view session) {
    std::string text = TempDir::read(state / "activity-v1" / (std::string(session) + ".json"));
    auto s = activity::Snapshot::decode(text);
    EXPECT_TRUE(s) << text;
    return s ? *s : activity::Snapshot{};
}

commands::LocalEntries walked_files(const SyncOptions& options) {
    std::vector<commands::WalkEntry> files;
    auto root = commands::SyncRoot::open(RoundSettings::parse(options));
    auto rules = commands::build_ignore_rules(RoundSettings::parse(options));
    EXPECT_TRUE(root && rules);
    // EXPECT_TRUE does not leave the function, so this check keeps the walk from dereferencing a
    // failed result.
    if (!root || !rules) return commands::LocalEntries(std::move(files));
    auto walked = commands::walk(*root, *rules);
    EXPECT_TRUE(walked) << walked.error().debug();
    if (walked)
        for (auto& w : *walked)
            if (!w.is_dir) files.push_back(w);
    return commands::LocalEntries(std::move(files));
}

std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // The recursive iterator would throw on a missing directory.
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(dir).generic_string());
    return out;
}

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0x80 matches no pattern, gives 0 and is rejected.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace vesk::testing
