#pragma once
// Searches of the demo back end's patients for tools and tests that drive many
// browsers at once and must tell each browser's rows from another's.
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One browser's search: "Surname,Given", and the patients the demo back end
// may answer it with (UR number -> name as the grid shows it).
struct DemoSearch {
    std::string text;
    std::map<std::string, std::string> patients;
};

// Searches of the demo back end's synthetic patients (all of them) whose
// possible answers share no patient, so that a row on the wrong browser's page
// cannot pass for one of its own; in the order of their texts.
std::vector<DemoSearch> DisjointDemoSearches();

}  // namespace testsupport
