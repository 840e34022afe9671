#include "commands/priority.h"

#include <string>

namespace vesk::priority {

Error recheck() { return Error::with_payload(ErrorKind::Other, std::string(Recheck::TEXT), Recheck{}); }

bool is_recheck(const Error& error) { return error.is<Recheck>(); }

}  // namespace vesk::priority
