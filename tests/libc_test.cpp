// The static binaries are built on musl, the others on glibc: a stamp is
// what the C library's time conversion and strftime make of the clock.
// The two builds are run side by side over a table of time zones, instants
// and conversions, under one faked clock: where they agree they must give
// the same bytes, and where they are known to differ, each must give what
// the README says, so that a difference that appears or goes fails here.
// Run by tests/static_check.sh with HORLET_GLIBC_BIN naming this build and
// horlet a static binary under an emulator, which a preloaded libfaketime
// reaches through the emulator's own clock.
#include "harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Conversions both libraries make alike, in one format: dates, times,
// zones, week numbers, the POSIX locale's names and forms, the flags _ and
// - on numbers, widths with zeros on the year and century, and the E and
// O modifiers where they are defined.
constexpr const char *agreeing_format =
    "%F %T %Z %z %s|%V %G %g %U %W %u %w %j|%a %A %b %B %h %p|%c|%x|%X|%D %R %r %e %I %y %C|"
    "%_d %-d %_j %-H %_y %-m %_e %-I %05Y %010C %06G %012F %3j|%Ec %EY %Od %OH|%%@ ";

// Instants around the ones the zones' histories and rules turn on: the
// epoch, the 1970s, a spring and an autumn change, the 32-bit limit and
// beyond, the next century.
constexpr long long instants[] = {
    0,          100000000,  129902400,  953553600,  1000000000, 1234567890, 1700000000,
    1774746000, 1792544400, 2000000000, 2147483647, 2147483648, 4102444800,
};
// A summer time without a rule: each library has its own default rule, so
// only instants inside both summers or both winters before 2038 agree.
// 2026-01-15, 2026-03-20 (after the US change, before the EU one),
// 2026-07-01, 2026-10-28 (after the EU change back, before the US one),
// 2001-09-09.
constexpr long long ruleless_instants[] = {
    1768478400, 1774008000, 1782907200, 1792152000, 1000000000,
};

struct zone_row {
	const char *name;
	const char *tz; // nullptr: TZ unset
	bool ruleless = false;
};

void PrintTo(const zone_row &z, std::ostream *os)
{
	*os << "TZ=" << (z.tz != nullptr ? z.tz : "(unset)");
}

constexpr zone_row zone_rows[] = {
    {"unset", nullptr},
    {"empty", ""},
    {"utc", "UTC0"},
    {"east_no_summer", "JST-9"},
    {"us_rule", "EST5EDT,M3.2.0,M11.1.0"},
    {"eu_rule", "CET-1CEST,M3.5.0,M10.5.0/3"},
    {"south_rule", "AEST-10AEDT,M10.1.0,M4.1.0/3"},
    {"julian_rule", "XST3XDT,J60/2,J300/2"},
    {"quoted", "<-03>3"},
    {"quoted_half_hour", "<+0530>-5:30"},
    {"named_utc", "UTC"},
    {"tokyo", "Asia/Tokyo"},
    {"berlin", "Europe/Berlin"},
    {"new_york", "America/New_York"},
    {"sao_paulo", "America/Sao_Paulo"},
    {"lord_howe", "Australia/Lord_Howe"},
    {"chatham", "Pacific/Chatham"},
    {"dublin", "Europe/Dublin"},
    {"casablanca", "Africa/Casablanca"},
    {"kolkata", "Asia/Kolkata"},
    {"st_johns", "America/St_Johns"},
    {"kiritimati", "Pacific/Kiritimati"},
    {"colon_name", ":Europe/Berlin"},
    {"colon_path", ":/usr/share/zoneinfo/Asia/Tokyo"},
    {"path", "/usr/share/zoneinfo/America/New_York"},
    {"zone_file_est5edt", "EST5EDT"},
    {"zone_file_pst8pdt", "PST8PDT"},
    {"summer_without_a_rule", "CET-1CEST", true},
    {"gmt_summer_without_a_rule", "GMT0BST", true},
    {"quoted_summer_without_a_rule", "<-03>3<-02>", true},
};

// Where the two differ, instant by instant: what each gives for format.
struct difference_row {
	const char *name;
	const char *tz;
	long long at;
	const char *format;
	const char *glibc;
	const char *musl;
};

void PrintTo(const difference_row &d, std::ostream *os)
{
	*os << "TZ=" << d.tz << " at " << d.at << " -f '" << d.format << "'";
}

constexpr const char *overflow = "[OVERFLOW]: ";
constexpr difference_row difference_rows[] = {
    // A summer time without a rule: glibc changes at New York's instants
    // (its posixrules file), the static binary at 02:00 local time; from
    // 2038 on glibc shows New York's zone itself.
    {"summer_change_instant", "CET-1CEST", 1772953199, "%Z %z ", "CET +0100 ", "CEST +0200 "},
    {"summer_from_2038", "CET-1CEST", 2147483647, "%Z %z ", "EST -0500 ", "CET +0100 "},
    {"gmt_summer_from_2038", "GMT0BST", 2147483647, "%Z %z ", "EST -0500 ", "GMT +0000 "},
    // Zones: leap seconds, a name with no zone file, a long abbreviation.
    {"leap_seconds", "right/UTC", 1234567890, "%T %Z ", "23:31:06 UTC ", "23:31:30  "},
    {"unknown_zone", "Nowhere/Special", 0, "%T %Z ", "00:00:00 Nowhere ", "00:00:00 UTC "},
    {"long_abbreviation", "<ABCDEFGH>-3", 0, "%T %Z ", "03:00:00 ABCDEFGH ", "03:00:00 ABCDEF "},
    // Widths and flags beyond the year's and the century's zeros.
    {"width_on_the_seconds", "UTC0", 0, "%10s ", "         0 ", "0 "},
    {"width_on_a_number", "UTC0", 0, "%5d ", "00001 ", "01 "},
    {"space_flag_and_width_on_the_year", "UTC0", 0, "%_6Y ", "  1970 ", "001970 "},
    {"plus_flag", "UTC0", 0, "%+6Y ", "%+6Y ", "+01970 "},
    {"flag_on_the_offset", "UTC0", 0, "%_z ", "+   0 ", "+0000 "},
    {"modifier_where_none_is_defined", "UTC0", 0, "%Ox ", "%Ox ", "01/01/70 "},
    // glibc's extensions, and what strftime does not define.
    {"hour_with_a_space", "UTC0", 0, "%k ", " 0 ", overflow},
    {"twelve_hour_with_a_space", "UTC0", 0, "%l ", "12 ", overflow},
    {"am_pm_in_lower_case", "UTC0", 0, "%P ", "am ", overflow},
    {"upper_case_flag", "UTC0", 0, "%^a ", "THU ", overflow},
    {"swap_case_flag", "UTC0", 0, "%#Z ", "utc ", overflow},
    {"undefined_conversion", "UTC0", 0, "%Q ", "%Q ", overflow},
    {"microseconds_with_one_percent_sign", "UTC0", 0, "%@ ", "000000 ", overflow},
};

// What a build stamps on one line at each instant, with TZ as given.
std::vector<std::string> stamps(const char *bin, const char *tz, const char *format,
                                const std::vector<long long> &at)
{
	char clock[] = "/tmp/horlet-clock-XXXXXX";
	int fd = mkstemp(clock);
	if (fd < 0)
		return {"(no clock file)"};
	close(fd);
	const std::string preload = "LD_PRELOAD=" + libfaketime();
	const std::string file = std::string("FAKETIME_TIMESTAMP_FILE=") + clock;
	const std::string zone = std::string("TZ=") + (tz != nullptr ? tz : "");
	std::vector<const char *> pre{"env", "-u", "FAKETIME"};
	if (tz == nullptr)
		pre.insert(pre.end(), {"-u", "TZ"});
	pre.insert(pre.end(),
	           {preload.c_str(), file.c_str(), "FAKETIME_FMT=%s", "FAKETIME_NO_CACHE=1"});
	if (tz != nullptr)
		pre.push_back(zone.c_str());
	pre.push_back(bin);
	std::vector<std::string> lines;
	child ch{};
	for (long long t : at) {
		// The clock is frozen at what the file holds when horlet reads it.
		const std::string when = std::to_string(t) + "\n";
		fd = open(clock, O_WRONLY | O_TRUNC | O_CLOEXEC);
		if (fd < 0 ||
		    write(fd, when.data(), when.size()) != static_cast<ssize_t>(when.size()))
			lines.push_back("(clock file not written)");
		if (fd >= 0)
			close(fd);
		if (ch.pid < 0)
			ch = spawn_via("/usr/bin/env", pre, {"-f", format});
		send(ch, "x\n");
		std::string line;
		while (line.empty() || line.back() != '\n') {
			std::string got = read_for(ch.out, 1, 20000);
			if (got.empty())
				break;
			line += got;
		}
		lines.push_back(line);
	}
	finish(ch);
	unlink(clock);
	return lines;
}

// The glibc build to compare with, or empty where it is not named or the
// clock cannot be faked: then a test fails, since it is run only where
// both should be.
std::string glibc_build()
{
	const char *bin = std::getenv("HORLET_GLIBC_BIN");
	return bin != nullptr && !libfaketime().empty() ? bin : "";
}

class agree : public testing::TestWithParam<zone_row>
{
};

TEST_P(agree, stamps_are_the_same)
{
	const std::string glibc = glibc_build();
	ASSERT_NE(glibc, "") << "needs HORLET_GLIBC_BIN and libfaketime";
	const zone_row &z = GetParam();
	const std::vector<long long> at =
	    z.ruleless
	        ? std::vector<long long>(std::begin(ruleless_instants), std::end(ruleless_instants))
	        : std::vector<long long>(std::begin(instants), std::end(instants));
	const std::vector<std::string> g = stamps(glibc.c_str(), z.tz, agreeing_format, at);
	const std::vector<std::string> m = stamps(horlet_path(), z.tz, agreeing_format, at);
	ASSERT_EQ(g.size(), at.size());
	ASSERT_EQ(m.size(), at.size());
	for (std::size_t i = 0; i < at.size(); ++i) {
		EXPECT_EQ(m[i], g[i]) << "at " << at[i];
		// %s shows that the faked clock reached both.
		EXPECT_NE(g[i].find(" " + std::to_string(at[i]) + "|"), std::string::npos) << g[i];
	}
}

INSTANTIATE_TEST_SUITE_P(libc, agree, testing::ValuesIn(zone_rows), row_name);

class differ : public testing::TestWithParam<difference_row>
{
};

TEST_P(differ, each_gives_its_own)
{
	const std::string glibc = glibc_build();
	ASSERT_NE(glibc, "") << "needs HORLET_GLIBC_BIN and libfaketime";
	const difference_row &d = GetParam();
	EXPECT_EQ(stamps(glibc.c_str(), d.tz, d.format, {d.at}),
	          std::vector<std::string>{std::string(d.glibc) + "x\n"});
	EXPECT_EQ(stamps(horlet_path(), d.tz, d.format, {d.at}),
	          std::vector<std::string>{std::string(d.musl) + "x\n"});
}

INSTANTIATE_TEST_SUITE_P(libc, differ, testing::ValuesIn(difference_rows), row_name);

} // namespace
