/*
 * Tests the synthetic patient generator and the SQLite-backed store whose contents are checked
 * against it. Each fixture test gets a database path of its own, so the first PatientStore opened
 * there creates and fills the file, and a later one on the same path reuses it. Search results are
 * compared with the generator's output or with a plain prefix test written here, not with stored
 * expectations. The closing tests hand the constructor a file it must refuse or a path it cannot
 * create, and expect StoreError.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <string>

#include "demo-backend/patient_store.h"
#include "demo-backend/synthetic_patients.h"
#include "tests/unit/demo_backend_test_files.h"

namespace demo {
namespace {

// Compares byte by byte from the front. An empty prefix matches any text, which lets the search
// cases leave a name blank and still run both checks.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    // Must come before the loop, which indexes text by positions of prefix.
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The cast matters for bytes from 0x80 up: where char is signed they are negative, and
        // std::tolower is undefined for negative values other than EOF.
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

TEST(DemoSyntheticPatients, AreDeterministicAndWellFormed) {
    std::set<std::string> urs;
    for (std::uint32_t i = 0; i < kSyntheticPatientCount; ++i) {
        const Patient p = SyntheticPatient(i);
        // insert gives false in second when the value is already in the set, so the first repeated
        // number stops the test and names its index.
        ASSERT_TRUE(urs.insert(p.ur).second) << "UR number repeated at " << i;
        ASSERT_TRUE(p.sex == "M" || p.sex == "F");
        // The length is settled before the next line indexes the text. Ten characters with a slash
        // in third place fit a shape like 01/02/1990.
        ASSERT_EQ(p.dob.size(), 10u);
        ASSERT_EQ(p.dob[2], '/');
        ASSERT_FALSE(p.surname.empty());
        ASSERT_FALSE(p.given.empty());
        for (const std::string* text : {&p.ur, &p.surname, &p.given, &p.address}) {
            for (const char ch : *text) {
                // Holds whether char is signed or not: a byte such as 0xe9 fails the first
                // comparison when negative and the second when positive.
                ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << "not printable ASCII: " << *text;
            }
        }
        ASSERT_EQ(p.surname.find(','), std::string::npos);
        ASSERT_EQ(p.given.find(','), std::string::npos);
    }
    EXPECT_EQ(SyntheticPatient(42).ur, SyntheticPatient(42).ur);
    EXPECT_EQ(SyntheticPatient(42).address, SyntheticPatient(42).address);
}

class DemoPatientStore : public ::testing::Test {
  protected:
    // Belongs to the fixture, so it outlives the stores local to a test body: they are gone before
    // the file is removed.
    TempDbFile file_;
};

TEST_F(DemoPatientStore, FillsANewFileOnceAndReopensIt) {
    {
        // The inner block destroys this store before the next one opens the path, so the second
        // sees only what was left on disk.
        PatientStore store(file_.Path(), 2);
        EXPECT_TRUE(store.Created());
        EXPECT_EQ(store.PatientCount(), kSyntheticPatientCount);
    }
    PatientStore again(file_.Path(), 2);
    EXPECT_FALSE(again.Created());
    // An unchanged count shows that reopening did not insert the patients a second time.
    EXPECT_EQ(again.PatientCount(), kSyntheticPatientCount);
}

TEST_F(DemoPatientStore, SearchUsesTheNameIndex) {
    PatientStore store(file_.Path(), 1);
    const std::string plan = store.SearchPlan();
    // rfind with position 0 looks only at the start of the text, so this is a "starts with" check
    // on SQLite's query plan.
    EXPECT_EQ(plan.rfind("SEARCH patients USING ", 0), 0u) << plan;
    // The two bounds show a prefix being searched as a range of surnames within the index.
    EXPECT_NE(plan.find("INDEX patients_by_name (surname>? AND surname<?)"), std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
    // A temporary B-tree in the plan would mean a separate sort; without it the rows come from the
    // index already in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(DemoPatientStore, FindsSurnamePrefixesIgnoringCase) {
    PatientStore store(file_.Path(), 1);
    struct Case {
        const char* surname;
        const char* given;
    };
    // Prefixes of names in the synthetic lists, in several letter cases.
    const Case cases[] = {{"smith", ""},   {"SMITHE", ""}, {"o'b", ""}, {"Van der", ""},
                          {"Nguyen", "m"}, {"li", "M"},    {"", "Zoe"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.surname) + "," + c.given);
        const SearchResult found = store.Search(c.surname, c.given, 100);
        // Without this an empty result would pass, since the loop below would check nothing.
        ASSERT_FALSE(found.patients.empty());
        for (const Patient& p : found.patients) {
            EXPECT_TRUE(StartsWithNoCase(p.surname, c.surname)) << p.surname;
            EXPECT_TRUE(StartsWithNoCase(p.given, c.given)) << p.given;
        }
    }
}

TEST_F(DemoPatientStore, FindsEveryMatchInNameOrder) {
    PatientStore store(file_.Path(), 1);
    // Counted from the generator, independently of the store's own query.
    std::size_t expected = 0;
    for (std::uint32_t i = 0; i < kSyntheticPatientCount; ++i) {
        if (StartsWithNoCase(SyntheticPatient(i).surname, "Smithe"))
            ++expected;
    }
    ASSERT_GT(expected, 0u);
    // The limit has to be above the expected count, or the result would be cut short and more
    // would be set.
    const SearchResult found = store.Search("smithe", "", 1000);
    EXPECT_EQ(found.patients.size(), expected);
    EXPECT_FALSE(found.more);
    for (std::size_t i = 1; i < found.patients.size(); ++i) {
        // Comparing given names alone stands for name order only while the matches share one
        // surname; a second surname under the prefix could start again at an earlier given name.
        EXPECT_LE(found.patients[i - 1].given, found.patients[i].given);
    }
}

TEST_F(DemoPatientStore, StopsAtTheLimitAndSaysMore) {
    PatientStore store(file_.Path(), 1);
    const SearchResult five = store.Search("S", "", 5);
    EXPECT_EQ(five.patients.size(), 5u);
    EXPECT_TRUE(five.more);
    EXPECT_TRUE(store.Search("S", "", 0).patients.empty());
    // SQLite itself reads a negative LIMIT as no limit, so -1 must be handled apart to give an
    // empty result.
    EXPECT_TRUE(store.Search("S", "", -1).patients.empty());
}

TEST_F(DemoPatientStore, HostileTextsFindNothingAndChangeNothing) {
    PatientStore store(file_.Path(), 1);
    // Texts that would match, end or change a query if they were spliced into it.
    const std::string cases[] = {"%",
                                 "_",
                                 "S%",
                                 "_mith",
                                 "'",
                                 "' OR '1'='1",
                                 "'; DROP TABLE patients; --",
                                 "\\",
                                 std::string("Smith\0x", 7),
                                 "\xff",
                                 std::string(70000, 'S')};
    // The text built with length 7 keeps its NUL and the x after it. Cut at the NUL it would
    // become "Smith", which does match patients.
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_TRUE(store.Search(text, "", 100).patients.empty());
        // The surname matches by itself, so an empty result here is due to the given name text.
        EXPECT_TRUE(store.Search("Smith", text, 100).patients.empty());
    }
    // Counts through a fresh store on the same file, which shows that the table and its rows are
    // still there.
    EXPECT_EQ(PatientStore(file_.Path(), 1).PatientCount(), kSyntheticPatientCount);
}

TEST_F(DemoPatientStore, RefusesAFileThatIsNotOurs) {
    {
        // The block closes the stream, and so flushes the text to disk, before the store opens the
        // file.
        std::ofstream out(file_.Path());
        out << "this is not a database, just text that is long enough to have a header......\n";
    }
    EXPECT_THROW(PatientStore(file_.Path(), 1), StoreError);
}

TEST_F(DemoPatientStore, RefusesADatabaseOfAnotherSchema) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.Path().c_str(), &db), SQLITE_OK);
    // The file is now a valid SQLite database, so the refusal must come from its tables and not
    // from its format.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE results (id INTEGER);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_THROW(PatientStore(file_.Path(), 1), StoreError);
}

TEST(DemoPatientStoreOpen, ReportsAFileThatCannotBeCreated) {
    // SQLite can create a missing file but not a missing directory, so the open fails. No
    // temporary file is needed, hence no fixture.
    EXPECT_THROW(PatientStore("/nonexistent-dir/velmora-demo.db", 1), StoreError);
}

}  // namespace
}  // namespace demo
