// The remote-write and remote-read protocols on the wire: snappy-compressed
// protobuf bodies, decoded into and encoded from the plain records below,
// so that nothing else in the server sees protobuf or snappy.
//
// Decoding is strict about the envelope (a valid snappy block, within the
// decoded limit, holding a message that parses) and lenient inside it, as a
// receiver must be: unknown fields (exemplars, histograms, metadata) are
// read past. Request bodies are decoded by hand, in memory proportional to
// the decoded body: a walk counts what it holds before anything is built
// (see WriteShape), so a caller can refuse or budget it first.
#ifndef VORLUME_SERVER_REMOTE_REMOTE_H
#define VORLUME_SERVER_REMOTE_REMOTE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/records.h"

namespace vs {

struct ReadRequest {
    std::vector<RemoteQuery> queries;
    bool samples_accepted = true;  // the client takes the SAMPLES response type
};

// Largest decoded message taken, as a multiple of the largest body.
constexpr uint64_t kDecodedPerBodyByte = 16;

// A remote-read request of more queries, or more matchers in all, is
// refused before any is built: a reader asks one query a request.
constexpr size_t kMaxReadQueries = 100;
constexpr size_t kMaxReadMatchers = 1000;

// A series' labels as views into a decoded body.
using LabelView = std::pair<std::string_view, std::string_view>;
using LabelViews = std::vector<LabelView>;

// The reason a series cannot be kept as sent, or the empty text.
using SeriesCheck = std::string (*)(const LabelViews &labels);

// Series of a write that were left out by the check, and the first reason.
struct WriteRefusals {
    uint64_t series = 0, samples = 0;
    std::string first;
};

// What a decoded remote-write body holds, counted by a walk that builds
// nothing: the series with samples that the check lets through, and the
// memory that decoding them into records takes (the decoded body
// included); the series it refuses.
struct WriteShape {
    uint64_t series = 0, labels = 0, samples = 0;
    uint64_t bytes = 0;
    WriteRefusals refused;
};

// The snappy block of a body into raw: the decoded length (read from the
// block's head, before anything is decoded) must be within limit. The
// length alone, for a caller that budgets it first: 0 on a corrupt head.
uint64_t snappy_decoded_length(std::string_view body);
bool unsnappy(std::string_view body, uint64_t limit, std::string *raw, std::string *error);

// A decoded remote-write body: well formed, and what it holds. A null
// check lets every series through.
bool scan_write_request(std::string_view raw, SeriesCheck check, WriteShape *shape, std::string *error);

// A scanned body into the series its shape counts, in order, in place of
// what *out held; its series' vectors and strings are reused, so a caller
// that keeps *out between bodies of one shape decodes without allocating.
// Series without samples store nothing and are left out.
void decode_write_series(std::string_view raw, SeriesCheck check, const WriteShape &shape,
                         std::vector<SeriesRecord> *out);

// A remote-write body into all of its series (without samples too). False
// with a one-line reason.
bool decode_write_request(std::string_view body, uint64_t decoded_limit, std::vector<SeriesRecord> *out,
                          std::string *error);

// A remote-read body into its queries. False with a one-line reason.
bool decode_read_request(std::string_view body, uint64_t decoded_limit, ReadRequest *out, std::string *error);

// A ReadResponse, one query's result at a time: each appended to an
// uncompressed ReadResponse as soon as it is read (so that only one
// query's records are held at once), which snappy_block then compresses.
void append_query_result(std::string *response, const std::vector<SeriesRecord> &series);

// A WriteRequest, snappy-compressed.
std::string encode_write_request(const std::vector<SeriesRecord> &series);

// The pieces of encode_write_request, for a sender that builds many
// requests: the Label fields of a series, encoded once; one TimeSeries
// appended to an uncompressed WriteRequest; and the snappy block of it,
// written over out (whose memory is reused).
std::string encode_labels(const LabelList &labels);
std::string encode_labels(const SeriesLabels &labels);
void append_timeseries(std::string *request, std::string_view labels, const RemoteSample *samples, size_t n);
void snappy_block(std::string_view raw, std::string *out);

// Reverse of the response's encoder and the write request's, for the tests.
bool decode_read_response(std::string_view body, std::vector<std::vector<SeriesRecord>> *out);
std::string encode_read_request(const ReadRequest &request);

}  // namespace vs

#endif
