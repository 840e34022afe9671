#include "commands/git_refs.h"

namespace vesk::git_refs {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool valid_reference_name(std::string_view name) {
    if (name.empty() || name == "@") return false;
    if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
    if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
        name.find("@{") != std::string_view::npos)
        return false;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
                return false;
            default:
                break;
        }
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty() || part.front() == '.') return false;
        if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool is_reference(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (bytes.size() == 40 || bytes.size() == 64) {
        bool hex = true, zeros = true;
        for (char c : bytes) {
            hex = hex && hex_digit(c);
            zeros = zeros && c == '0';
        }
        if (hex) return !zeros;
    }
    constexpr std::string_view PREFIX = "ref: refs/";
    if (!bytes.starts_with(PREFIX)) return false;
    return valid_reference_name(bytes.substr(PREFIX.size() - 5));
}

Result<bool> recover_received(commands::SyncRoot&, const commands::CloudEntries&, anchor::Anchor&, const ignore::Rules&,
                              const std::filesystem::path&, const SyncOptions&, const transfer::Client&,
                              std::string_view) {
    return false;
}

}  // namespace vesk::git_refs
