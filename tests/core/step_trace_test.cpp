#include "core/step_trace.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

// Runs `body` in a child process that traces steps (the switch is read once
// per process) with its standard error going to a pipe, and returns what
// the child wrote there.
std::string traced_output(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        ::setenv("KELVARAN_TRACE_STEPS", "1", 1);
        body();
        std::exit(0);  // at exit, what is still noted is written
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

void mark() { (void)!::write(2, "mark\n", 5); }

struct Line {
    std::string name;
    long long ns = 0;
};

std::vector<Line> step_lines(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        char name[32];
        long long ns = 0;
        if (std::sscanf(line.c_str(), "kelvaran-step %31s %lld", name, &ns) == 2) lines.push_back({name, ns});
    }
    return lines;
}

// Steps are noted in memory and written only when flushed, so that tracing
// costs the traced path no system call; steps from several threads all come
// out, each thread's in its order; many steps waiting are written without a
// flush, and what is left at exit is written then.
TEST(StepTrace, StepsAreWrittenWhenFlushedAllOfThemInOrder) {
    const std::string text = traced_output([] {
        std::vector<std::thread> threads;
        for (const char* name : {"a", "b", "c"})
            threads.emplace_back([name] {
                for (int i = 0; i < 1000; ++i) trace_step(name);
            });
        for (std::thread& t : threads) t.join();
        mark();
        flush_steps();
        mark();
        trace_step("left");
    });
    ASSERT_EQ(text.rfind("mark\n", 0), 0U) << "written before the flush: " << text.substr(0, 200);
    const std::size_t second = text.find("mark\n", 5);
    ASSERT_NE(second, std::string::npos);
    const std::vector<Line> flushed = step_lines(text.substr(5, second - 5));
    ASSERT_EQ(flushed.size(), 3000U);
    std::map<std::string, std::pair<int, long long>> seen;  // count, last time
    for (const Line& l : flushed) {
        auto& [count, last] = seen[l.name];
        EXPECT_GE(l.ns, last) << l.name;
        last = l.ns;
        ++count;
    }
    EXPECT_EQ(seen["a"].first, 1000);
    EXPECT_EQ(seen["b"].first, 1000);
    EXPECT_EQ(seen["c"].first, 1000);
    const std::vector<Line> at_exit = step_lines(text.substr(second));
    ASSERT_EQ(at_exit.size(), 1U);
    EXPECT_EQ(at_exit[0].name, "left");

    // A thread that notes many steps with no flush in between writes them.
    const std::string busy = traced_output([] {
        for (int i = 0; i < 10000; ++i) trace_step("busy");
        mark();
        std::_Exit(0);  // no exit handlers: only what was written already
    });
    const std::size_t at = busy.find("mark\n");
    ASSERT_NE(at, std::string::npos);
    const std::size_t before = step_lines(busy.substr(0, at)).size();
    EXPECT_GT(before, 0U);
    EXPECT_LT(before, 10000U);
}

}  // namespace
}  // namespace kv
