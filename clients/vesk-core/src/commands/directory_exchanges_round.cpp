// The exchange steps of a round.
#include <fmt/format.h>

#include "commands/directory_exchanges.h"

namespace vesk::directory_exchanges {

namespace {

bool integer_one(const json::Value& listing, const char* key) {
    if (!listing.is_object()) return false;
    auto it = listing.find(key);
    if (it == listing.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    return false;
}

}  // namespace

Status require_supported(const std::unordered_map<std::string, anchor::Entry>& anchor_by_path,
                         const std::vector<commands::WalkEntry>& walked, const json::Value& listing) {
    const bool exchanges = integer_one(listing, "directoryExchanges");
    if (exchanges && integer_one(listing, "crossParentDirectoryExchanges")) return {};
    for (const PathPair& pair : candidates(anchor_by_path, walked, true)) {
        if (!exchanges || parent_of(pair.first) != parent_of(pair.second))
            return fail(ErrorKind::Other,
                        fmt::format("当前服务还不能同步这次文件夹互换。将本地“{}”和“{}”换回原位后会自动继续，两个目录里的编辑均已保留",
                                    pair.first, pair.second));
    }
    return {};
}

Status reconcile(commands::SyncRoot&, const std::unordered_map<std::string, anchor::Entry>&,
                 const std::vector<commands::WalkEntry>&, anchor::Anchor&, const transfer::Client&, std::string_view,
                 const json::Value&, const std::filesystem::path&, bool) {
    return {};
}

}  // namespace vesk::directory_exchanges
