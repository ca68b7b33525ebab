// What passes the store's samples on (remote write out) sees of each: the
// series' place in the table and its labels, read only when asked for, so
// that a sample of a series already known costs no label work.
#ifndef VORLUME_SERVER_STORAGE_OBSERVER_H
#define VORLUME_SERVER_STORAGE_OBSERVER_H

#include <cstdint>
#include <memory>

#include "storage/records.h"

struct series_t;
struct append_observer_t;

namespace vs {

// A stored series as an observer is told of it: valid during the call.
class ObservedSeries {
  public:
    explicit ObservedSeries(const series_t *s) : s_(s) {}
    // Its labels, __name__ among them (labels_of): views valid during the call.
    SeriesLabels labels() const;

  private:
    const series_t *s_;
};

// Told of every sample the store takes and of every clear, under the
// store's lock, after the change is made. index is the series' place in the
// table, stable until the next clear; created is true for the first sample
// of a new series.
struct SampleObserver {
    void (*sample)(void *ctx, uint32_t index, ObservedSeries series, bool created, int64_t ts_ms, double value);
    void (*clear)(void *ctx);
    void *ctx;
};

// The store's hook (Store::set_observer) that tells a SampleObserver;
// valid while this lives.
class ObserverHook {
  public:
    explicit ObserverHook(SampleObserver observer);
    ~ObserverHook();
    ObserverHook(const ObserverHook &) = delete;
    ObserverHook &operator=(const ObserverHook &) = delete;
    const append_observer_t *get() const { return hook_.get(); }

  private:
    SampleObserver observer_;
    std::unique_ptr<append_observer_t> hook_;
};

}  // namespace vs

#endif
