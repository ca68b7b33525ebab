// Remote-write and remote-read bodies, encoded and decoded by hand on the
// wire format (proto/remote.proto gives the messages and field numbers).
#include "remote/remote.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.h"

namespace vs {

namespace {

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

// ------------------------------------------------ decoding by hand
//
// Request bodies are read straight off the decoded bytes, never through
// generated messages: a message object costs some hundred bytes where the
// wire spends two on an empty one, so a body of empty series or matchers
// would take memory many times its size. The walk allocates nothing until
// a series is kept, and then exactly what it holds; the label texts are
// views into the decoded bytes until then.

// One field of a message: its number, wire type, and the payload of a
// length-delimited one or the value of a varint or fixed64 one.
struct Field {
    uint32_t number = 0;
    uint32_t type = 0;
    uint64_t value = 0;
    std::string_view bytes;
};

class WireReader {
  public:
    explicit WireReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}
    bool done() const { return p_ == end_; }

    // The next field, or false on bytes that are no field: a varint past ten
    // bytes, a length past the end, field number 0, a group or a wire type
    // protobuf does not have.
    bool next(Field *f) {
        uint64_t tag;
        if (!varint(&tag) || (tag >> 3) == 0 || (tag >> 3) > UINT32_MAX) return false;
        f->number = static_cast<uint32_t>(tag >> 3);
        f->type = static_cast<uint32_t>(tag & 7);
        switch (f->type) {
        case 0: return varint(&f->value);
        case 1: return fixed(8, &f->value);
        case 5: return fixed(4, &f->value);
        case 2: {
            uint64_t n;
            if (!varint(&n) || n > static_cast<uint64_t>(end_ - p_)) return false;
            f->bytes = std::string_view(p_, n);
            p_ += n;
            return true;
        }
        default: return false;
        }
    }

    bool varint(uint64_t *v) {
        *v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) return false;
            const uint8_t b = static_cast<uint8_t>(*p_++);
            *v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }

  private:
    bool fixed(int n, uint64_t *v) {
        if (end_ - p_ < n) return false;
        *v = 0;
        std::memcpy(v, p_, static_cast<size_t>(n));  // little-endian, as the wire is
        p_ += n;
        return true;
    }
    const char *p_, *end_;
};

constexpr const char *kNotWrite = "the body is not a remote-write request (protobuf WriteRequest)";
constexpr const char *kNotRead = "the body is not a remote-read request (protobuf ReadRequest)";

// Label { string name = 1; string value = 2; }; the last of a repeated
// field wins, as protobuf reads a singular one.
bool read_label(std::string_view msg, LabelView *out) {
    WireReader r(msg);
    Field f;
    *out = {};
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.type != 2) continue;
        if (f.number == 1) out->first = f.bytes;
        else if (f.number == 2) out->second = f.bytes;
    }
    return true;
}

// Sample { double value = 1; int64 timestamp = 2; }
bool read_sample(std::string_view msg, RemoteSample *out) {
    // The layout every sender writes, the value and then the time, each
    // once, is read straight; any other goes through the field walk, which
    // reads this one alike.
    if (msg.size() > 10 && msg[0] == kTagField1Double && msg[9] == kTagField2Varint) {
        WireReader r(msg.substr(10));
        uint64_t ts;
        if (r.varint(&ts) && r.done()) {
            std::memcpy(&out->value, msg.data() + 1, sizeof out->value);
            out->ts_ms = static_cast<int64_t>(ts);
            return true;
        }
    }
    WireReader r(msg);
    Field f;
    uint64_t bits = 0, ts = 0;
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.number == 1 && f.type == 1) bits = f.value;
        else if (f.number == 2 && f.type == 0) ts = f.value;
    }
    std::memcpy(&out->value, &bits, sizeof bits);
    out->ts_ms = static_cast<int64_t>(ts);
    return true;
}

// One TimeSeries: its labels into *labels (views), its samples counted;
// false when it is not well formed.
bool scan_timeseries(std::string_view msg, LabelViews *labels, uint64_t *samples) {
    WireReader r(msg);
    Field f;
    labels->clear();
    *samples = 0;
    RemoteSample ignored;
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.type != 2) continue;
        if (f.number == 1) {
            LabelView l;
            if (!read_label(f.bytes, &l)) return false;
            labels->push_back(l);
        } else if (f.number == 2) {
            if (!read_sample(f.bytes, &ignored)) return false;
            (*samples)++;
        }
    }
    return true;
}

// A scanned TimeSeries: its labels into *labels (views), its samples into
// out->samples, in one walk while they fit the vector's room; else the
// samples are counted first and the room made exactly, as decoding's
// budget counts it.
bool fill_timeseries(std::string_view msg, LabelViews *labels, SeriesRecord *out) {
    labels->clear();
    out->samples.clear();
    WireReader r(msg);
    Field f;
    while (!r.done() && r.next(&f)) {
        if (f.type != 2) continue;
        if (f.number == 1) {
            LabelView l;
            read_label(f.bytes, &l);
            labels->push_back(l);
        } else if (f.number == 2) {
            if (out->samples.size() == out->samples.capacity()) return false;
            RemoteSample s;
            read_sample(f.bytes, &s);
            out->samples.push_back(s);
        }
    }
    return true;
}

void read_timeseries(std::string_view msg, LabelViews *labels, SeriesRecord *out) {
    if (fill_timeseries(msg, labels, out)) return;
    uint64_t samples = 0;
    scan_timeseries(msg, labels, &samples);
    out->samples.reserve(samples);
    fill_timeseries(msg, labels, out);
}

// The labels into *out, whose strings are reused: a series built over one
// of the same shape allocates nothing.
void build_labels(const LabelViews &labels, SeriesRecord *out) {
    out->labels.resize(labels.size());
    for (size_t i = 0; i < labels.size(); i++) {
        out->labels[i].first.assign(labels[i].first);
        out->labels[i].second.assign(labels[i].second);
    }
}

// Calls each(series bytes) for every TimeSeries of a WriteRequest; false
// on a body that is not one.
template <class Each>
bool each_timeseries(std::string_view raw, Each &&each) {
    WireReader r(raw);
    Field f;
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.number == 1 && f.type == 2 && !each(f.bytes)) return false;
    }
    return true;
}

}  // namespace

uint64_t snappy_decoded_length(std::string_view body) {
    size_t length = 0;
    return snappy::GetUncompressedLength(body.data(), body.size(), &length) ? length : 0;
}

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

// The records' cost: a series' two vectors, a label's two strings (their
// texts beyond what a string holds inline), a sample, and what the journal
// writes of it.
bool scan_write_request(std::string_view raw, SeriesCheck check, WriteShape *shape, std::string *error) {
    *shape = {};
    LabelViews labels;
    uint64_t text = 0;
    const bool ok = each_timeseries(raw, [&](std::string_view ts) {
        uint64_t samples;
        if (!scan_timeseries(ts, &labels, &samples)) return false;
        if (samples == 0) return true;
        if (check) {
            std::string why = check(labels);
            if (!why.empty()) {
                if (shape->refused.series++ == 0) shape->refused.first = std::move(why);
                shape->refused.samples += samples;
                return true;
            }
        }
        shape->series++;
        shape->labels += labels.size();
        shape->samples += samples;
        for (const LabelView &l : labels) {
            if (l.first.size() > 15) text += l.first.size() + 1;
            if (l.second.size() > 15) text += l.second.size() + 1;
        }
        return true;
    });
    if (!ok) {
        *error = kNotWrite;
        return false;
    }
    shape->bytes = raw.size() + shape->series * sizeof(SeriesRecord) +
                   shape->labels * sizeof(LabelList::value_type) + text +
                   shape->samples * 2 * sizeof(RemoteSample);
    return true;
}

void decode_write_series(std::string_view raw, SeriesCheck check, const WriteShape &shape,
                         std::vector<SeriesRecord> *out) {
    LabelViews labels;
    size_t n = 0;
    if (out->size() <= shape.series) out->resize(shape.series + 1);  // and one for a series left out
    each_timeseries(raw, [&](std::string_view ts) {
        SeriesRecord &series = (*out)[n];
        read_timeseries(ts, &labels, &series);
        if (series.samples.empty() || (check && !check(labels).empty())) return true;
        build_labels(labels, &series);
        n++;
        return true;
    });
    out->resize(n);
}

bool decode_write_request(std::string_view body, uint64_t decoded_limit, std::vector<SeriesRecord> *out,
                          std::string *error) {
    std::string raw;
    WriteShape shape;
    if (!unsnappy(body, decoded_limit, &raw, error) || !scan_write_request(raw, nullptr, &shape, error))
        return false;
    out->clear();
    LabelViews labels;
    each_timeseries(raw, [&](std::string_view ts) {
        out->emplace_back();
        read_timeseries(ts, &labels, &out->back());
        build_labels(labels, &out->back());
        return true;
    });
    return true;
}

namespace {

// LabelMatcher { Type type = 1; string name = 2; string value = 3; }
bool read_matcher(std::string_view msg, RemoteMatcher *out, std::string *error) {
    WireReader r(msg);
    Field f;
    uint64_t type = 0;
    out->name.clear();
    out->value.clear();
    while (!r.done()) {
        if (!r.next(&f)) {
            *error = kNotRead;
            return false;
        }
        if (f.number == 1 && f.type == 0) type = f.value;
        else if (f.number == 2 && f.type == 2) out->name.assign(f.bytes);
        else if (f.number == 3 && f.type == 2) out->value.assign(f.bytes);
    }
    switch (type) {
    case 0: out->type = promql::MatchOp::eq; break;
    case 1: out->type = promql::MatchOp::neq; break;
    case 2: out->type = promql::MatchOp::re; break;
    case 3: out->type = promql::MatchOp::nre; break;
    default:
        // As protobuf reads an enum: the low 32 bits, signed.
        *error = "unknown label matcher type " + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(type)));
        return false;
    }
    return true;
}

// Query { int64 start_timestamp_ms = 1; int64 end_timestamp_ms = 2;
//         repeated LabelMatcher matchers = 3; ReadHints hints = 4; }
bool read_query(std::string_view msg, RemoteQuery *out, std::string *error) {
    WireReader r(msg);
    Field f;
    while (!r.done()) {
        if (!r.next(&f)) {
            *error = kNotRead;
            return false;
        }
        if (f.number == 1 && f.type == 0) out->start_ms = static_cast<int64_t>(f.value);
        else if (f.number == 2 && f.type == 0) out->end_ms = static_cast<int64_t>(f.value);
        else if (f.number == 3 && f.type == 2) {
            out->matchers.emplace_back();
            if (!read_matcher(f.bytes, &out->matchers.back(), error)) return false;
        }
    }
    return true;
}

// Matchers of a Query, counted without building them.
bool count_matchers(std::string_view msg, size_t *n) {
    WireReader r(msg);
    Field f;
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.number == 3 && f.type == 2) (*n)++;
    }
    return true;
}

}  // namespace

// ReadRequest { repeated Query queries = 1;
//               repeated ResponseType accepted_response_types = 2; }
// The types come packed (proto3's way) or one a field.
bool decode_read_request(std::string_view body, uint64_t decoded_limit, ReadRequest *out, std::string *error) {
    std::string raw;
    if (!unsnappy(body, decoded_limit, &raw, error)) return false;
    size_t queries = 0, matchers = 0;
    bool any_type = false;
    out->samples_accepted = false;
    WireReader r(raw);
    Field f;
    while (!r.done()) {
        if (!r.next(&f)) {
            *error = kNotRead;
            return false;
        }
        if (f.number == 1 && f.type == 2) {
            queries++;
            if (!count_matchers(f.bytes, &matchers)) {
                *error = kNotRead;
                return false;
            }
        } else if (f.number == 2 && f.type == 0) {
            any_type = true;
            if (f.value == 0) out->samples_accepted = true;
        } else if (f.number == 2 && f.type == 2) {
            WireReader packed(f.bytes);  // varints without tags
            uint64_t v;
            while (!packed.done()) {
                if (!packed.varint(&v)) {
                    *error = kNotRead;
                    return false;
                }
                any_type = true;
                if (v == 0) out->samples_accepted = true;
            }
        }
    }
    // No accepted type means the original one, SAMPLES.
    if (!any_type) out->samples_accepted = true;
    if (queries > kMaxReadQueries) {
        *error = "too many queries in one remote-read request: " + std::to_string(queries) + " (at most " +
                 std::to_string(kMaxReadQueries) + ")";
        return false;
    }
    if (matchers > kMaxReadMatchers) {
        *error = "too many label matchers in one remote-read request: " + std::to_string(matchers) + " (at most " +
                 std::to_string(kMaxReadMatchers) + ")";
        return false;
    }
    out->queries.assign(queries, {});
    size_t i = 0;
    WireReader again(raw);
    while (!again.done() && again.next(&f))
        if (f.number == 1 && f.type == 2) {
            if (!read_query(f.bytes, &out->queries[i++], error)) return false;
        }
    return true;
}

// Written by hand as the write requests are: each QueryResult is its
// series' TimeSeries fields, the ReadResponse one field per result.
void append_query_result(std::string *response, const std::vector<SeriesRecord> &series) {
    std::string result;
    for (const SeriesRecord &s : series)
        append_timeseries(&result, encode_labels(s.labels), s.samples.data(), s.samples.size());
    put_bytes_field(response, kTagField1Bytes, result);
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

std::string encode_write_request(const std::vector<SeriesRecord> &series) {
    std::string raw;
    for (const SeriesRecord &s : series)
        append_timeseries(&raw, encode_labels(s.labels), s.samples.data(), s.samples.size());
    return snappy_of(raw);
}

bool decode_read_response(std::string_view body, std::vector<std::vector<SeriesRecord>> *out) {
    std::string raw, error;
    if (!unsnappy(body, UINT32_MAX, &raw, &error)) return false;
    out->clear();
    // ReadResponse { repeated QueryResult results = 1; }, each result's
    // TimeSeries laid out as a WriteRequest's.
    WireReader r(raw);
    Field f;
    LabelViews labels;
    while (!r.done()) {
        if (!r.next(&f)) return false;
        if (f.number != 1 || f.type != 2) continue;
        std::vector<SeriesRecord> &result = out->emplace_back();
        const bool ok = each_timeseries(f.bytes, [&](std::string_view ts) {
            uint64_t samples;
            if (!scan_timeseries(ts, &labels, &samples)) return false;
            SeriesRecord &series = result.emplace_back();
            series.samples.reserve(samples);
            read_timeseries(ts, &labels, &series);
            build_labels(labels, &series);
            return true;
        });
        if (!ok) return false;
    }
    return true;
}

// Query { int64 start_timestamp_ms = 1; int64 end_timestamp_ms = 2;
// repeated LabelMatcher matchers = 3; }, LabelMatcher { Type type = 1;
// string name = 2; string value = 3; } and ReadRequest { repeated Query
// queries = 1; repeated ResponseType accepted_response_types = 2 (packed); },
// fields at their defaults left out, as proto3 writes them.
std::string encode_read_request(const ReadRequest &request) {
    std::string raw, query, matcher;
    for (const RemoteQuery &q : request.queries) {
        query.clear();
        if (q.start_ms) {
            query.push_back(0x08);
            put_varint(&query, static_cast<uint64_t>(q.start_ms));
        }
        if (q.end_ms) {
            query.push_back(0x10);
            put_varint(&query, static_cast<uint64_t>(q.end_ms));
        }
        for (const RemoteMatcher &m : q.matchers) {
            matcher.clear();
            if (const int type = static_cast<int>(m.type)) {
                matcher.push_back(0x08);
                put_varint(&matcher, static_cast<uint64_t>(type));
            }
            if (!m.name.empty()) put_bytes_field(&matcher, kTagField2Bytes, m.name);
            if (!m.value.empty()) put_bytes_field(&matcher, 0x1A, m.value);
            put_bytes_field(&query, 0x1A, matcher);
        }
        put_bytes_field(&raw, kTagField1Bytes, query);
    }
    if (!request.samples_accepted) put_bytes_field(&raw, kTagField2Bytes, std::string_view("\x01", 1));
    return snappy_of(raw);
}

}  // namespace vs
