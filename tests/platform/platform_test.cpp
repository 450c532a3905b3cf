#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/bell.hpp"
#include "platform/filetime.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Sets or clears one environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) {
        guard_.set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    test::EnvGuard guard_;
};

TEST(Random, HexOfTheRightLengthAndNotRepeated) {
    auto a = random_hex(16), b = random_hex(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(Process, CapturesOutputErrorsAndExitCodes) {
    auto r = run_program({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);

    auto killed = run_program({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 128 + 15);
}

TEST(Process, ArgumentsAreNeverSeenByAShell) {
    auto r = run_program({"printf", "%s|", "a b", "$(echo no)", ";rm -rf x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "a b|$(echo no)|;rm -rf x|");
}

TEST(Process, InputEnvironmentAndWorkingFolder) {
    RunOptions o;
    o.input = std::string(200000, 'x');  // more than a pipe holds
    auto r = run_program({"wc", "-c"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::stoi(r->out), 200000);

    auto no_input = run_program({"cat"});  // standard input is /dev/null: ends at once
    ASSERT_TRUE(no_input);
    EXPECT_EQ(no_input->out, "");

    RunOptions e;
    e.env = {{"KELVARAN_TEST_VALUE", "first"}, {"HOME", std::nullopt}, {"KELVARAN_TEST_VALUE", "set here"}};
    e.working_dir = "/tmp";
    auto env = run_program({"sh", "-c", "printf '%s|%s|%s' \"$KELVARAN_TEST_VALUE\" \"${HOME-unset}\" \"$PWD\""}, e);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->out, "set here|unset|/tmp");
}

// A value the program sets for itself is not passed on, unless a start names
// it; a value the user already had stays and is passed on.
TEST(Process, OwnEnvironmentValuesAreNotInherited) {
    ::unsetenv("KELVARAN_TEST_OWN");
    ::setenv("KELVARAN_TEST_USERS", "user", 1);
    set_own_environment_variable("KELVARAN_TEST_OWN", "own");
    set_own_environment_variable("KELVARAN_TEST_USERS", "own");
    EXPECT_STREQ(std::getenv("KELVARAN_TEST_OWN"), "own");
    EXPECT_STREQ(std::getenv("KELVARAN_TEST_USERS"), "user");
    const std::vector<std::string> script = {"sh", "-c", "printf '%s|%s' \"${KELVARAN_TEST_OWN-unset}\" \"$KELVARAN_TEST_USERS\""};
    auto plain = run_program(script);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->out, "unset|user");
    RunOptions named;
    named.env = {{"KELVARAN_TEST_OWN", std::string("named")}};
    auto with = run_program(script, named);
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(with->out, "named|user");
    ::unsetenv("KELVARAN_TEST_USERS");
}

TEST(Process, TimeLimitKillsTheChild) {
    RunOptions o;
    o.timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto r = run_program({"sleep", "30"}, o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, ChildInheritsNoDescriptorsAndMissingProgramsFail) {
    int leak = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leak, 0);
    auto r = run_program({"sh", "-c", "ls /proc/self/fd | wc -l"});
    close(leak);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::stoi(r->out), 4);  // 0, 1, 2 and the one ls opened to list them

    auto missing = run_program({"kelvaran-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Could not start kelvaran-no-such-program: No such file or directory (os error 2)");
    // A step that fails in the child is the failure of the start.
    RunOptions nowhere;
    nowhere.working_dir = "/kelvaran-no-such-folder";
    auto lost = run_program({"sh", "-c", "true"}, nowhere);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "Could not start sh: No such file or directory (os error 2)");
}

TEST(Process, DescriptorLimitIsRaisedTowardsTheHardLimitAndNeverLowered) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1000) GTEST_SKIP() << "the hard limit is below 1,000";
    rlimit low = original;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(kv::raise_descriptor_limit(1000), 1000);
    EXPECT_EQ(kv::raise_descriptor_limit(300), 1000);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, 1000u);
    // Never past the hard limit.
    if (original.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(kv::raise_descriptor_limit(static_cast<long>(original.rlim_max) + 1000), static_cast<long>(original.rlim_max));
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
}

// What a shell started through `plan` says its soft and hard descriptor
// limits are, one a line; empty when it could not be run.
std::string shell_limits(LaunchPlan plan) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    plan.program = "sh";
    plan.argv = {"sh", "-c", "ulimit -Sn; ulimit -Hn"};
    if (!plan.terminal) plan.stdout_fd = out[1];
    auto pid = spawn_program(plan);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; pid && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (pid) ::waitpid(*pid, nullptr, 0);
    return text;
}

// What a shell script run on a terminal of its own says, read from the
// terminal's master side.
std::string shell_says_on_a_terminal(const std::string& script) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "";
    LaunchPlan plan;
    plan.terminal = ::ptsname(master);
    plan.program = "sh";
    plan.argv = {"sh", "-c", "stty -onlcr; " + script};
    auto pid = spawn_program(plan);
    std::string text;
    char buffer[256];
    // Read until the shell has ended and closed the terminal.
    for (ssize_t n; pid && (n = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    if (pid) ::waitpid(*pid, nullptr, 0);
    return text;
}

// Lowers the soft limit to half the hard one as the limit this process
// "was started with", raises it again, and checks what programs started
// afterwards say; the faults found.
std::string limits_programs_get(rlim_t hard) {
    const rlimit started{hard / 2, hard};
    const std::string expected = std::to_string(started.rlim_cur) + "\n" + std::to_string(started.rlim_max) + "\n";
    std::string fault;
    if (::setrlimit(RLIMIT_NOFILE, &started) != 0) fault = "cannot lower the soft limit;";
    if (raise_descriptor_limit(static_cast<long>(hard)) != static_cast<long>(hard)) fault += " the limit was not raised;";
    if (auto r = run_program({"sh", "-c", "ulimit -Sn; ulimit -Hn"}); !r || r->out != expected)
        fault += " a command said \"" + (r ? r->out : r.error()) + "\";";
    if (const std::string got = shell_limits({}); got != expected) fault += " a shell said \"" + got + "\";";
    if (const std::string got = shell_says_on_a_terminal("ulimit -Sn; ulimit -Hn"); got != expected)
        fault += " a shell on a terminal said \"" + got + "\";";
    return fault;
}

// The programs this process starts (a local shell, a command) get the
// descriptor limits it was started with, not the one it raised for itself.
// Run in a process of its own: the limits kept are those of the first raise.
TEST(Process, StartedProgramsGetBackTheDescriptorLimitThisProcessStartedWith) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max == RLIM_INFINITY || original.rlim_max < 512) GTEST_SKIP() << "the hard limit is below 512";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string fault = limits_programs_get(original.rlim_max);
            std::fprintf(stderr, "%s", fault.c_str());
            std::_Exit(fault.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// Makes each system call fail with its error number in this process and
// the programs it starts, through a seccomp filter.
bool refuse_system_calls(const std::vector<std::pair<long, int>>& calls) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& [number, error] : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
        const std::uint32_t answer = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
        program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Where close_range fails (kernels before 5.9; seccomp profiles that answer
// EPERM or ENOSYS, as older container defaults do), programs start all the
// same, with none of this process's descriptors: those /proc/self/fd lists
// are closed, and without that listing every number below the limit. Each
// case runs in a process of its own, as a filter cannot be taken back.
TEST(Process, ProgramsStartWithoutTheirParentsDescriptorsWhereCloseRangeFails) {
    struct Case {
        const char* what;
        std::vector<std::pair<long, int>> refused;
    };
    const Case cases[] = {
        {"close_range missing", {{SYS_close_range, ENOSYS}}},
        {"close_range not permitted", {{SYS_close_range, EPERM}}},
        {"and no listing of /proc/self/fd", {{SYS_close_range, EPERM}, {SYS_getdents64, EPERM}}},
    };
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = static_cast<int>(std::min<rlim_t>(limit.rlim_cur - 1, 1000));
    ASSERT_GT(high, 64);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                std::string fault;
                // Descriptors not closed on exec: the first few free ones and
                // a high one; the script says which of them a shell has open.
                std::vector<int> leaked;
                for (int fd = 3; leaked.size() < 5 && fd < 64; ++fd)
                    if (::fcntl(fd, F_GETFD) < 0) leaked.push_back(fd);  // else the test's own
                for (int fd = high; leaked.size() < 6 && fd > 64; --fd)
                    if (::fcntl(fd, F_GETFD) < 0) leaked.push_back(fd);
                std::string script = "for n in";
                for (int fd : leaked) {
                    const int opened = ::open("/dev/null", O_RDONLY);
                    if (opened < 0 || (opened != fd && (::dup2(opened, fd) != fd || ::close(opened) != 0)))
                        fault += " cannot open " + std::to_string(fd) + ";";
                    script += " " + std::to_string(fd);
                }
                script += "; do [ -e /proc/self/fd/$n ] && printf '%s ' $n; done; echo end";
                if (!refuse_system_calls(c.refused)) fault += " no seccomp filter;";
                errno = 0;
                if (::close_range(leaked.back(), leaked.back(), 0) == 0 || errno != c.refused.front().second)
                    fault += " close_range was not refused;";
                if (auto r = run_program({"sh", "-c", script}); !r || r->out != "end\n")
                    fault += " a command said \"" + (r ? r->out : r.error()) + "\";";
                if (const std::string got = shell_says_on_a_terminal(script); got != "end\n")
                    fault += " a shell on a terminal said \"" + got + "\";";
                std::fprintf(stderr, "%s", fault.c_str());
                std::_Exit(fault.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
}

TEST(Paths, ConfigFolderOrder) {
    EnvGuard home("HOME", "/home/demo");
    EnvGuard xdg("XDG_CONFIG_HOME", nullptr);
    EnvGuard k("KELVARAN_CONFIG", nullptr);
    EnvGuard d("DROVAINE_CONFIG", nullptr);
    EXPECT_EQ(config_dir().string(), "/home/demo/.config/kelvaran");
    {
        EnvGuard x("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(config_dir().string(), "/xdg/kelvaran");
        EnvGuard dd("DROVAINE_CONFIG", "/old");
        EXPECT_EQ(config_dir().string(), "/old");
        EnvGuard kk("KELVARAN_CONFIG", "/new");
        EXPECT_EQ(config_dir().string(), "/new");
        EnvGuard empty("KELVARAN_CONFIG", "");  // empty counts as unset
        EXPECT_EQ(config_dir().string(), "/old");
    }
}

TEST(Paths, ExecutableAndProgramLookup) {
    auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_tests");
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("kelvaran-no-such-program"));
    EXPECT_FALSE(find_program(""));
}

TEST(Bell, HookReplacesTheDefault) {
    int rings = 0;
    set_bell_hook([&] { ++rings; });
    bell_beep();
    bell_beep();
    set_bell_hook({});
    EXPECT_EQ(rings, 2);
}

TEST(HomeFolder, ExpandHome) {
    EnvGuard home("HOME", "/home/demo");
    EnvGuard profile("USERPROFILE", nullptr);
    struct Case {
        const char* text;
        const char* path;
    };
    const Case cases[] = {
        {"~", "/home/demo/"},
        {"~/keys/id", "/home/demo/keys/id"},
        {"~/", "/home/demo/"},
        {"~user/x", "~user/x"},
        {"/etc/~/x", "/etc/~/x"},
        {"", ""},
        {"keys", "keys"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.text).string(), c.path) << c.text;
    EXPECT_EQ(expand_home_trimmed("  ~/a \t").string(), "/home/demo/a");
}

TEST(HomeFolder, FallsBackToUserProfileAndStaysWhenEmpty) {
    {
        EnvGuard home("HOME", nullptr);
        EnvGuard profile("USERPROFILE", "/profiles/demo");
        EXPECT_EQ(home_dir().string(), "/profiles/demo");
        EXPECT_EQ(expand_home("~/a").string(), "/profiles/demo/a");
    }
    {
        EnvGuard home("HOME", "");
        EnvGuard profile("USERPROFILE", "/profiles/demo");
        EXPECT_EQ(home_dir().string(), "");  // HOME set, even empty, wins
        EXPECT_EQ(expand_home("~").string(), "~");
    }
    {
        EnvGuard home("HOME", nullptr);
        EnvGuard profile("USERPROFILE", nullptr);
        EXPECT_EQ(home_dir().string(), "");
        EXPECT_EQ(expand_home("~/a").string(), "~/a");
    }
}

TEST(Time, FiletimeInLocalTime) {
    EnvGuard tz("TZ", "UTC");
    tzset();
    auto epoch = filetime_to_date(0, 0);  // before 1970: counts as 1970
    EXPECT_EQ(format_timestamp(epoch), "1970-01-01 00:00:00");
    // 2025-03-07 09:05:01 UTC as FILETIME ticks.
    std::uint64_t ticks = (1741338301ULL + 11644473600ULL) * 10000000ULL;
    auto t = filetime_to_date(static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32));
    EXPECT_EQ(format_timestamp(t), "2025-03-07 09:05:01");
    {
        EnvGuard berlin("TZ", "Europe/Berlin");
        tzset();
        EXPECT_EQ(format_timestamp(filetime_to_date(static_cast<std::uint32_t>(ticks),
                                                    static_cast<std::uint32_t>(ticks >> 32))),
                  "2025-03-07 10:05:01");
    }
    tzset();
}

}  // namespace
}  // namespace kv
