// horlet: what the read, the stop and the output share of descriptors:
// waits, reads of message sockets, and a place above the standard ones.
#include "descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace horlet
{

void wait_ready(int fd, short events)
{
	pollfd p{fd, events, 0};
	(void)poll(&p, 1, -1);
}

bool ready_now(int fd, short events)
{
	pollfd p{fd, events, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
}

int socket_type(int fd)
{
	int type = 0;
	socklen_t len = sizeof type;
	return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? type : 0;
}

bool message_socket(int fd)
{
	return of_messages(socket_type(fd));
}

namespace
{

// Whether a datagram socket can still receive: not shut for reading,
// which its receive then reports as a datagram of no bytes would.  (Where
// poll cannot tell, as outside Linux, it can.)
bool shut_for_reading(int fd)
{
#ifdef POLLRDHUP
	pollfd p{fd, POLLRDHUP, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
#else
	(void)fd;
	return false;
#endif
}

// Errors a datagram socket reports once, for an earlier send (the ICMP
// answers: refused, unreachable, too big, prohibited), and then clears:
// the socket still receives.
bool passing_error(int err)
{
	switch (err) {
	case ECONNREFUSED:
	case ECONNRESET:
	case EHOSTUNREACH:
	case EHOSTDOWN:
	case ENETUNREACH:
	case ENETDOWN:
	case EPROTO:
	case ENOPROTOOPT:
	case EMSGSIZE:
	case EACCES:
		return true;
	default:
		return false;
	}
}

} // namespace

ssize_t read_message(int fd, char *buf, std::size_t cap, bool &cut, int flags)
{
	if (cut) {
		errno = EMSGSIZE;
		return -1;
	}
	iovec v{buf, cap};
	msghdr m{};
	m.msg_iov = &v;
	m.msg_iovlen = 1;
	ssize_t n;
	// A seqpacket socket's 0 is its end, or a message of no bytes, which
	// the system does not tell apart.
	for (;;) {
		n = recvmsg(fd, &m, flags);
		if (n > 0 || socket_type(fd) != SOCK_DGRAM)
			break;
		if (n == 0 ? shut_for_reading(fd) : !passing_error(errno))
			break;
	}
	if (n > 0 && (m.msg_flags & MSG_TRUNC) != 0)
		cut = true;
	return n;
}

int above_std_fds(int fd)
{
	if (fd < 0 || fd > STDERR_FILENO)
		return fd;
	int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	int err = errno;
	close(fd);
	errno = err;
	return high;
}

} // namespace horlet
