// Snapshot documents into a small store: the result agrees with the
// reader's verdict and with the counters, nothing stored is broken, and the
// labels read back through the listings.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static vorlume_db *db = vorlume_create(64, 3);
    vorlume_clear(db);
    std::string doc((const char *)data, size);

    size_t len = strlen(doc.c_str());  // the operation reads up to the first zero byte
    yyjson_doc *parsed = yyjson_read(doc.c_str(), len, 0);
    bool valid = parsed != nullptr && len > 0;
    yyjson_doc_free(parsed);

    int rc = vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000000000);
    if (!valid) {
        FUZZ_CHECK(rc == -1, "invalid text gave %d", rc);
        FUZZ_CHECK(strncmp(vorlume_last_error(), "vorlume_ingest_snapshot_json: ", 30) == 0, "%s",
                   vorlume_last_error());
        FUZZ_CHECK(db->series_count == 0, "%u series after a refused text", db->series_count);
        fuzz_check_store(db, 0);
        return 0;
    }
    FUZZ_CHECK(rc >= 0, "valid text gave %d: %s", rc, vorlume_last_error());
    fuzz_check_store(db, (uint64_t)rc);

    // A second ingestion of the same document stores as many samples again
    // when the table did not fill up (the first one created every series).
    if (db->series_count < db->max_series) {
        int again = vorlume_ingest_snapshot_json(db, doc.c_str(), 1700000060000);
        FUZZ_CHECK(again == rc, "second ingestion stored %d, first %d", again, rc);
        fuzz_check_store(db, 2 * (uint64_t)rc);
    }
    yyjson_doc_free(fuzz_check_answer(db, vorlume_get_label_names(db), ANSWER_NAMES));
    yyjson_doc_free(fuzz_check_answer(db, vorlume_get_label_values(db, "__name__"), ANSWER_VALUES));
    return 0;
}
