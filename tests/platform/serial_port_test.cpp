/*
 * Checks how serial settings become terminal flags, which devices are listed as ports and how a
 * port is opened, without real hardware. The flag test works on a termios in memory, the listing
 * test on a made-up by-id, sys and dev tree in a temporary folder, and the opening test on the
 * slave side of a pseudo-terminal. Each test builds its own tree or terminal, so they share no
 * state and can run in any order.
 */
#include "platform/serial_port.hpp"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>

#include <fstream>

namespace kv {
namespace {

namespace fs = std::filesystem;

struct TempTree {
    fs::path root;
    TempTree() {
        // mkdtemp replaces the six X in place, so it gets the string's own buffer and the finished
        // name is read back from there.
        std::string pattern = (fs::temp_directory_path() / "kv-serial-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root = pattern;
    }
    ~TempTree() {
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void file(const fs::path& relative, const std::string& text = "") {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    void folder(const fs::path& relative) { fs::create_directories(root / relative); }
    // The target is stored as given and need not exist. A relative one counts from the link's own
    // folder: ../dev/ttyUSB0 inside by-id leads to dev/ttyUSB0 under root.
    void link(const fs::path& target, const fs::path& relative) {
        fs::create_directories((root / relative).parent_path());
        fs::create_symlink(target, root / relative);
    }
};

TEST(SerialTermios, LineSettingsBecomeControlFlags) {
    struct Case {
        SerialSettings settings;
        tcflag_t size;
        tcflag_t parity;  // of PARENB | PARODD | CMSPAR
        bool two_stop;
        bool rts_cts;
        bool xon_xoff;
    };
    // Mark and space parity both need CMSPAR, with PARODD set for mark and clear for space. The
    // last row asks for 9 data bits, which termios has no flag for, and expects CS8.
    const Case cases[] = {
        {{9600, 8, SerialParity::None, 1, SerialFlow::None}, CS8, 0, false, false, false},
        {{9600, 7, SerialParity::Even, 1, SerialFlow::None}, CS7, PARENB, false, false, false},
        {{9600, 7, SerialParity::Odd, 2, SerialFlow::RtsCts}, CS7, PARENB | PARODD, true, true, false},
        {{9600, 6, SerialParity::Mark, 1, SerialFlow::XonXoff}, CS6, PARENB | PARODD | CMSPAR, false, false, true},
        {{9600, 5, SerialParity::Space, 2, SerialFlow::None}, CS5, PARENB | CMSPAR, true, false, false},
        {{9600, 9, SerialParity::None, 1, SerialFlow::None}, CS8, 0, false, false, false},
    };
    for (const Case& c : cases) {
        // CSIZE is the mask of all size bits and equals CS8, so the CS5 to CS7 rows pass only if
        // those bits are cleared before the new size is set.
        termios start{};
        // Whatever the port had before is replaced.
        start.c_cflag = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        start.c_iflag = IXON | IXOFF | ICRNL;
        start.c_lflag = ICANON | ECHO;
        termios t = serial_termios(start, c.settings);
        SCOPED_TRACE(int(c.settings.data_bits));
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rts_cts);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xon_xoff);
        // ICRNL is in the mask but in no expected value, so it must be off even when XON/XOFF is
        // on.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), c.xon_xoff ? (IXON | IXOFF) : 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);  // raw
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
    }
    EXPECT_EQ(standard_speed(115200), static_cast<speed_t>(B115200));
    EXPECT_EQ(standard_speed(250000), 0u);
}

TEST(SerialPorts, ListedFromStableNamesAndDevicesWithHardware) {
    TempTree t;
    for (const char* node : {"ttyUSB0", "ttyS0", "ttyS1", "ttyACM0", "tty0"}) t.file(fs::path("dev") / node);
    t.link("../dev/ttyUSB0", "by-id/usb-FTDI_FT232R-if00-port0");
    t.link("../dev/ttyUSB7", "by-id/usb-gone-if00-port0");  // an adapter pulled out
    t.folder("sys/ttyUSB0/device");
    t.folder("sys/ttyACM0/device");
    t.folder("sys/ttyS0/device");
    t.file("sys/ttyS0/type", "4\n");
    t.folder("sys/ttyS1/device");
    t.file("sys/ttyS1/type", "0\n");  // a placeholder without a UART
    t.folder("sys/tty0");             // a virtual console
    // ttyUSB0 has hardware too but appears only under its by-id name, not a second time from dev.
    // The comparison also fixes the order: stable names first, then ttyACM0 before ttyS0.
    auto ports = list_serial_ports_in(t.root / "by-id", t.root / "sys", t.root / "dev");
    EXPECT_EQ(ports, (std::vector<std::string>{(t.root / "by-id/usb-FTDI_FT232R-if00-port0").string(),
                                               (t.root / "dev/ttyACM0").string(), (t.root / "dev/ttyS0").string()}));

    // None of the three folders exists here, and that must give an empty list.
    TempTree empty;
    EXPECT_TRUE(list_serial_ports_in(empty.root / "by-id", empty.root / "sys", empty.root / "dev").empty());
}

TEST(SerialPorts, OpeningRefusesWhatIsNotAFreeTerminal) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // The master stays open to the end of the test, since the slave's name disappears once it is
    // closed.
    UniqueFd keep_master(master);

    SerialSettings settings;
    settings.baud = 250'000;  // no speed constant: set as a custom rate
    auto port = open_serial_port(name, settings);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(serial_port_speed(port->get()), 250'000u);
    settings.baud = 115'200;
    ASSERT_TRUE(apply_serial_settings(port->get(), settings));
    EXPECT_EQ(serial_port_speed(port->get()), 115'200u);
    EXPECT_TRUE(send_serial_line_break(port->get(), std::chrono::milliseconds(1)));

    // The first port still holds the terminal here, so the same name must be refused until reset()
    // closes it.
    auto second = open_serial_port(name, settings);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the port is already in use");
    port->reset();
    EXPECT_TRUE(open_serial_port(name, settings));  // free again

    TempTree t;
    // An ordinary file can be opened, so the refusal has to come from a check of what was opened.
    t.file("plain");
    auto plain = open_serial_port((t.root / "plain").string(), settings);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "this is not a serial port or terminal");
    auto missing = open_serial_port((t.root / "ttyUSB9").string(), settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kv
