// The store's append observer seen through storage/; see observer.h.
#include "storage/observer.h"

#include "internal.h"
#include "storage/store.h"

namespace vs {

SeriesLabels ObservedSeries::labels() const { return labels_of(*s_); }

namespace {

// ctx is the hook's own SampleObserver; the callee gets that observer's ctx instead.
void on_sample(void *ctx, uint32_t index, const series_t *series, bool created, int64_t ts_ms, double value) {
    const auto *o = static_cast<const SampleObserver *>(ctx);
    o->sample(o->ctx, index, ObservedSeries(series), created, ts_ms, value);
}

void on_clear(void *ctx) {
    const auto *o = static_cast<const SampleObserver *>(ctx);
    o->clear(o->ctx);
}

}  // namespace

// hook_ keeps the address of the member observer_, not of the argument, so the object must stay in
// place while the store uses the hook.
ObserverHook::ObserverHook(SampleObserver observer)
    : observer_(observer),
      hook_(std::make_unique<append_observer_t>(append_observer_t{on_sample, on_clear, &observer_})) {}

// Defined here because unique_ptr needs append_observer_t complete to delete it, and the header
// only declares it.
ObserverHook::~ObserverHook() = default;

}  // namespace vs
