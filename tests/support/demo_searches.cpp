/*
 * Builds one candidate search from each distinct surname and given name, works out by prefix which
 * patients it can find, and keeps it only if no search kept earlier can find any of them.
 */
#include "tests/support/demo_searches.h"

#include <set>
#include <utility>

#include "demo-backend/synthetic_patients.h"

namespace testsupport {
namespace {

// Changes ASCII letters only.
std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && Upper(text.substr(0, prefix.size())) == Upper(prefix);
}

}  // namespace

// The back end matches both parts as prefixes ("Smith,John" also finds
// "Smithers,John"), so the answers are worked out the same way here.
std::vector<DemoSearch> DisjointDemoSearches() {
    std::vector<demo::Patient> all;
    all.reserve(demo::kSyntheticPatientCount);
    for (std::uint32_t i = 0; i < demo::kSyntheticPatientCount; ++i)
        all.push_back(demo::SyntheticPatient(i));
    // Removes duplicate names and fixes the order in which searches claim patients.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& p : all) pairs.emplace(p.surname, p.given);

    std::set<std::string> taken;
    std::vector<DemoSearch> searches;
    for (const auto& [surname, given] : pairs) {
        DemoSearch s{surname + "," + given, {}};
        bool clash = false;
        for (const auto& p : all) {
            if (StartsWithNoCase(p.surname, surname) && StartsWithNoCase(p.given, given)) {
                clash = clash || taken.count(p.ur) != 0;
                s.patients[p.ur] = Upper(p.given) + " " + p.surname;
            }
        }
        // If "Smith,John" is kept, it has also claimed the patients named "Smithers,John", so that
        // later pair is dropped.
        if (clash)
            continue;
        // Only a kept search claims its patients; a dropped one blocks nothing after it.
        for (const auto& [ur, name] : s.patients) taken.insert(ur);
        searches.push_back(std::move(s));
    }
    return searches;
}

}  // namespace testsupport
