// Parses a generated 8 MB settings-like document into a value tree and writes
// the tree back as pretty text; prints MB/s for each.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using namespace kv;
using Clock = std::chrono::steady_clock;

JsonValue make_session(std::mt19937_64& random, std::uint64_t id) {
    JsonObject s;
    s.insert_or_assign("id", JsonValue::from_u64(id));
    s.insert_or_assign("uid", JsonValue(std::to_string(random()) + std::to_string(random())));
    s.insert_or_assign("modified", JsonValue::from_u64(1700000000000 + random() % 100000000));
    s.insert_or_assign("name", JsonValue("Session " + std::to_string(id) + " caf\xC3\xA9"));
    s.insert_or_assign("folder", JsonValue("Servers/Production/Rack " + std::to_string(id % 17)));
    s.insert_or_assign("hostname", JsonValue("host" + std::to_string(id) + ".example.org"));
    s.insert_or_assign("port", JsonValue::from_u64(22));
    s.insert_or_assign("font_size", JsonValue::from_f32(13.5f + static_cast<float>(id % 7) * 0.1f));
    s.insert_or_assign("description", JsonValue("A \"quoted\" line\twith a tab\nand a second line"));
    s.insert_or_assign("foreground", JsonValue(JsonArray{JsonValue::from_u64(id % 256), JsonValue::from_u64(200),
                                                         JsonValue::from_u64(10)}));
    s.insert_or_assign("cursor_color", JsonValue());
    s.insert_or_assign("offset", JsonValue::from_i64(-static_cast<std::int64_t>(id)));
    for (int i = 0; i < 24; ++i)
        s.insert_or_assign("flag_" + std::to_string(i), JsonValue((random() & 1) != 0));
    for (int i = 0; i < 12; ++i)
        s.insert_or_assign("text_" + std::to_string(i), JsonValue(i % 3 ? std::string() : "value " + std::to_string(random() % 1000)));
    for (int i = 0; i < 8; ++i)
        s.insert_or_assign("delay_" + std::to_string(i), JsonValue::from_u64(random() % 5000));
    return JsonValue(std::move(s));
}

double mbps(std::size_t bytes, int rounds, Clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) * rounds / seconds / 1e6;
}

}  // namespace

int main() {
    std::mt19937_64 random(42);
    JsonArray sessions;
    JsonObject document;
    std::string text;
    for (std::uint64_t id = 1; text.size() < 8'000'000; ++id) {
        for (int i = 0; i < 500; ++i) sessions.push_back(make_session(random, id * 1000 + static_cast<std::uint64_t>(i)));
        document.insert_or_assign("sessions", JsonValue(sessions));
        text = to_json_pretty(JsonValue(document));
    }
    document.insert_or_assign("version", JsonValue::from_u64(2));
    text = to_json_pretty(JsonValue(document));

    constexpr int kRounds = 10;
    JsonResult<JsonValue> tree = parse_json(text);  // warm-up
    if (!tree) {
        std::fprintf(stderr, "parse failed: %s\n", tree.error().text().c_str());
        return 1;
    }
    Clock::duration reading{};
    for (int i = 0; i < kRounds; ++i) {
        auto start = Clock::now();
        JsonResult<JsonValue> again = parse_json(text);
        reading += Clock::now() - start;
        if (!again) return 1;
    }
    const double read = mbps(text.size(), kRounds, reading);

    std::string out;
    out.reserve(text.size());
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        out.clear();
        write_json_value_pretty(*tree, out);
    }
    const double write = mbps(out.size(), kRounds, Clock::now() - start);
    if (out != text) {
        std::fprintf(stderr, "written text differs from the parsed one\n");
        return 1;
    }
    std::printf("json_tree_bytes=%zu\n", text.size());
    std::printf("json_tree_read_mbps=%.0f\n", read);
    std::printf("json_tree_write_mbps=%.0f\n", write);
    return 0;
}
