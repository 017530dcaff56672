/*
 * Creates the patient table once and then answers name prefix searches over it. The constructor
 * runs CreateIfNew on a short-lived read-write connection, then opens the read-only connections,
 * each with its own prepared search statement, and lists them as idle. Search and SearchPlan
 * borrow one through a Lease, which waits while the list is empty and gives the connection back
 * when it goes out of scope. The idle list is shared between threads and guarded by mutex_. SQLite
 * errors come out as StoreError.
 */
#include "demo-backend/patient_store.h"

#include <sqlite3.h>

#include <memory>

namespace demo {
namespace {

// Kept in the file's user_version. A fresh SQLite file reads 0 there, so this must stay non-zero
// to tell a filled file from a new one.
constexpr int kSchemaVersion = 1;
// How long SQLite keeps retrying on a locked file, so a second back end can wait while the first
// one fills it.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kCreateSql =
    "CREATE TABLE patients ("
    " ur TEXT NOT NULL PRIMARY KEY,"
    " surname TEXT NOT NULL COLLATE NOCASE,"
    " given TEXT NOT NULL COLLATE NOCASE,"
    " sex TEXT NOT NULL,"
    " dob TEXT NOT NULL,"
    " address TEXT NOT NULL);";
// Same column order and collation as the search's ranges and ORDER BY, so SQLite can read the rows
// from the index already sorted.
constexpr const char* kIndexSql =
    "CREATE INDEX patients_by_name ON patients (surname COLLATE NOCASE, given COLLATE NOCASE, ur);";
constexpr const char* kInsertSql =
    "INSERT INTO patients (ur, surname, given, sex, dob, address) VALUES (?1, ?2, ?3, ?4, ?5, ?6);";

// A prefix match as a range on the NOCASE index: text starts with p exactly when
// p <= text < p + 0xFF under NOCASE, as no stored text holds the byte 0xFF.
constexpr const char* kSearchSql =
    "SELECT ur, surname, given, sex, dob, address FROM patients"
    " WHERE surname >= ?1 AND surname < ?2 AND given >= ?3 AND given < ?4"
    " ORDER BY surname, given, ur LIMIT ?5;";

// With statements still open, sqlite3_close_v2 puts off the real close until they are finalized.
struct DbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The message belongs to the latest call on db, so call this before using the connection again. db
// is null only when SQLite could not allocate a handle.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw StoreError(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one at the
// same time; for the readers, Lease ensures that.
DbHandle Open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before rc is checked: a failed open usually still returns a handle, which holds the
    // error text and has to be closed.
    DbHandle db(raw);
    if (rc != SQLITE_OK)
        Fail(db.get(), "cannot open " + path);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

void Exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(db, sql);
}

StmtHandle Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        Fail(db, "cannot prepare a query");
    }
    return StmtHandle(raw);
}

// The first column of the first row, or 0 when the query gives no row.
std::int64_t QueryInt(sqlite3* db, const char* sql) {
    StmtHandle stmt = Prepare(db, sql);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(stmt.get(), 0);
    if (rc == SQLITE_DONE)
        return 0;
    Fail(db, sql);
}

void BindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
    // A null pointer would bind SQL NULL, which matches nothing; "" is the empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // TRANSIENT makes SQLite copy the text at once. Search needs that, because the string from
    // UpperBound is gone before the statement is stepped.
    if (sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        Fail(db, "cannot bind a search value");
    }
}

// "Smi" gives "Smi" plus 0xFF: "Smith" and "smiley" sort below it, "Smo" above. An empty prefix
// gives 0xFF alone, so every name is in range.
std::string UpperBound(std::string_view prefix) {
    std::string bound(prefix);
    bound.push_back('\xff');
    return bound;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    // The text is fetched before its length, so that the byte count refers to the UTF-8 form. SQL
    // NULL becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr
               ? std::string()
               : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// One reader connection, taken from the pool for one search and given back on
// every way out of it.
class PatientStore::Lease {
  public:
    explicit Lease(const PatientStore& store) : store_(store) {
        std::unique_lock lock(store_.mutex_);
        store_.freed_.wait(lock, [&] { return !store_.idle_.empty(); });
        reader_ = store_.idle_.back();
        store_.idle_.pop_back();
    }
    ~Lease() {
        // The reset ends the read, which Search may leave unfinished, and allows new values to be
        // bound. Both calls come before the push, because another thread may take the reader as
        // soon as it is listed.
        sqlite3_reset(reader_.search);
        sqlite3_clear_bindings(reader_.search);
        {
            std::lock_guard lock(store_.mutex_);
            store_.idle_.push_back(reader_);
        }
        // Called after the lock is released, so the woken thread can take it straight away. One
        // reader came back, so one waiter is enough.
        store_.freed_.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const Reader& reader() const { return reader_; }

  private:
    const PatientStore& store_;
    Reader reader_;
};

PatientStore::PatientStore(const std::string& path, std::size_t connections,
                           std::uint32_t patientCount) {
    // Must come first: a read-only open cannot create the file, and the search cannot be prepared
    // without its table.
    CreateIfNew(path, patientCount);
    try {
        // Zero connections count as one, or the first Lease would wait forever.
        for (std::size_t i = 0; i < (connections == 0 ? 1 : connections); ++i) {
            DbHandle db = Open(path, SQLITE_OPEN_READONLY);
            StmtHandle search = Prepare(db.get(), kSearchSql);
            if (i == 0)
                patientCount_ = QueryInt(db.get(), "SELECT count(*) FROM patients;");
            all_.push_back({db.release(), search.release()});
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the readers opened so far
        // are closed here.
        for (const Reader& r : all_) {
            sqlite3_finalize(r.search);
            sqlite3_close_v2(r.db);
        }
        throw;
    }
    idle_ = all_;
}

PatientStore::~PatientStore() {
    // No search may still be running: all_ also lists the readers that are out on a lease.
    for (const Reader& r : all_) {
        sqlite3_finalize(r.search);
        sqlite3_close_v2(r.db);
    }
}

void PatientStore::CreateIfNew(const std::string& path, std::uint32_t patientCount) {
    DbHandle db = Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // IMMEDIATE takes the write lock before the look, so two back ends starting on
    // the same new file fill it once.
    Exec(db.get(), "BEGIN IMMEDIATE;");
    const std::int64_t version = QueryInt(db.get(), "PRAGMA user_version;");
    if (version == kSchemaVersion) {
        Exec(db.get(), "COMMIT;");
        return;
    }
    // Version 0 with no schema entries is a new file. Any other combination belongs to something
    // else and is left as it was; closing the connection ends the open transaction.
    if (version != 0 || QueryInt(db.get(), "SELECT count(*) FROM sqlite_schema;") != 0) {
        throw StoreError(path + " is not a demo patient file (unknown schema)");
    }
    const auto started = std::chrono::steady_clock::now();
    // Table, rows, index and version are committed together. A failure part way leaves the file
    // empty at version 0, and the next start fills it from the beginning.
    try {
        Exec(db.get(), kCreateSql);
        StmtHandle insert = Prepare(db.get(), kInsertSql);
        for (std::uint32_t i = 0; i < patientCount; ++i) {
            const Patient p = SyntheticPatient(i);
            BindText(db.get(), insert.get(), 1, p.ur);
            BindText(db.get(), insert.get(), 2, p.surname);
            BindText(db.get(), insert.get(), 3, p.given);
            BindText(db.get(), insert.get(), 4, p.sex);
            BindText(db.get(), insert.get(), 5, p.dob);
            BindText(db.get(), insert.get(), 6, p.address);
            if (sqlite3_step(insert.get()) != SQLITE_DONE)
                Fail(db.get(), "cannot insert a patient");
            sqlite3_reset(insert.get());
        }
        // The index is built once after the rows: faster than growing it row by row.
        Exec(db.get(), kIndexSql);
        Exec(db.get(), ("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";").c_str());
        Exec(db.get(), "COMMIT;");
    } catch (...) {
        // Calls SQLite directly rather than through Exec, so a failing rollback cannot replace the
        // error being rethrown.
        sqlite3_exec(db.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
    created_ = true;
    creationTime_ = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
}

SearchResult PatientStore::Search(std::string_view surnamePrefix, std::string_view givenPrefix,
                                  int limit) const {
    if (limit < 0)
        limit = 0;
    Lease lease(*this);
    sqlite3* db = lease.reader().db;
    sqlite3_stmt* stmt = lease.reader().search;
    BindText(db, stmt, 1, surnamePrefix);
    BindText(db, stmt, 2, UpperBound(surnamePrefix));
    BindText(db, stmt, 3, givenPrefix);
    BindText(db, stmt, 4, UpperBound(givenPrefix));
    // One row beyond the limit tells whether more patients matched.
    sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(limit) + 1);
    SearchResult result;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            Fail(db, "search failed");
        // With limit 20 the query gives up to 21 rows: 20 are kept and the 21st only sets more.
        // With limit 0 the first match sets more and the list stays empty.
        if (result.patients.size() == static_cast<std::size_t>(limit)) {
            result.more = true;
            break;
        }
        result.patients.push_back({ColumnText(stmt, 0), ColumnText(stmt, 1), ColumnText(stmt, 2),
                                   ColumnText(stmt, 3), ColumnText(stmt, 4), ColumnText(stmt, 5)});
    }
    return result;
}

std::string PatientStore::SearchPlan() const {
    Lease lease(*this);
    sqlite3* db = lease.reader().db;
    // Explains the same query text without running it, so the parameters can stay unbound. Column
    // 3 of each row is the readable step.
    StmtHandle plan = Prepare(db, (std::string("EXPLAIN QUERY PLAN ") + kSearchSql).c_str());
    std::string out;
    int rc;
    while ((rc = sqlite3_step(plan.get())) == SQLITE_ROW) {
        out += ColumnText(plan.get(), 3);
        out += '\n';
    }
    if (rc != SQLITE_DONE)
        Fail(db, "cannot explain the search");
    return out;
}

}  // namespace demo
