// Standard output of a round: report lines written whole.
//
// A receive-only reconcile on the file-operations worker prints while the round's own thread
// prints too, so every text goes out with one write under the lock of standard output itself (the
// lock every stdio call on it takes), and a line of one thread never lands inside a line of
// another. Write failures are ignored: a report never stops a round.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::commands {

// Writes `text` (one or more whole lines) to standard output in one write, then flushes.
void print_stdout(std::string_view text);
// Writes each line followed by a line break, all of them as one block.
void print_lines(std::initializer_list<std::string_view> lines);

}  // namespace vesk::commands
