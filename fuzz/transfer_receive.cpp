// The download side of every transfer protocol against a hostile sender.
// The first byte picks the protocol, the existing-file policy and whether the
// rest goes to the receiver as it is (the header and packet decoders) or as a
// well-framed file offer whose name and header fields are the fuzz bytes
// (Zmodem file information, Ymodem header block, Kermit file header).
// Whatever the sender says, the receiver ends when cancelled, and what it
// leaves is plain files directly inside the download folder, nothing beside
// it.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "transfer/checks.hpp"
#include "transfer/kermit.hpp"
#include "transfer/xymodem.hpp"
#include "transfer/zmodem.hpp"

namespace {

namespace fs = std::filesystem;
using kv::Bytes;

// A fresh <base> per input, removed afterwards; <base>/in is the download
// folder and nothing else may appear in <base>.
struct BaseFolder {
    fs::path path;
    BaseFolder() {
        std::string pattern = (fs::temp_directory_path() / "kv-fuzz-transfer-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~BaseFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

kv::SteadyInstant now_at = kv::SteadyInstant{} + std::chrono::hours(1000);

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes zmodem_offer(std::span<const std::uint8_t> info, bool crc32) {
    using namespace kv::zmodem;
    Bytes out = hex_header(ZRQINIT, 0);
    append(out, binary_header(ZFILE, 1u << 24, crc32));
    append(out, data_subpacket(info.first(std::min<std::size_t>(info.size(), 16384)), ZCRCW, crc32));
    append(out, binary_header(ZDATA, 0, crc32));
    static constexpr std::uint8_t data[] = {'a', 'b', 'c'};
    append(out, data_subpacket(data, ZCRCE, crc32));
    append(out, binary_header(ZEOF, 3, crc32));
    append(out, hex_header(ZFIN, 0));
    append(out, "OO");
    return out;
}

Bytes ymodem_block(std::uint8_t number, std::span<const std::uint8_t> data) {
    const std::size_t length = data.size() <= 128 ? 128 : 1024;
    Bytes block = {static_cast<std::uint8_t>(length == 1024 ? 0x02 : 0x01), number,
                   static_cast<std::uint8_t>(255 - number)};
    Bytes padded(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), length)));
    padded.resize(length, number == 0 ? 0x00 : 0x1A);
    append(block, padded);
    std::uint16_t crc = kv::crc16_xmodem(padded);
    block.push_back(static_cast<std::uint8_t>(crc >> 8));
    block.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return block;
}

Bytes ymodem_offer(std::span<const std::uint8_t> header) {
    Bytes out = ymodem_block(0, header);
    static constexpr std::uint8_t data[] = {'a', 'b', 'c'};
    append(out, ymodem_block(1, data));
    out.push_back(0x04);
    append(out, ymodem_block(0, {}));
    return out;
}

// A Kermit packet with a type-1 check, extended when the data is long.
Bytes kermit_packet(std::uint8_t type, unsigned sequence, std::span<const std::uint8_t> data) {
    using namespace kv::kermit;
    Bytes out = {0x01};
    const std::size_t m = data.size() + 1;
    if (m > 92) {
        out.push_back(tochar(0));
        out.push_back(tochar(sequence % 64));
        out.push_back(type);
        out.push_back(tochar(static_cast<unsigned>(m / 95)));
        out.push_back(tochar(static_cast<unsigned>(m % 95)));
        out.push_back(block_check(std::span(out).subspan(1, 5), 1)[0]);
    } else {
        out.push_back(tochar(static_cast<unsigned>(2 + m)));
        out.push_back(tochar(sequence % 64));
        out.push_back(type);
    }
    out.insert(out.end(), data.begin(), data.end());
    append(out, block_check(std::span(out).subspan(1), 1));
    out.push_back('\r');
    return out;
}

Bytes kermit_offer(std::span<const std::uint8_t> name) {
    // Block check 1, no 8th-bit prefixing, extended packets up to 4000 bytes.
    static const Bytes peer_init = {'~', '*', ' ', '@', '-', '#', 'N', '1', ' ', '"', '!', 'J', '*'};
    const kv::KermitParameters agreed = kv::KermitTransfer::negotiate(kv::KermitTransfer::send_init_reply(peer_init),
                                                                     peer_init);
    Bytes encoded;
    for (std::uint8_t b : name.first(std::min<std::size_t>(name.size(), 1000)))
        kv::KermitTransfer::encode_byte(encoded, b, agreed);
    Bytes out = kermit_packet('S', 0, peer_init);
    append(out, kermit_packet('F', 1, encoded));
    static constexpr std::uint8_t data[] = {'a', 'b', 'c'};
    append(out, kermit_packet('D', 2, data));
    append(out, kermit_packet('Z', 3, {}));
    append(out, kermit_packet('B', 4, {}));
    return out;
}

template <class Transfer>
void drive(Transfer& transfer, std::span<const std::uint8_t> rest) {
    transfer.feed(rest);
    for (int i = 0; i < 3 && transfer.running(); ++i) {
        now_at += std::chrono::seconds(31);
        transfer.tick();
    }
    transfer.cancel("Transfer cancelled.");
    if (transfer.running()) std::abort();
}

void check_folder(const fs::path& base, const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path() != folder) std::abort();
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.is_regular_file() || entry.is_symlink()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::span<const std::uint8_t> input(data + 1, size - 1);
    BaseFolder base;
    const fs::path folder = base.path / "in";
    std::error_code ec;
    fs::create_directory(folder, ec);

    static constexpr const char* kPolicies[] = {"Rename", "Overwrite", "Skip"};
    const std::string policy = kPolicies[(flags >> 3) % 3];
    const bool framed = flags & 4;
    kv::TransferClock clock = [] { return now_at; };
    // Half of the stream first, the rest after: frames split across reads.
    const std::size_t split = input.size() / 2;
    switch (flags & 3) {
        case 0: {
            kv::ZmodemTransfer z(folder.string(), policy, clock);
            Bytes stream = framed ? zmodem_offer(input, flags & 0x40) : Bytes(input.begin(), input.end());
            z.start_receive(std::span(stream).first(stream.size() / 2));
            drive(z, std::span(stream).subspan(stream.size() / 2));
            break;
        }
        case 1: {
            kv::XymodemTransfer y(folder.string(), policy, clock);
            Bytes stream = framed ? ymodem_offer(input) : Bytes(input.begin(), input.end());
            y.start_ymodem_receive(std::span(stream).first(stream.size() / 2));
            drive(y, std::span(stream).subspan(stream.size() / 2));
            break;
        }
        case 2: {
            kv::KermitTransfer k(folder.string(), policy, clock);
            Bytes stream = framed ? kermit_offer(input) : Bytes(input.begin(), input.end());
            k.start_receive(std::span(stream).first(stream.size() / 2));
            drive(k, std::span(stream).subspan(stream.size() / 2));
            break;
        }
        default: {
            kv::XymodemTransfer x(folder.string(), policy, clock);
            x.start_xmodem_receive("x.bin", input.first(split));
            drive(x, input.subspan(split));
            break;
        }
    }
    check_folder(base.path, folder);
    return 0;
}
