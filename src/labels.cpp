// Label metadata: the label names of the store and the values of one label.
#include "internal.h"
