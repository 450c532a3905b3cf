// What an SFTP server sends, as the channel delivers it: the bytes are cut
// into packets as the session cuts them, and every answer reader runs on
// every packet. Nothing may be read outside the bytes, a packet cut from a
// prefix must agree with the whole, names and texts must come out as
// UTF-8, and a request built from the packet's fields must read back as it
// was built.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "ssh/sftp_wire.hpp"

namespace {

using namespace kv::sftp_wire;

constexpr std::size_t kMaxLength = (4u << 20) - 4;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool plain_text(std::string_view text) { return kv::is_valid_utf8(text) && text.find('\0') == std::string_view::npos; }

void check_entry(const kv::SftpAttributes& a) {
    if (a.name) check(plain_text(*a.name));
    check(plain_text(a.long_name));
    check(a.owner == long_name_word(a.long_name, 2) && a.group == long_name_word(a.long_name, 3));
    if (a.flags & kv::kSftpAttrPermissions) check(a.type == type_of_mode(a.permissions));
    (void)kv::long_name_link_count(a.long_name);
    if (auto time = kv::sftp_mtime(a)) check(time->nanoseconds < 1'000'000'000U);
}

// Every reader on one answer.
void read_answer(const Packet& p) {
    const auto code = status_code(p);
    check(code.has_value() == (p.type == kStatus && p.body.size() >= 4));
    const auto status = status_answer(p);
    check(status.has_value() == (code == kOk));
    if (!status) check(status.error().code != kOk && plain_text(status.error().message));
    const auto said = status_of(p);
    check(said.has_value() == code.has_value());
    if (said) check(said->code == *code && plain_text(said->message));
    for (std::uint8_t type : {kHandle, kData, kName, kAttrs}) {
        auto fields = typed_answer(p, type);
        if (!fields) check(fields.error().code != kOk);
    }
    if (auto a = attributes_answer(p)) check_entry(*a);
    if (auto handle = handle_answer(p)) check(handle->size() + 4 <= p.body.size());
    if (auto entries = name_entries(p)) {
        check(!entries->empty());
        for (const auto& a : *entries) check_entry(a);
    }
    if (auto name = first_name(p)) check(plain_text(*name));
    if (auto data = data_answer(p)) check(inside(*data, p.body) && data->size() + 4 <= p.body.size());
    (void)offers_extension(p, "fsync@openssh.com", "1");
}

// A packet built again from its parts cuts to the same parts.
void rebuild(const Packet& p) {
    Bytes out;
    Request q(out, p.type, p.id);
    out.insert(out.end(), p.body.begin(), p.body.end());
    q.finish();
    const PacketCut again = cut_packet(out, kMaxLength);
    check(again.kind == PacketCut::Kind::Whole && again.size == out.size());
    check(again.packet.type == p.type && again.packet.id == p.id);
    check(std::equal(again.packet.body.begin(), again.packet.body.end(), p.body.begin(), p.body.end()));
}

// Attributes taken from the packet's bytes, sent in a SETSTAT and read back.
void attributes_round_trip(const Packet& p) {
    Fields in(p.body);
    const std::uint32_t which = in.u32();
    kv::SetAttributes set;
    if (which & 1) set.size = in.u64();
    if (which & 2) set.owner_group = std::pair{in.u32(), in.u32()};
    if (which & 4) set.permissions = in.u32();
    if (which & 8) {
        auto access = static_cast<std::int64_t>(in.u64());
        set.times = std::pair{access, static_cast<std::int64_t>(in.u64())};
    }
    const auto path = in.string();
    Bytes out;
    Request q(out, kSetstat, p.id);
    q.string(path);
    put_attributes(q, set);
    q.finish();
    const PacketCut cut = cut_packet(out, kMaxLength);
    check(cut.kind == PacketCut::Kind::Whole && cut.size == out.size() && cut.packet.id == p.id);
    Fields back(cut.packet.body);
    const auto path_back = back.string();
    check(std::equal(path_back.begin(), path_back.end(), path.begin(), path.end()));
    kv::SftpAttributes a;
    check(read_attributes(back, a));
    check(((a.flags & kv::kSftpAttrSize) != 0) == set.size.has_value());
    check(((a.flags & kv::kSftpAttrUidGid) != 0) == set.owner_group.has_value());
    check(((a.flags & kv::kSftpAttrPermissions) != 0) == set.permissions.has_value());
    check(((a.flags & kv::kSftpAttrAcModTime) != 0) == set.times.has_value());
    if (set.size) check(a.size == *set.size);
    if (set.owner_group) check(a.uid == set.owner_group->first && a.gid == set.owner_group->second);
    if (set.permissions) check(a.permissions == *set.permissions);
    if (set.times)
        check(a.atime == unix_seconds_u32(set.times->first) && a.mtime == unix_seconds_u32(set.times->second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    while (true) {
        const PacketCut cut = cut_packet(rest, kMaxLength);
        if (cut.kind == PacketCut::Kind::Malformed) break;
        if (cut.kind == PacketCut::Kind::Partial) {
            check(cut.size > rest.size() && cut.size <= kMaxLength + 4);
            break;
        }
        check(cut.size >= 9 && cut.size <= rest.size() && cut.size == 9 + cut.packet.body.size());
        check(inside(cut.packet.body, rest.first(cut.size)));
        // What arrived so far of the same packet asks for the rest of it.
        const PacketCut early = cut_packet(rest.first(cut.size - 1), kMaxLength);
        check(early.kind == PacketCut::Kind::Partial && early.size == cut.size);
        read_answer(cut.packet);
        rebuild(cut.packet);
        attributes_round_trip(cut.packet);
        rest = rest.subspan(cut.size);
    }
    return 0;
}
