#include "commands/names.h"

namespace vesk::names {

Result<bool> retire_replaced_entries(commands::SyncRoot&, const ignore::Rules&, const std::vector<commands::WalkEntry>&,
                                     const AnchorByPath&, const json::Value&, const transfer::Client&, std::string_view) {
    return false;
}

Result<bool> align_remote_spelling(commands::SyncRoot&, const ignore::Rules&, const std::vector<commands::WalkEntry>&,
                                   const CloudEntries&, const AnchorByPath&, std::string_view) {
    return false;
}

Result<bool> unchanged_before_replacement(const commands::SyncRoot&, const commands::WalkEntry&, const AnchorByPath&,
                                          const commands::Catalog&, const ignore::Rules&) {
    return false;
}

}  // namespace vesk::names
