// Memory left to the end of the process.
#include "commands/leave_to_exit.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <mutex>
#include <vector>

namespace vesk::commands {

namespace {

std::atomic<bool> g_leave{false};

// Never destroyed: what it holds is given back by the process's exit, not freed by it. It stays
// reachable from here, so leak checkers count it as memory in use, not lost.
struct Kept {
    std::mutex lock;
    std::vector<std::shared_ptr<void>> values;
};

Kept& kept() {
    static Kept* const all = new Kept();
    return *all;
}

}  // namespace

void leave_round_memory_to_exit() { g_leave.store(true); }

bool round_memory_left_to_exit() { return g_leave.load(); }

void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void keep_until_exit(std::shared_ptr<void> value) {
    Kept& all = kept();
    std::lock_guard guard(all.lock);
    all.values.push_back(std::move(value));
}

}  // namespace vesk::commands
