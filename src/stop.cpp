// horlet: the stop's signal handlers, the last look, and the end by a
// signal.
#include "stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "descriptors.hpp"

namespace horlet
{

namespace
{

// The one place the handlers reach the stop.
run_stop *the_stop;

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::int64_t STOP_INTERVAL_NS = 1000000000;

std::int64_t ns_since(const timespec &t)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return std::int64_t{now.tv_sec - t.tv_sec} * 1000000000 + (now.tv_nsec - t.tv_nsec);
}

// Makes fd read as end of file: a read about to start ends at once, and
// one already waiting ends by the signal that calls this.
void read_as_end(int fd)
{
	int err = errno;
	(void)dup2(the_stop->eof, fd);
	errno = err;
}

void on_stop(int signo)
{
	run_stop &s = *the_stop;
	if (s.signo != 0) {
		// A later signal says the output takes no more: the run ends
		// at once, by the signal that stopped it.
		if (ns_since(s.first) >= STOP_INTERVAL_NS)
			end_by_signal(s.signo);
		return;
	}
	clock_gettime(CLOCK_MONOTONIC, &s.first);
	s.signo = signo;
	read_as_end(s.in);
}

// Installed only where SIGPIPE had its default action, which it keeps
// until a stop.
void on_pipe(int)
{
	end_by_signal(the_stop->signo != 0 ? the_stop->signo : SIGPIPE);
}

// The timer of a look through a shared description only interrupts: a
// read that waits ends with EINTR, which ends the look.
void on_tick(int) {}

// What SIGALRM was before a ticking look, to be put back after it.
struct sigaction alarm_action;
sigset_t alarm_mask;

void start_ticking()
{
	struct sigaction sa {
	};
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_tick;
	(void)sigaction(SIGALRM, &sa, &alarm_action);
	sigset_t alarm;
	sigemptyset(&alarm);
	sigaddset(&alarm, SIGALRM);
	(void)sigprocmask(SIG_UNBLOCK, &alarm, &alarm_mask);
	// It repeats, so that a read that begins just after a tick is still
	// ended by the next.
	const itimerval tick{{0, LOOK_TICK_US}, {0, LOOK_TICK_US}};
	(void)setitimer(ITIMER_REAL, &tick, nullptr);
}

void stop_ticking()
{
	const itimerval none{};
	(void)setitimer(ITIMER_REAL, &none, nullptr);
	(void)sigprocmask(SIG_SETMASK, &alarm_mask, nullptr);
	(void)sigaction(SIGALRM, &alarm_action, nullptr);
}

// Whether sig's action is action (SIG_IGN, SIG_DFL) now.
bool action_is(int sig, void (*action)(int))
{
	struct sigaction old {
	};
	return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == action;
}

// What waits in fd, a pipe, FIFO, socket or terminal, or 0.
std::size_t bytes_waiting(int fd)
{
	int n = 0;
	return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// What may have waited in a datagram socket: no more than its receive
// buffer holds, nor than its peer's send buffer, which the defaults make
// alike; and never less than one block of reads.
std::size_t datagram_bytes_bound(int fd, std::size_t cap)
{
	int size = 0;
	socklen_t len = sizeof size;
	if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size < 0)
		size = 0;
	return std::max(static_cast<std::size_t>(size), cap);
}

// A non-blocking open file description of its own of the pipe, FIFO or
// terminal fd reads, opened anew through /proc (Linux), so that the
// flags its other holders share are left alone; -1 with errno where there
// is none.  O_NOCTTY: a terminal does not become horlet's controlling one.
int open_private(int fd)
{
	char path[32];
	(void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	return above_std_fds(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// The descriptor of the last look at in, and whether it is shared with
// the input; -1 for an input that has no look (a file), or with errno
// when the descriptors ran out.
int look_descriptor(int in, bool &shared)
{
	struct stat st;
	if (fstat(in, &st) != 0)
		return -1;
	const bool stream_of_its_own =
	    S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(in) == 1);
	if (!stream_of_its_own && !S_ISSOCK(st.st_mode))
		return -1;
	if (stream_of_its_own) {
		int fd = open_private(in);
		if (fd >= 0 || errno == EMFILE || errno == ENFILE)
			return fd;
		shared = true;
	}
	return fcntl(in, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// Where the look ends: no more to take, and the timer put back.
ssize_t look_over(last_look &look)
{
	look.left = 0;
	if (look.ticking) {
		stop_ticking();
		look.ticking = false;
	}
	return 0;
}

} // namespace

bool make_stop(run_stop &stop, int in)
{
	// A pipe with no writer: its read end reads as end of file.  (pipe,
	// not pipe2, which not every system has; nothing runs meanwhile that
	// could inherit it.)
	int p[2];
	if (pipe(p) != 0)
		return false;
	close(p[1]);
	p[0] = above_std_fds(p[0]);
	if (p[0] < 0 || fcntl(p[0], F_SETFD, FD_CLOEXEC) != 0)
		return false;
	errno = 0;
	stop.look_fd = look_descriptor(in, stop.look_shared);
	if (stop.look_fd < 0 && (errno == EMFILE || errno == ENFILE))
		return false;
	stop.in = in;
	stop.eof = p[0];
	return true;
}

void catch_stop_signals(run_stop &stop)
{
	stop.pipe_kills = action_is(SIGPIPE, SIG_DFL);
	// The handlers see all that is set above: sigaction is a call the
	// compiler cannot move these stores past.
	the_stop = &stop;
	// No SA_RESTART: a waiting read ends, a write that the reader holds
	// up ends, and the second signal finds the handler.  The handlers
	// never interrupt one another.
	struct sigaction sa {
	};
	sigemptyset(&sa.sa_mask);
	for (int sig : stop_signals)
		sigaddset(&sa.sa_mask, sig);
	sigaddset(&sa.sa_mask, SIGPIPE);
	if (stop.pipe_kills) {
		sa.sa_handler = on_pipe;
		(void)sigaction(SIGPIPE, &sa, nullptr);
	}
	// What is caught is caught whatever mask horlet was handed: a mask
	// survives exec, and runtimes that block signals hand theirs on.
	// SIGPIPE keeps the mask it was handed, as it keeps its action.
	sigset_t caught;
	sigemptyset(&caught);
	sa.sa_handler = on_stop;
	for (int sig : stop_signals) {
		// A signal ignored from the start (nohup, a background job)
		// stays ignored.
		if (action_is(sig, SIG_IGN))
			continue;
		(void)sigaction(sig, &sa, nullptr);
		sigaddset(&caught, sig);
	}
	(void)sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

last_look look_start(run_stop &stop, std::size_t cap)
{
	last_look look{stop.look_fd};
	if (look.fd < 0)
		return look;
	int type = socket_type(look.fd);
	look.socket = type != 0;
	look.messages = of_messages(type);
	// A datagram socket tells the size of its first datagram alone.
	look.left =
	    type == SOCK_DGRAM ? datagram_bytes_bound(look.fd, cap) : bytes_waiting(look.fd);
	if (stop.look_shared && look.left > 0) {
		look.ticking = true;
		start_ticking();
	}
	return look;
}

ssize_t look_read(last_look &look, char *buf, std::size_t cap)
{
	if (look.left == 0 && !look.cut)
		return look_over(look);
	// Through a shared description, a read only when one would not wait
	// (something waits, or the writer has gone: POLLIN comes with
	// POLLHUP while data is left); the timer ends one that waits
	// because another reader took it first.
	if (look.ticking && !look.cut && !ready_now(look.fd, POLLIN))
		return look_over(look);
	// A message is read whole or cut short: each read may take a whole
	// block.
	const std::size_t want = std::min(look.left, cap);
	ssize_t n = look.messages ? read_message(look.fd, buf, cap, look.cut, MSG_DONTWAIT)
	            : look.socket ? recv(look.fd, buf, want, MSG_DONTWAIT)
	                          : read(look.fd, buf, want);
	if (n > 0) {
		look.left -= std::min(look.left, static_cast<std::size_t>(n));
		return n;
	}
	// Nothing more waits (EAGAIN), the writer has gone (0), or a read
	// under the timer waited (EINTR): the look is over.  Otherwise an
	// EINTR is a signal of the same stop: read again.
	if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || (errno == EINTR && look.ticking))
		return look_over(look);
	if (errno != EINTR) {
		int err = errno;
		look_over(look);
		errno = err;
	}
	return -1;
}

void end_by_signal(int signo)
{
	(void)signal(signo, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, signo);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	(void)raise(signo);
	// Only if the signal could not end the process.
	_exit(128 + signo);
}

} // namespace horlet
