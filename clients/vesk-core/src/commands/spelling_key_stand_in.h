// Stand-in for the name spelling key until the module that owns it provides it: the same
// declaration, defined in spelling_key_stand_in.cpp with the ASCII half of the rule only (A-Z
// lowered, every other byte kept). Remove both files once `names::spelling_key` is in names.h.
#pragma once

#include <string>
#include <string_view>

namespace vesk::names {

std::string spelling_key(std::string_view name);

}  // namespace vesk::names
