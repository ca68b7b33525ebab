// The data directory's readers on hostile files. The first byte chooses:
// 0 the rest is a log segment's records, after a sound header (of version
// 1, 2 or 3 as the first byte / 3 leaves 0, 1 or 2 over 3), replayed into a store; 1 the rest is
// a store image of rings, framed as a version 1 checkpoint with a correct
// CRC; 2 the rest is a whole checkpoint file as found on disk. Nothing may
// crash or hang, a loaded store keeps its invariants, and what was read
// back writes out the same again (a version 2 file exactly; a version 1
// file as a version 2 file that reads back the same).
#include "fuzz_util.h"
#include "storage/history.h"
#include "storage/wal.h"

namespace {

// The samples of every series of a history, for comparing two.
std::string contents(const vs::History &h, uint32_t series) {
    std::string out;
    std::vector<vs::promql::Sample> samples;
    for (uint32_t i = 0; i < series; i++) {
        samples.clear();
        h.samples(i, INT64_MIN, INT64_MAX, &samples);
        out.append(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof samples[0]);
        out += '|';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The rings' table replay writes into (its samples also in the table's
    // rings), and the server's table of rings of one with its history.
    static vorlume_db *db = vorlume_create(8, 4);
    static vorlume_db *table = vorlume_create(8, 1);
    static vs::History history;
    vorlume_clear(db);
    vorlume_clear(table);
    history.open(8, 4, 0);
    if (size == 0) return 0;
    const vs::FileLimits limits{8, 4};
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    char why[256];
    switch (data[0] % 3) {
    case 0: {
        const uint32_t version = data[0] / 3 % 3 + 1;
        std::string seg = vs::segment_header(limits, 1);
        seg[8] = static_cast<char>(version);
        const uint32_t crc = vs::crc32c(seg.data(), 32);
        for (int i = 0; i < 4; i++) seg[32 + i] = static_cast<char>(crc >> (8 * i));
        seg += rest;
        vs::ScanResult r = vs::replay_segment(seg, version, db);
        FUZZ_CHECK(r.good >= vs::kSegmentHeaderSize && r.good <= seg.size() && r.unreadable <= r.records,
                   "good %zu of %zu", r.good, seg.size());
        FUZZ_CHECK(r.end != vs::ScanEnd::clean || r.good == seg.size(), "clean before the end");
        // What was kept reads again as a clean segment of the same records.
        vs::ScanResult again = vs::scan_segment(
            std::string_view(seg).substr(0, r.good), version, [](vs::RecordKind, std::string_view, size_t) {},
            [](size_t) { return false; });
        FUZZ_CHECK(again.end == vs::ScanEnd::clean && again.records == r.records, "kept part not clean");
        FUZZ_CHECK(check_invariants(db, UINT64_MAX, why, sizeof why) == 0, "%s", why);
        break;
    }
    case 1:
    case 2: {
        std::string file;
        if (data[0] % 3 == 1) {
            // A version 1 checkpoint: the header, an image of rings, a CRC.
            file = vs::encode_checkpoint(table, history, limits, 1).substr(0, 32);
            file[8] = 1;
            for (int i = 0; i < 8; i++) file += static_cast<char>(static_cast<uint64_t>(rest.size()) >> (8 * i));
            file += rest;
            uint32_t crc = vs::crc32c(file.data(), file.size());
            for (int i = 0; i < 4; i++) file += static_cast<char>(crc >> (8 * i));
        } else {
            file.assign(rest);
        }
        std::string reason;
        if (vs::decode_checkpoint(file, table, &history, &reason)) {
            FUZZ_CHECK(check_invariants(table, UINT64_MAX, why, sizeof why) == 0, "%s", why);
            const std::string out = vs::encode_checkpoint(table, history, limits, vs::load_u64(file.data() + 24));
            if (file[8] == 2) FUZZ_CHECK(out == file, "a loaded checkpoint writes out differently");
            const std::string before = contents(history, table->series_count);
            vorlume_clear(table);
            history.open(8, 4, 0);
            FUZZ_CHECK(vs::decode_checkpoint(out, table, &history, &reason), "written, refused: %s",
                       reason.c_str());
            FUZZ_CHECK(contents(history, table->series_count) == before, "written, read back other samples");
        } else {
            FUZZ_CHECK(table->series_count == 0 && table->total_samples == 0 && history.figures().held == 0,
                       "refused but not empty: %s", reason.c_str());
        }
        break;
    }
    }
    return 0;
}
