// horlet: the ways of scanning, and which of them this CPU runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#define HORLET_X86 1
#endif
// The instruction sets of each x86 way of scanning, as its functions'
// target attribute needs them, a string literal; each must be its row's
// in scan_paths.def, which dispatch.cpp checks.
#define HORLET_SSE2_ISA "sse2"
#define HORLET_AVX2_ISA "avx2,bmi,popcnt"

namespace horlet
{

// The ways of scanning, slowest first, as scan_paths.def lists them; every
// one gives the same output.  Each set of operations (scan_ops.hpp) names
// its own.
enum class scan_path : std::uint8_t {
#define HORLET_SCAN_PATH(name, machines, isa, cpuinfo) name,
#include "scan_paths.def"
#undef HORLET_SCAN_PATH
};
inline constexpr std::array all_scan_paths{
#define HORLET_SCAN_PATH(name, machines, isa, cpuinfo) scan_path::name,
#include "scan_paths.def"
#undef HORLET_SCAN_PATH
};

// The instruction sets a way of scanning may need, each asked of the CPU
// by a check of its own (dispatch.cpp); the names are GCC's.
enum class cpu_feature : std::uint8_t { sse2, avx2, bmi, popcnt };
inline constexpr std::array<std::string_view, 4> cpu_feature_names{"sse2", "avx2", "bmi", "popcnt"};

// A set of them.
struct cpu_set {
	std::uint32_t bits = 0;
	constexpr void add(cpu_feature f)
	{
		bits |= std::uint32_t{1} << static_cast<unsigned>(f);
	}
	constexpr bool has_all(cpu_set need) const
	{
		return (need.bits & ~bits) == 0;
	}
	constexpr bool operator==(const cpu_set &) const = default;
};

// The set a list such as "avx2,bmi,popcnt" names ("" for none).  A name
// with no feature of its own is no constant (the trap is no constant
// expression): a row that has one does not compile.
constexpr cpu_set features_of(std::string_view list)
{
	cpu_set s;
	for (std::size_t at = 0; at < list.size();) {
		std::size_t comma = list.find(',', at);
		std::size_t end = comma < list.size() ? comma : list.size();
		std::string_view name = list.substr(at, end - at);
		std::size_t i = 0;
		while (i < cpu_feature_names.size() && cpu_feature_names[i] != name)
			++i;
		if (i == cpu_feature_names.size())
			__builtin_trap();
		s.add(static_cast<cpu_feature>(i));
		at = end + 1;
	}
	return s;
}

std::string_view name_of(scan_path p);
// Whether this CPU runs p: p is built for it, and it has all p needs.
bool can_run(scan_path p);
// The fastest the CPU can run.
scan_path best_scan_path();
// The way a run scans: the fastest the CPU can run; in a test build's
// variant of the program, the one it was built for (HORLET_FORCED_PATH),
// so that the program's tests run on every way the CPU can.
scan_path run_scan_path();

} // namespace horlet
