// Remote-write and remote-read bodies through the generated messages.
#include "remote/remote.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "proto/remote.pb.h"

namespace vs {

namespace {

bool unsnappy(std::string_view body, uint64_t limit, std::string *out, std::string *error) {
    size_t length = 0;
    if (!snappy::GetUncompressedLength(body.data(), body.size(), &length)) {
        *error = "snappy: corrupt input";
        return false;
    }
    if (length > limit) {
        *error = "snappy: decoded length " + std::to_string(length) + " exceeds the limit of " +
                 std::to_string(limit) + " bytes";
        return false;
    }
    if (!snappy::Uncompress(body.data(), body.size(), out)) {
        *error = "snappy: corrupt input";
        return false;
    }
    return true;
}

std::string snappy_of(const std::string &raw) {
    std::string out;
    snappy_block(raw, &out);
    return out;
}

// The wire's pieces, for the hand-written WriteRequest encoder.
void put_varint(std::string *out, uint64_t v) {
    char buf[10];
    size_t n = 0;
    do {
        buf[n++] = static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    out->append(buf, n);
}

size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v > 0x7F) {
        v >>= 7;
        n++;
    }
    return n;
}

constexpr char kTagField1Bytes = 0x0A;   // field 1, length-delimited
constexpr char kTagField2Bytes = 0x12;   // field 2, length-delimited
constexpr char kTagField1Double = 0x09;  // field 1, 64-bit
constexpr char kTagField2Varint = 0x10;  // field 2, varint

void put_bytes_field(std::string *out, char tag, std::string_view bytes) {
    out->push_back(tag);
    put_varint(out, bytes.size());
    out->append(bytes);
}

void to_series(const vsproto::TimeSeries &ts, RemoteSeries *out) {
    out->labels.reserve(ts.labels_size());
    for (const vsproto::Label &l : ts.labels()) out->labels.emplace_back(l.name(), l.value());
    out->samples.reserve(ts.samples_size());
    for (const vsproto::Sample &s : ts.samples()) out->samples.push_back({s.timestamp(), s.value()});
}

void from_series(const RemoteSeries &in, vsproto::TimeSeries *ts) {
    ts->mutable_labels()->Reserve(static_cast<int>(in.labels.size()));
    for (const auto &[name, value] : in.labels) {
        vsproto::Label *l = ts->add_labels();
        l->set_name(name);
        l->set_value(value);
    }
    ts->mutable_samples()->Reserve(static_cast<int>(in.samples.size()));
    for (const RemoteSample &s : in.samples) {
        vsproto::Sample *p = ts->add_samples();
        p->set_timestamp(s.ts_ms);
        p->set_value(s.value);
    }
}

}  // namespace

bool decode_write_request(std::string_view body, uint64_t decoded_limit, std::vector<RemoteSeries> *out,
                          std::string *error) {
    std::string raw;
    if (!unsnappy(body, decoded_limit, &raw, error)) return false;
    // The message lives in an arena of a few blocks, not in a heap block per
    // series, label and sample, and is dropped whole.
    google::protobuf::ArenaOptions options;
    options.start_block_size = std::max<size_t>(4096, 2 * raw.size());
    options.max_block_size = std::max<size_t>(1u << 20, 2 * raw.size());
    google::protobuf::Arena arena(options);
    auto *req = google::protobuf::Arena::CreateMessage<vsproto::WriteRequest>(&arena);
    if (!req->ParseFromString(raw)) {
        *error = "the body is not a remote-write request (protobuf WriteRequest)";
        return false;
    }
    out->resize(req->timeseries_size());
    for (int i = 0; i < req->timeseries_size(); i++) to_series(req->timeseries(i), &(*out)[i]);
    return true;
}

bool decode_read_request(std::string_view body, uint64_t decoded_limit, ReadRequest *out, std::string *error) {
    std::string raw;
    if (!unsnappy(body, decoded_limit, &raw, error)) return false;
    vsproto::ReadRequest req;
    if (!req.ParseFromString(raw)) {
        *error = "the body is not a remote-read request (protobuf ReadRequest)";
        return false;
    }
    // No accepted type means the original one, SAMPLES.
    out->samples_accepted = req.accepted_response_types_size() == 0;
    for (int t : req.accepted_response_types())
        if (t == vsproto::ReadRequest::SAMPLES) out->samples_accepted = true;
    out->queries.resize(req.queries_size());
    for (int i = 0; i < req.queries_size(); i++) {
        const vsproto::Query &q = req.queries(i);
        RemoteQuery &rq = out->queries[i];
        rq.start_ms = q.start_timestamp_ms();
        rq.end_ms = q.end_timestamp_ms();
        for (const vsproto::LabelMatcher &m : q.matchers()) {
            MatchType type;
            switch (m.type()) {
            case vsproto::LabelMatcher::EQ: type = MatchType::eq; break;
            case vsproto::LabelMatcher::NEQ: type = MatchType::neq; break;
            case vsproto::LabelMatcher::RE: type = MatchType::re; break;
            case vsproto::LabelMatcher::NRE: type = MatchType::nre; break;
            default:
                *error = "unknown label matcher type " + std::to_string(static_cast<int>(m.type()));
                return false;
            }
            rq.matchers.push_back({type, m.name(), m.value()});
        }
    }
    return true;
}

std::string encode_read_response(const std::vector<std::vector<RemoteSeries>> &results) {
    vsproto::ReadResponse resp;
    for (const auto &result : results) {
        vsproto::QueryResult *qr = resp.add_results();
        for (const RemoteSeries &s : result) from_series(s, qr->add_timeseries());
    }
    return snappy_of(resp.SerializeAsString());
}

namespace {

template <class Labels>
std::string labels_message(const Labels &labels) {
    std::string out, pair;
    for (const auto &[name, value] : labels) {
        pair.clear();
        put_bytes_field(&pair, kTagField1Bytes, name);
        put_bytes_field(&pair, kTagField2Bytes, value);
        put_bytes_field(&out, kTagField1Bytes, pair);
    }
    return out;
}

}  // namespace

std::string encode_labels(const LabelList &labels) { return labels_message(labels); }
std::string encode_labels(const SeriesLabels &labels) { return labels_message(labels); }

// Sample { double value = 1; int64 timestamp = 2; }, both fields always
// written (a decoder takes an explicit zero as the default it is).
void append_timeseries(std::string *request, std::string_view labels, const RemoteSample *samples, size_t n) {
    size_t length = labels.size();
    for (size_t i = 0; i < n; i++) length += 2 + 9 + 1 + varint_size(static_cast<uint64_t>(samples[i].ts_ms));
    request->push_back(kTagField1Bytes);
    put_varint(request, length);
    request->append(labels);
    for (size_t i = 0; i < n; i++) {
        uint64_t ts = static_cast<uint64_t>(samples[i].ts_ms);
        request->push_back(kTagField2Bytes);
        request->push_back(static_cast<char>(9 + 1 + varint_size(ts)));
        request->push_back(kTagField1Double);
        char bits[8];
        std::memcpy(bits, &samples[i].value, 8);  // little-endian, as the wire wants
        request->append(bits, 8);
        request->push_back(kTagField2Varint);
        put_varint(request, ts);
    }
}

static_assert(std::endian::native == std::endian::little, "doubles are written in memory order");

void snappy_block(std::string_view raw, std::string *out) {
    out->resize(snappy::MaxCompressedLength(raw.size()));
    size_t n = 0;
    snappy::RawCompress(raw.data(), raw.size(), out->data(), &n);
    out->resize(n);
}

std::string encode_write_request(const std::vector<RemoteSeries> &series) {
    std::string raw;
    for (const RemoteSeries &s : series)
        append_timeseries(&raw, encode_labels(s.labels), s.samples.data(), s.samples.size());
    return snappy_of(raw);
}

bool decode_read_response(std::string_view body, std::vector<std::vector<RemoteSeries>> *out) {
    std::string raw, error;
    vsproto::ReadResponse resp;
    if (!unsnappy(body, UINT32_MAX, &raw, &error) || !resp.ParseFromString(raw)) return false;
    out->assign(resp.results_size(), {});
    for (int i = 0; i < resp.results_size(); i++) {
        const vsproto::QueryResult &qr = resp.results(i);
        (*out)[i].resize(qr.timeseries_size());
        for (int j = 0; j < qr.timeseries_size(); j++) to_series(qr.timeseries(j), &(*out)[i][j]);
    }
    return true;
}

std::string encode_read_request(const ReadRequest &request) {
    vsproto::ReadRequest req;
    for (const RemoteQuery &q : request.queries) {
        vsproto::Query *p = req.add_queries();
        p->set_start_timestamp_ms(q.start_ms);
        p->set_end_timestamp_ms(q.end_ms);
        for (const RemoteMatcher &m : q.matchers) {
            vsproto::LabelMatcher *pm = p->add_matchers();
            pm->set_type(static_cast<vsproto::LabelMatcher::Type>(static_cast<int>(m.type)));
            pm->set_name(m.name);
            pm->set_value(m.value);
        }
    }
    if (!request.samples_accepted) req.add_accepted_response_types(vsproto::ReadRequest::STREAMED_XOR_CHUNKS);
    return snappy_of(req.SerializeAsString());
}

}  // namespace vs
