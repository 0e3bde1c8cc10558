// Process helpers of the session keeper: fatal errors, sleeps, signal
// handlers (which only ever set flags) and texts on a descriptor.
#pragma once

namespace vesk::session {

// Writes the text with write_all; errors are ignored.
void write_text(int fd, const char* text);

// Writes "vesk-session: <step>: <system error>" to standard error and exits 70.
[[noreturn]] void die(const char* step);

// Sleeps the whole time, across interruptions.
void sleep_ms(int ms);

// Installs a handler (or SIG_IGN, SIG_DFL) without flags or a mask.
void set_handler(int signal_number, void (*handler)(int));

}  // namespace vesk::session
