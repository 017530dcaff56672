/*
 * Builds one made-up patient from nothing but an index. Arithmetic turns the index into the UR
 * number, and the index also seeds a private generator that chooses name, sex, birth date and
 * address from the tables below. The generator lives for one call and the tables are constant, so
 * no state is shared between calls. Changing a table or the seed changes the people behind
 * existing indexes, though not their UR numbers.
 */
#include "demo-backend/synthetic_patients.h"

#include <cstdio>
#include <iterator>
#include <string_view>

namespace demo {
namespace {

// Some entries hold an apostrophe, a space or an inner capital ("O'Brien", "Van der Berg",
// "McKenzie"), so code that takes surnames must not count on plain letters.
constexpr std::string_view kSurnames[] = {
    "Smith",    "Smithers", "Smithson",  "Jones",       "Williams", "Brown",     "Wilson",
    "Taylor",   "Johnson",  "White",     "Martin",      "Anderson", "Thompson",  "Nguyen",
    "Thomas",   "Walker",   "Harris",    "Lee",         "Ryan",     "Robinson",  "Kelly",
    "King",     "Davis",    "Wright",    "Evans",       "Roberts",  "Green",     "Hall",
    "Wood",     "Jackson",  "Clarke",    "Patel",       "Khan",     "Lewis",     "James",
    "Phillips", "Mitchell", "Turner",    "Cooper",      "Hill",     "Ward",      "Morris",
    "Moore",    "Clark",    "Baker",     "Harrison",    "Morgan",   "Young",     "Allen",
    "Scott",    "Edwards",  "Hughes",    "Campbell",    "Stewart",  "Murphy",    "O'Brien",
    "O'Connor", "D'Angelo", "MacDonald", "McKenzie",    "Russo",    "Rossi",     "Papadopoulos",
    "Chen",     "Wang",     "Li",        "Zhang",       "Liu",      "Singh",     "Kaur",
    "Tran",     "Le",       "Pham",      "Kim",         "Park",     "Sato",      "Tanaka",
    "Novak",    "Kowalski", "Schmidt",   "Muller",      "Fischer",  "Weber",     "Dubois",
    "Lambert",  "Garcia",   "Martinez",  "Lopez",       "Gonzalez", "Rodriguez", "Fernandez",
    "Silva",    "Santos",   "Costa",     "Ferreira",    "Jensen",   "Hansen",    "Larsen",
    "Nielsen",  "Berg",     "Lindqvist", "Olsen",       "Murray",   "Ross",      "Hamilton",
    "Graham",   "Fraser",   "Kennedy",   "Gordon",      "Reid",     "Shaw",      "Webb",
    "Price",    "Bennett",  "Gray",      "Cox",         "Fisher",   "Marshall",  "Hunt",
    "Foster",   "Mills",    "Ellis",     "Van der Berg"};

constexpr std::string_view kMaleGiven[] = {
    "James",  "John",    "Robert", "Michael", "William", "David",   "Richard", "Joseph",
    "Thomas", "Charles", "Daniel", "Matthew", "Anthony", "Mark",    "Paul",    "Steven",
    "Andrew", "Kenneth", "Joshua", "Kevin",   "Brian",   "George",  "Edward",  "Ronald",
    "Peter",  "Jack",    "Oliver", "Noah",    "Liam",    "Lucas",   "Ethan",   "Samuel",
    "Henry",  "Leo",     "Arjun",  "Wei",     "Minh",    "Hiroshi", "Luca",    "Mateo"};

constexpr std::string_view kFemaleGiven[] = {
    "Mary",    "Patricia",  "Jennifer", "Linda",  "Elizabeth", "Barbara", "Susan",  "Jessica",
    "Sarah",   "Karen",     "Nancy",    "Lisa",   "Margaret",  "Betty",   "Sandra", "Ashley",
    "Dorothy", "Kimberly",  "Emily",    "Donna",  "Michelle",  "Carol",   "Amanda", "Melissa",
    "Deborah", "Charlotte", "Amelia",   "Olivia", "Isla",      "Mia",     "Ava",    "Grace",
    "Chloe",   "Zoe",       "Priya",    "Mei",    "Linh",      "Yuki",    "Sofia",  "Ana"};

constexpr std::string_view kStreets[] = {
    "Wattle", "Acacia",  "Banksia", "Church", "High",     "Station", "Park",      "Victoria",
    "Albert", "Railway", "Queen",   "King",   "George",   "William", "Elizabeth", "Bridge",
    "Mill",   "Chapel",  "Gum",     "Ocean",  "Hillside", "Lake",    "Orchard",   "Riverside"};

constexpr std::string_view kStreetKinds[] = {"St", "Rd", "Ave", "Ct", "Cres", "Pde"};

constexpr std::string_view kSuburbs[] = {
    "Carlton",   "Fitzroy",   "Richmond",   "Brunswick", "Footscray", "Coburg",   "Preston",
    "Kew",       "Hawthorn",  "Camberwell", "Box Hill",  "Geelong",   "Ballarat", "Bendigo",
    "Frankston", "Dandenong", "Ringwood",   "Werribee",  "Sunbury",   "Mildura"};

// SplitMix64: small, fast and fully determined by its seed.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        // The state just steps by this odd constant; the mixing works on the copy z. Both count on
        // unsigned 64-bit arithmetic wrapping round.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1, so n must not be 0.
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
    template <typename List>
    std::string Pick(const List& list) {
        // The list's length is the divisor, so one added entry can change picks throughout: a draw
        // of 25 gives entry 1 of 24 but entry 0 of 25.
        return std::string(list[Below(static_cast<std::uint32_t>(std::size(list)))]);
    }

  private:
    std::uint64_t state_;
};

}  // namespace

Patient SyntheticPatient(std::uint32_t index) {
    // Widened before the shift so that no bits are lost and each index has its own seed; in 32
    // bits index 4096 would shift to 0 and share the seed of index 0.
    Draw draw(0x76656c6d6f7261ULL ^ (static_cast<std::uint64_t>(index) << 20));
    Patient p;
    // 7919 shares no factor with 9000000, so the remainders do not repeat before index 9000000.
    // Index 1 gives 1007919; index 1137 gives 9003903, which wraps to 3903 and so 1003903. From
    // index 542363 on the product needs 64 bits.
    p.ur = std::to_string(1000000 + (static_cast<std::uint64_t>(index) * 7919) % 9000000);
    p.surname = draw.Pick(kSurnames);
    const bool female = draw.Below(2) == 0;
    p.sex = female ? "F" : "M";
    p.given = female ? draw.Pick(kFemaleGiven) : draw.Pick(kMaleGiven);
    char dob[16];
    // Days stop at 28 so that any month, February included, makes a real date; years run from 1925
    // to 2022.
    std::snprintf(dob, sizeof dob, "%02u/%02u/%04u", draw.Below(28) + 1, draw.Below(12) + 1,
                  1925 + draw.Below(98));
    p.dob = dob;
    p.address = std::to_string(draw.Below(299) + 1) + " " + draw.Pick(kStreets) + " " +
                draw.Pick(kStreetKinds) + ", " + draw.Pick(kSuburbs);
    return p;
}

}  // namespace demo
