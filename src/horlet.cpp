// horlet: timestamp each line of standard input.
#include <cerrno>
#include <optional>

#include "command.hpp"
#include "stream.hpp"
#include "stop.hpp"

using namespace horlet;

int main(int argc, char **argv)
{
	run_settings rs;
	if (auto status = parse_command_line(argc, argv, rs))
		return *status;
	static run_stop stop;
	if (!make_stop(stop, STDIN_FILENO)) {
		diag_errno("signals", errno);
		return 1;
	}
	std::optional<output> out = open_output(rs);
	if (!out)
		return 1;
	// From here a stop keeps what was read; before, a stop signal ends
	// horlet by its default action, an open of FILE that waits (a FIFO
	// without a reader) included, and nothing has been read.
	catch_stop_signals(stop);
	stream_result r = stamp_stream(rs, stop, out->fd);
	int status = end_run(*out, r);
	// What was read is written; now the signal takes its course.
	if (r.signo != 0)
		end_by_signal(r.signo);
	return status;
}
