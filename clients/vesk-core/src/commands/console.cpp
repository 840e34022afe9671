/*
 * Joins report lines into one block and writes it to standard output under stdio's own lock, held
 * across both the write and the flush.
 */
#include "commands/console.h"

#include <cstdio>

namespace vesk::commands {

void print_stdout(std::string_view text) {
    if (text.empty()) return;
    ::flockfile(stdout);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    ::funlockfile(stdout);
}

void print_lines(std::initializer_list<std::string_view> lines) {
    std::string block;
    for (std::string_view line : lines) {
        block.append(line);
        block.push_back('\n');
    }
    print_stdout(block);
}

}  // namespace vesk::commands
