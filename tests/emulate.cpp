// Runs a binary of another architecture under qemu-user with the name it
// was started by, so that its messages say "horlet: ..." as the native
// one's do (a shell script in between would name the binary by its path).
// Built by tests/static_check.sh, one copy a target, with
//   -DQEMU='"qemu-s390x"' -DBINARY='"/path/to/horlet"'
// It holds no descriptor of its own: it becomes qemu.
#include <cstdio>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
	std::vector<const char *> args{QEMU, "-0", argv[0], BINARY};
	for (int i = 1; i < argc; ++i)
		args.push_back(argv[i]);
	args.push_back(nullptr);
	execvp(QEMU, const_cast<char *const *>(args.data()));
	std::perror(QEMU);
	return 127;
}
