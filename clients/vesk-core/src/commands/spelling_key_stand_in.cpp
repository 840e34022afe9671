/*
 * Folds ASCII letters to lower case byte by byte, leaving UTF-8 sequences whole.
 */
#include "commands/spelling_key_stand_in.h"

namespace vesk::names {

std::string spelling_key(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace vesk::names
