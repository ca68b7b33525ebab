// Snapshot ingestion: snapshot documents, metric entries and the machine
// sections.
#include "internal.h"
