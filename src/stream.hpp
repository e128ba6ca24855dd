// horlet: the stamping engine's entry: reads the input, and runs each
// block through the copy loop to the output.
#pragma once

#include <cstddef>

#include "dispatch.hpp"
#include "settings.hpp"
#include "stop.hpp"

namespace horlet
{

// Reads of up to 512 KiB; a 2 MiB output buffer, which holds a read and
// its stamps, so that one write a read takes it, for lines of 8 bytes or
// more with the default stamp.
inline constexpr std::size_t IN_BUF_SIZE = 512 * 1024;
inline constexpr std::size_t OUT_BUF_SIZE = 2 * 1024 * 1024;

struct stream_result {
	enum { ok, read_error, write_error } fault = ok;
	int err = 0;
	int signo = 0; // the signal that stopped the run, or 0
};

// Copies the input, stop.in, to the descriptor out to the end of the
// input, or until stop asks, scanning the way path says; a path this CPU
// cannot run stops the program at once (a trap).  Every completed line is
// written before each wait for input.
stream_result stamp_stream(const run_settings &rs, run_stop &stop, int out,
                           scan_path path = run_scan_path());

} // namespace horlet
