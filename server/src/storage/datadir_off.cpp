// A build without the data directory (VORLUME_SERVER_DATA_DIR off, as on
// Windows, where the log's fsync, flock and rename-over rules differ):
// --data-dir is refused at start, so no append is ever recorded.
#include "storage/datadir.h"

namespace vs {

bool stored_limits(const std::string &, FileLimits *) { return false; }

struct DataDir::Lock {};

DataDir::DataDir(Store &store, DiskCounters &counters, DataDirConfig config)
    : store_(store), counters_(counters), config_(std::move(config)) {}

DataDir::~DataDir() = default;

bool DataDir::open(std::string *error) {
    *error = "--data-dir " + config_.dir + ": this vorlume-server was built without a data directory";
    return false;
}

void DataDir::load() {}

void DataDir::close() {}

bool DataDir::record_appends(const AppendBatch &, std::string *why) {
    *why = "no data directory";
    return false;
}

bool DataDir::checkpoint(const char *) { return false; }

}  // namespace vs
