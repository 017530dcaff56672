#pragma once
// The demo patients in a SQLite file. The file is created and filled on first
// open; afterwards it is only read, through a small pool of connections so that
// searches on different threads run side by side.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "demo-backend/synthetic_patients.h"

struct sqlite3;
struct sqlite3_stmt;

namespace demo {

// The file cannot be opened, created or read, or is not a demo patient file.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SearchResult {
    std::vector<Patient> patients;
    bool more = false;  // further patients matched beyond the limit
};

class PatientStore {
  public:
    // Opens path; when the file is new or empty, creates the table and its name
    // index and fills it with patientCount synthetic patients, all in one
    // transaction. connections: the most searches that run at once (>= 1).
    // Throws StoreError when the file cannot be used, e.g. it is not a SQLite
    // file or holds tables of another schema.
    PatientStore(const std::string& path, std::size_t connections,
                 std::uint32_t patientCount = kSyntheticPatientCount);
    ~PatientStore();
    PatientStore(const PatientStore&) = delete;
    PatientStore& operator=(const PatientStore&) = delete;

    // Whether this open created the file's contents, and how long that took.
    bool Created() const { return created_; }
    std::chrono::microseconds CreationTime() const { return creationTime_; }
    std::int64_t PatientCount() const { return patientCount_; }

    // At most limit patients whose surname starts with surnamePrefix and whose
    // given name starts with givenPrefix, ASCII letter case ignored, in name
    // order. The prefixes are bound as values: no text can change the query.
    // limit < 0 counts as 0. Safe to call from many threads at once; blocks while
    // every connection is busy. Throws StoreError when SQLite fails.
    SearchResult Search(std::string_view surnamePrefix, std::string_view givenPrefix,
                        int limit) const;

    // SQLite's plan for the search query, one step per line ("SEARCH patients USING ...").
    std::string SearchPlan() const;

  private:
    struct Reader {
        sqlite3* db = nullptr;
        sqlite3_stmt* search = nullptr;
    };
    class Lease;

    void CreateIfNew(const std::string& path, std::uint32_t patientCount);

    bool created_ = false;
    std::chrono::microseconds creationTime_{0};
    std::int64_t patientCount_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable freed_;
    mutable std::vector<Reader> idle_;
    std::vector<Reader> all_;
};

}  // namespace demo
