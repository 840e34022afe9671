#include "commands/local_names.h"

namespace vesk::local_names {

namespace {

// Replaces the longest leading run of whole components of `path` found in `map`.
std::string through(const std::map<std::string, std::string>& map, std::string_view path) {
    if (map.empty()) return std::string(path);
    std::size_t end = path.size();
    while (end > 0) {
        auto it = map.find(std::string(path.substr(0, end)));
        if (it != map.end()) return it->second + std::string(path.substr(end));
        std::size_t slash = path.rfind('/', end - 1);
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    return std::string(path);
}

}  // namespace

Result<LocalNames> LocalNames::for_current(const std::filesystem::path&, anchor::Anchor&, const json::Value&) {
    return LocalNames{};
}

std::string LocalNames::disk(std::string_view cloud) const { return through(to_disk_, cloud); }

std::string LocalNames::cloud(std::string_view disk) const { return through(to_cloud_, disk); }

Result<bool> LocalNames::follow_moved_parents(const std::filesystem::path&, anchor::Anchor&,
                                              const std::unordered_map<std::string, anchor::Entry>&,
                                              const std::vector<commands::WalkEntry>&) const {
    return false;
}

}  // namespace vesk::local_names
