// horlet: the command around the stream: its line, its usage text, every
// message it prints, opening its output and its exit status.
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

#include "settings.hpp"

namespace horlet
{

struct stream_result;

// Every message of the program's own: "object: reason", one line, written
// whole with one system call, an empty object too (": too many
// arguments").  A system error's reason stands alone after an empty
// object, as perror has it.
void diag(std::string_view object, std::string_view reason);
void diag_errno(std::string_view object, int err);

// Returns the exit status when the run ends here, or nothing to go on.
// Settles the run's settings from the command line, and checks all that
// can be checked before FILE is opened; touches no file.
std::optional<int> parse_command_line(int argc, char **argv, run_settings &rs);

// What the run writes to: a descriptor, and its name for messages.
inline constexpr char stdout_name[] = "standard output";
struct output {
	int fd = STDOUT_FILENO;
	const char *name = stdout_name;
};

// Opens FILE, if one was named, as the output, or else gives standard
// output: the last step that can fail before the run, so that a failure
// leaves FILE as it was.  Nothing, after saying why: the run ends here,
// with status 1.
std::optional<output> open_output(const run_settings &rs);

// Says what ended the run, if it failed, and closes the output, the one
// place that does; returns the exit status.
int end_run(const output &out, const stream_result &r);

} // namespace horlet
