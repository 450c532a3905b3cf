// The floor of a flood: a program that runs a shell script on a pseudo
// terminal of ROWS x COLUMNS and only reads what it writes, each read at
// once, into nothing. flood_bench times the same floods through it beside
// the terminals.
//
//   flood_bare_reader ROWS COLUMNS SCRIPT [PAUSE_US]
//
// With PAUSE_US it sleeps that long before each read instead: the floor of a
// reader that lets the output gather in the terminal between reads.
//
// It ends when the terminal does (the script's shell ended) or on SIGTERM;
// the shell then gets the terminal's hang-up.
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    const long pause_us = argc == 5 ? std::atol(argv[4]) : 0;
    const timespec pause{pause_us / 1'000'000, pause_us % 1'000'000 * 1'000};
    winsize size{};
    size.ws_row = static_cast<unsigned short>(std::atoi(argv[1]));
    size.ws_col = static_cast<unsigned short>(std::atoi(argv[2]));
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return 1;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", argv[3], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    static char buffer[16384];
    for (;;) {
        if (pause_us > 0) ::nanosleep(&pause, nullptr);
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    return 0;
}
