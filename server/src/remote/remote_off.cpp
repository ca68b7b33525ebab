// A build without remote write and read (VORLUME_SERVER_REMOTE off: no
// snappy, or no HTTP client):
// --remote-write is refused on the command line, so no sender is ever made,
// and /api/v1/write and /api/v1/read refuse every body.
#include "remote/remote.h"
#include "remote/sender.h"

namespace vs {

namespace {
constexpr const char *kOff = "this vorlume-server was built without remote write and read";
}

bool decode_write_request(std::string_view, uint64_t, std::vector<SeriesRecord> *, std::string *error) {
    *error = kOff;
    return false;
}

uint64_t snappy_decoded_length(std::string_view) { return 0; }

bool unsnappy(std::string_view, uint64_t, std::string *, std::string *error) {
    *error = kOff;
    return false;
}

bool scan_write_request(std::string_view, SeriesCheck, WriteShape *, std::string *error) {
    *error = kOff;
    return false;
}

void decode_write_series(std::string_view, SeriesCheck, const WriteShape &, std::vector<SeriesRecord> *) {}

bool decode_read_request(std::string_view, uint64_t, ReadRequest *, std::string *error) {
    *error = kOff;
    return false;
}

void append_query_result(std::string *, const std::vector<SeriesRecord> &) {}

void snappy_block(std::string_view, std::string *) {}

class RemoteWriter::Sender {};

RemoteWriter::RemoteWriter(const std::vector<std::string> &, size_t, const SenderTimings &)
    : hook_(SampleObserver{[](void *, uint32_t, ObservedSeries, bool, int64_t, double) {}, [](void *) {},
                           nullptr}) {}
RemoteWriter::~RemoteWriter() = default;
void RemoteWriter::start() {}
void RemoteWriter::stop(std::chrono::milliseconds) {}
std::vector<SenderCounts> RemoteWriter::counts() const { return {}; }

}  // namespace vs
