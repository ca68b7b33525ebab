// The remote-write and remote-read protocols on the wire: snappy-compressed
// protobuf bodies, decoded into and encoded from the plain records below,
// so that nothing else in the server sees protobuf or snappy.
//
// Decoding is strict about the envelope (a valid snappy block, within the
// decoded limit, holding a message that parses) and lenient inside it, as a
// receiver must be: unknown fields (exemplars, histograms, metadata) are
// read past.
#ifndef VORLUME_SERVER_REMOTE_H
#define VORLUME_SERVER_REMOTE_H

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

// A remote-write body into its series. False with a one-line reason.
bool decode_write_request(std::string_view body, uint64_t decoded_limit, std::vector<RemoteSeries> *out,
                          std::string *error);

// A remote-read body into its queries. False with a one-line reason.
bool decode_read_request(std::string_view body, uint64_t decoded_limit, ReadRequest *out, std::string *error);

// A ReadResponse, one result per query, snappy-compressed.
std::string encode_read_response(const std::vector<std::vector<RemoteSeries>> &results);

// A WriteRequest, snappy-compressed.
std::string encode_write_request(const std::vector<RemoteSeries> &series);

// The pieces of encode_write_request, for a sender that builds many
// requests: the Label fields of a series, encoded once; one TimeSeries
// appended to an uncompressed WriteRequest; and the snappy block of it,
// written over out (whose memory is reused).
std::string encode_labels(const LabelList &labels);
std::string encode_labels(const SeriesLabels &labels);
void append_timeseries(std::string *request, std::string_view labels, const RemoteSample *samples, size_t n);
void snappy_block(std::string_view raw, std::string *out);

// Reverse of the two encoders, for the tests.
bool decode_read_response(std::string_view body, std::vector<std::vector<RemoteSeries>> *out);
std::string encode_read_request(const ReadRequest &request);

}  // namespace vs

#endif
