// When lines are delivered: through live pipes, files, sockets and a
// terminal, while the writer still holds its end open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "harness.hpp"

using namespace std::chrono_literals;

namespace
{

TEST(delivery, completed_line_appears_while_writer_keeps_pipe_open)
{
	child c = spawn({"-f", "T "});
	send(c, "a\nb");
	EXPECT_EQ(read_for(c.out, 4, 20000), "T a\n");
	send(c, "\n\nc");
	EXPECT_EQ(read_for(c.out, 5, 20000), "T b\n\n");
	send(c, "\n");
	EXPECT_EQ(read_for(c.out, 4, 20000), "T c\n");
	EXPECT_EQ(finish(c), 0);
}

TEST(delivery, file_gets_each_line_while_writer_waits)
{
	char path[] = "/tmp/horlet-delivery-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	child c = spawn({"-f", "T ", path});
	send(c, "a\nb");
	std::string got;
	for (int i = 0; i < 500 && got != "T a\n"; ++i) {
		std::this_thread::sleep_for(10ms);
		char buf[16];
		ssize_t n = pread(fd, buf, sizeof buf, 0);
		got.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
	}
	EXPECT_EQ(got, "T a\n");
	EXPECT_EQ(finish(c), 0);
	char buf[16];
	EXPECT_EQ(std::string(buf, static_cast<std::size_t>(pread(fd, buf, sizeof buf, 0))),
	          "T a\nT b");
	close(fd);
	unlink(path);
}

// Output on a packet socket shows each write(2) on its own: every write
// holds whole lines, however the input arrives.  Each piece is sent only
// once the lines before it have come out, so that horlet reads it alone
// however loaded the machine is.
TEST(delivery, writes_hold_whole_lines)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	child c = spawn({"-f", "T "}, sv[1]);
	close(sv[1]);
	std::string in, want;
	for (int i = 0; i < 300; ++i) {
		std::string line(static_cast<std::size_t>(i * 7 % 53), 'x');
		in += line + "\n";
		want += (line.empty() ? "" : "T ") + line + "\n";
	}
	in += "tail";
	want += "T tail";
	std::atomic<std::size_t> lines_out{0};
	std::thread writer([&] {
		std::size_t lines_in = 0;
		for (std::size_t i = 0; i < in.size(); i += 97) {
			std::string piece = in.substr(i, 97);
			send(c, piece);
			lines_in +=
			    static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
			for (int wait = 0; lines_out < lines_in && wait < 5000; ++wait)
				std::this_thread::sleep_for(1ms);
		}
		close(c.in);
		c.in = -1;
	});
	std::string got;
	int writes = 0;
	for (;;) {
		char buf[65536];
		ssize_t n = recv(sv[0], buf, sizeof buf, 0);
		if (n <= 0)
			break;
		std::string w(buf, static_cast<std::size_t>(n));
		got += w;
		++writes;
		lines_out += static_cast<std::size_t>(std::count(w.begin(), w.end(), '\n'));
		if (got.size() < want.size()) {
			EXPECT_EQ(w.back(), '\n') << "write " << writes << ": " << dump(w);
		}
	}
	writer.join();
	EXPECT_EQ(finish(c), 0);
	close(sv[0]);
	EXPECT_EQ(got, want);
	EXPECT_GT(writes, 10);
}

// An input that another holder made non-blocking is waited for like any
// other: each line comes out while its writer still holds the pipe open.
TEST(delivery, nonblocking_input_delivers_each_line_while_the_writer_waits)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
	child c = spawn({"-f", "T "}, -1, p[0]);
	close(p[0]);
	c.in = p[1];
	send(c, "a\n");
	EXPECT_EQ(read_for(c.out, 4, 20000), "T a\n");
	std::this_thread::sleep_for(100ms);
	send(c, "b\n");
	EXPECT_EQ(read_for(c.out, 4, 20000), "T b\n");
	EXPECT_EQ(finish(c), 0);
}

// A message of no bytes on a socket: a datagram carries nothing, and a
// datagram socket has no end (any sender may still send), so horlet reads
// on until a signal stops it; on a seqpacket socket the system tells such
// a message apart from the peer's close no more than a stream socket
// would, and the input ends there.
TEST(delivery, message_of_no_bytes)
{
	struct way {
		int type;
		const char *out;
		bool ends;
	};
	const way ways[] = {{SOCK_DGRAM, "T a\nT b\n", false}, {SOCK_SEQPACKET, "T a\n", true}};
	for (const way &w : ways) {
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, w.type, 0, sv), 0);
		child ch = spawn({"-f", "T "}, -1, sv[1]);
		close(sv[1]);
		ch.in = sv[0];
		for (const char *m : {"a\n", "", "b\n"})
			ASSERT_EQ(::send(ch.in, m, std::strlen(m), 0),
			          static_cast<ssize_t>(std::strlen(m)));
		EXPECT_EQ(read_for(ch.out, std::strlen(w.out), 20000), w.out) << w.type;
		close(ch.in);
		ch.in = -1;
		if (!w.ends) {
			// The peer's close is no end either.
			std::this_thread::sleep_for(200ms);
			EXPECT_EQ(waitpid(ch.pid, nullptr, WNOHANG), 0) << "ended by itself";
			kill(ch.pid, SIGTERM);
		}
		EXPECT_EQ(finish(ch), w.ends ? 0 : 128 + SIGTERM) << w.type;
	}
}

// A datagram input ends where nothing can arrive any more: shut for
// reading by another holder (a unix or a UDP socket), its receives return
// no bytes at once, for ever.  horlet ends there, as at the end of a
// stream, with what came written.
TEST(delivery, datagram_shut_for_reading_ends)
{
	for (int domain : {AF_UNIX, AF_INET}) {
		int sv[2] = {-1, -1};
		if (domain == AF_UNIX) {
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
		} else {
			sockaddr_in a{};
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			socklen_t len = sizeof a;
			for (int &fd : sv) {
				fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
				ASSERT_GE(fd, 0);
				a.sin_port = 0;
				ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
			}
			for (int i : {0, 1}) {
				ASSERT_EQ(
				    getsockname(sv[1 - i], reinterpret_cast<sockaddr *>(&a), &len),
				    0);
				ASSERT_EQ(connect(sv[i], reinterpret_cast<sockaddr *>(&a), len), 0);
			}
		}
		child ch = spawn({"-f", "T "}, -1, sv[1]);
		ch.in = sv[0];
		send(ch, "a\n");
		EXPECT_EQ(read_for(ch.out, 4, 20000), "T a\n") << domain;
		// The test's copy of horlet's socket is the other holder.
		ASSERT_EQ(shutdown(sv[1], SHUT_RD), 0);
		int raw = 0;
		EXPECT_EQ(wait_for(ch.pid, 60, &raw), 0) << domain << ": wait status " << raw;
		EXPECT_EQ(read_for(ch.err, 100, 1000), "") << domain;
		for (int fd : {sv[1], ch.in, ch.out, ch.err})
			close(fd);
	}
}

// How often pid has gone to sleep of its own accord (its end counts).
long sleeps(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.starts_with("voluntary_ctxt_switches:"))
			return std::stol(line.substr(line.find(':') + 1));
	return -1;
}

// An error that a datagram socket reports once and then clears does not
// end the input: a connected UDP socket whose other holder sent a query
// before the server was up is told of the refusal on its next receive,
// and still receives the reply sent a moment later.
TEST(delivery, datagram_refused_send_does_not_end)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	// The server's port, free until the server binds it.
	int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	sockaddr_in at{};
	ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&at), &len), 0);
	close(server);
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	child ch = spawn({"-f", "T "}, -1, s);
	ASSERT_TRUE(waits_in(ch.pid, "packets", 20000)) << "horlet never waited to receive";
	// The refusal is reported to the first receive after it: horlet's,
	// which wakes for it, and waits again or ends.
	const long slept = sleeps(ch.pid);
	ASSERT_EQ(::send(s, "query\n", 6, 0), 6);
	while (sleeps(ch.pid) == slept)
		usleep(1000);
	server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
	ASSERT_EQ(sendto(server, "reply\n", 6, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 6);
	EXPECT_EQ(read_for(ch.out, 8, 20000), "T reply\n");
	kill(ch.pid, SIGTERM);
	EXPECT_EQ(wait_for(ch.pid, 60), 128 + SIGTERM);
	EXPECT_EQ(read_for(ch.err, 100, 1000), "");
	for (int fd : {s, server, ch.out, ch.err})
		close(fd);
}

// At a terminal a prompt shows before its newline comes, stamped, and the
// rest of its line follows without a second stamp; to a pipe the same
// input still comes in whole lines.
TEST(delivery, terminal_shows_a_prompt_at_once)
{
	const auto [master, term] = open_terminal();
	ASSERT_GE(term, 0) << "no pseudo-terminal";
	termios raw{};
	ASSERT_EQ(tcgetattr(term, &raw), 0);
	cfmakeraw(&raw);
	ASSERT_EQ(tcsetattr(term, TCSANOW, &raw), 0);
	struct way {
		std::vector<const char *> args;
		std::string prompt, whole;
	};
	const way ways[] = {{{"-f", "T "}, "T ok\nT Continue? ", "T ok\nT Continue? y\n"},
	                    {{"-s", "-f", "T "}, "okT \nContinue? ", "okT \nContinue? yT \n"}};
	for (const way &w : ways) {
		child c = spawn(w.args, term);
		send(c, "ok\nContinue? ");
		std::string got = read_for(master, w.prompt.size(), 20000);
		EXPECT_EQ(dump(got), dump(w.prompt));
		send(c, "y\n");
		got += read_for(master, w.whole.size() - got.size(), 20000);
		EXPECT_EQ(dump(got), dump(w.whole));
		EXPECT_EQ(finish(c), 0);
	}
	close(term);
	close(master);
	// To a pipe: the prompt waits for its newline.
	child c = spawn({"-f", "T "});
	send(c, "ok\nContinue? ");
	EXPECT_EQ(read_for(c.out, 5, 20000), "T ok\n");
	EXPECT_EQ(read_for(c.out, 1, 300), "");
	send(c, "y\n");
	EXPECT_EQ(read_for(c.out, 14, 20000), "T Continue? y\n");
	EXPECT_EQ(finish(c), 0);
}

// Several horlets writing into one pipe, which its reader empties late,
// cut none of each other's lines: to a pipe each write holds whole lines
// and no more than the system writes at once (PIPE_BUF), so that lines up
// to that size, stamp and newline included, come out whole.
TEST(delivery, horlets_sharing_a_pipe_cut_no_line)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	std::string ins[2];
	std::set<std::string> lines;
	for (int w : {0, 1})
		for (int i = 0; i < 3000; ++i) {
			// 111 bytes, and now and then a line near PIPE_BUF.
			std::string line = std::string(1, char('A' + w)) + std::to_string(i) + " ";
			line.resize(i % 50 == 0 ? 4000 : 108, char('a' + i % 26));
			ins[w] += line + "\n";
			lines.insert("S " + line);
		}
	child ch[2] = {spawn({"-f", "S "}, p[1]), spawn({"-f", "S "}, p[1])};
	close(p[1]);
	std::thread writers[2];
	for (int w : {0, 1})
		writers[w] = std::thread([&, w] {
			send(ch[w], ins[w]);
			close(ch[w].in);
			ch[w].in = -1;
		});
	// Both wait to write before anything is read.
	for (const child &c : ch)
		ASSERT_TRUE(waits_in(c.pid, "pipe_write", 20000))
		    << "a horlet never waited to write";
	// Read in small pieces, so that both wake to write into what each
	// read frees.
	std::string got;
	char buf[1000];
	for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<std::size_t>(n));
	for (std::thread &t : writers)
		t.join();
	for (child &c : ch)
		EXPECT_EQ(finish(c), 0);
	close(p[0]);
	std::size_t count = 0, cut = 0;
	for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
		++count;
		cut += lines.count(got.substr(at, nl - at)) == 0;
	}
	EXPECT_EQ(count, 6000u);
	EXPECT_EQ(cut, 0u) << "lines cut by the other horlet";
}

// A terminal's hang-up is the end of its input, whether horlet waits in
// its read when it comes or reads only after it.
TEST(delivery, terminal_hang_up_ends_the_input)
{
	const auto [master, term] = open_terminal();
	ASSERT_GE(term, 0) << "no pseudo-terminal";
	child c = spawn({"-f", "T "}, -1, term);
	close(term);
	ASSERT_EQ(write(master, "a\n", 2), 2);
	EXPECT_EQ(read_for(c.out, 4, 60000), "T a\n");
	ASSERT_TRUE(waits_in(c.pid, "wait_woken", 60000)) << "horlet never waited in its read";
	close(master);
	EXPECT_EQ(wait_for(c.pid, 60), 0);
	EXPECT_EQ(read_for(c.err, 100, 1000), "");
	close(c.out);
	close(c.err);
}

// With -a every write goes to the end of the file as it is then, so a
// log rotated by copying and truncating it gets no hole.
TEST(delivery, append_follows_truncation)
{
	char path[] = "/tmp/horlet-append-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	child c = spawn({"-a", "-f", "T ", path});
	send(c, "a\n");
	for (int i = 0; i < 6000 && lseek(fd, 0, SEEK_END) < 4; ++i)
		std::this_thread::sleep_for(10ms);
	ASSERT_EQ(ftruncate(fd, 0), 0);
	send(c, "b\n");
	EXPECT_EQ(finish(c), 0);
	char buf[16];
	EXPECT_EQ(dump(std::string(buf, static_cast<std::size_t>(pread(fd, buf, sizeof buf, 0)))),
	          dump("T b\n"));
	close(fd);
	unlink(path);
}

} // namespace
