// Memory that a round may leave to the end of its process.
//
// A driver that ends its process as soon as its one round returns gains nothing from the round
// freeing its large structures (the listing, the anchor rows by path, the cloud entries, the walk)
// node by node: the exit gives all of the process's memory back at once. Such a driver calls
// `leave_round_memory_to_exit` before the round; the round's last step then hands those
// structures to `leave_to_exit`, which keeps them, still reachable, until the process ends. Only
// plain memory is left so, never an object holding a file, a connection or a lock: those close as
// always. A process that runs many rounds (the app) never calls it, and `leave_to_exit` does
// nothing there: the structures are freed as before.
#pragma once

#include <memory>
#include <utility>

namespace vesk::commands {

// For the rest of the process, the round's last structures are left to the process's exit.
void leave_round_memory_to_exit();
bool round_memory_left_to_exit();

// Hands the pages of memory freed so far, and not yet taken again, back to the system. A round
// calls it where large structures it no longer needs have just gone and larger ones come next:
// the freed pages would otherwise stay counted in the process's memory while the next pass
// builds its own in fresh ones. It costs one walk over the allocator's free lists.
void give_back_freed_memory();

// Keeps `kept` until the process ends.
void keep_until_exit(std::shared_ptr<void> kept);

// Moves `value` to the memory left to the exit, when the process leaves it so; `value` is left
// empty then, with nothing to free. Otherwise `value` stays as it is.
template <class T>
void leave_to_exit(T& value) {
    if (round_memory_left_to_exit()) keep_until_exit(std::make_shared<T>(std::move(value)));
}

}  // namespace vesk::commands
