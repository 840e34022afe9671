#include "commands/directory_moves.h"

namespace vesk::directory_moves {

Status apply(commands::SyncRoot&, const std::unordered_map<std::string, anchor::Entry>&, anchor::Anchor&,
             const json::Value&, const ignore::Rules&, const std::filesystem::path&) {
    return {};
}

}  // namespace vesk::directory_moves
