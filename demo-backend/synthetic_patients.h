#pragma once
// The demo patients: made up from name lists by a fixed-seed generator, so the
// same index always gives the same patient, on every machine.
#include <cstdint>
#include <string>

namespace demo {

struct Patient {
    std::string ur;       // UR number, seven digits, unique per index
    std::string surname;  // "O'Brien"
    std::string given;    // "Mary"
    std::string sex;      // "M" or "F"
    std::string dob;      // "12/03/1950" (dd/mm/yyyy)
    std::string address;  // "12 Wattle St, Carlton"
};

inline constexpr std::uint32_t kSyntheticPatientCount = 10000;

// The patient at index (0 .. 8,999,999 gives distinct UR numbers).
Patient SyntheticPatient(std::uint32_t index);

}  // namespace demo
