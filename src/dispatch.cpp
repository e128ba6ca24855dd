// horlet: which way of scanning this CPU runs.
#include "dispatch.hpp"

namespace horlet
{

namespace
{

// Whether the CPU has f: each feature its own check, which the switch
// asks for.  A machine of another kind has none of them.
bool cpu_has(cpu_feature f)
{
#ifdef HORLET_X86
	switch (f) {
	case cpu_feature::sse2:
		return __builtin_cpu_supports("sse2");
	case cpu_feature::avx2:
		return __builtin_cpu_supports("avx2");
	case cpu_feature::bmi:
		return __builtin_cpu_supports("bmi");
	case cpu_feature::popcnt:
		return __builtin_cpu_supports("popcnt");
	}
#endif
	static_cast<void>(f);
	return false;
}

cpu_set cpu_features()
{
	cpu_set s;
	for (std::size_t i = 0; i < cpu_feature_names.size(); ++i)
		if (cpu_has(static_cast<cpu_feature>(i)))
			s.add(static_cast<cpu_feature>(i));
	return s;
}

// The machines of the table, and whether this build is for each.
#ifdef HORLET_X86
constexpr bool x86_build = true;
#else
constexpr bool x86_build = false;
#endif
enum class machines : std::uint8_t { any, x86 };
constexpr bool built_for(machines m)
{
	switch (m) {
	case machines::any:
		return true;
	case machines::x86:
		return x86_build;
	}
	return false;
}

// Each way of scanning's row of scan_paths.def: its name, whether it is
// built here, and what it needs of the CPU.  Its entries, for a block of
// few chunks and for any other, are called by copy_block's switch
// (scan.cpp) directly, never through their addresses, so that link-time
// optimisation may compile each for its one call.
struct scan_row {
	std::string_view name;
	bool built;
	cpu_set needs;
};

constexpr scan_row scan_rows[] = {
#define HORLET_SCAN_PATH(name, m, isa, cpuinfo) {#name, built_for(machines::m), features_of(isa)},
#include "scan_paths.def"
#undef HORLET_SCAN_PATH
};
static_assert(std::size(scan_rows) == all_scan_paths.size());

// The target attributes the x86 paths' code is compiled with are their
// rows' instruction sets.
constexpr std::string_view isa_of(scan_path want)
{
	std::string_view isa[] = {
#define HORLET_SCAN_PATH(name, m, list, cpuinfo) list,
#include "scan_paths.def"
#undef HORLET_SCAN_PATH
	};
	return isa[static_cast<std::size_t>(want)];
}
static_assert(isa_of(scan_path::sse2) == HORLET_SSE2_ISA &&
                  isa_of(scan_path::avx2) == HORLET_AVX2_ISA,
              "the x86 paths' target attributes are their rows' instruction sets");

constexpr const scan_row &row_of(scan_path p)
{
	return scan_rows[static_cast<std::size_t>(p)];
}

} // namespace

std::string_view name_of(scan_path p)
{
	return row_of(p).name;
}

bool can_run(scan_path p)
{
	const scan_row &r = row_of(p);
	return r.built && cpu_features().has_all(r.needs);
}

scan_path best_scan_path()
{
	for (auto p = all_scan_paths.rbegin(); p != all_scan_paths.rend(); ++p)
		if (can_run(*p))
			return *p;
	return scan_path::portable;
}

scan_path run_scan_path()
{
#ifdef HORLET_FORCED_PATH
	return scan_path::HORLET_FORCED_PATH;
#else
	return best_scan_path();
#endif
}

} // namespace horlet
