#include "commands/legacy_tree.h"

namespace vesk::legacy_tree {

Result<bool> repair(const json::Value&, std::string_view, commands::SyncRoot&, const std::vector<commands::WalkEntry>&,
                    const ignore::Rules&, const transfer::Client&) {
    return false;
}

}  // namespace vesk::legacy_tree
