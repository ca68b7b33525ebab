// Query engine: the PromQL subset parser, series selection, sample
// evaluation, and the instant and range answers.
#include "internal.h"
