/*
 * Turns the fields of one request into one reply frame. Answer picks a handler by keyword; the
 * handler returns the inner fields, and Answer puts the request's identifier at both ends. A
 * correct login is given a random access level, and a patient list is served only for a level that
 * AccessLevels still remembers, so a client has to log in before it searches.
 */
#include "demo-backend/responder.h"

#include <charconv>
#include <random>

#include "demo-backend/request_frame.h"

namespace demo {
namespace {

// Request fields: 0 identifier, 1 keyword, 2 count, data from 3 on.
constexpr std::size_t kLoginUser = 3;
constexpr std::size_t kLoginPassword = 4;
constexpr std::size_t kLoginTerminal = 5;
constexpr std::size_t kSearchText = 3;
constexpr std::size_t kSearchRecordCount = 5;
constexpr std::size_t kSearchAccessLevel = 7;

// Counts the two identifier fields that Answer adds, so Login itself builds 11.
constexpr std::size_t kLoginReplyFields = 13;

// A field the request does not have reads as empty, so short requests need no length checks
// elsewhere.
std::string_view FieldAt(const std::vector<std::string>& fields, std::size_t index) {
    return index < fields.size() ? std::string_view(fields[index]) : std::string_view();
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The rows asked for: a number from 1 up, capped; anything else gets the default.
int RecordCount(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "7" gives 7 and "500" gives 100; "", "0", "12x" and a number too large for int give 20.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
        return kDefaultRecordCount;
    }
    return value > kMaxRecordCount ? kMaxRecordCount : value;
}

std::vector<std::string> NotServed(std::string_view reason) {
    return {std::to_string(kNotServedReplyType), std::string(reason)};
}

}  // namespace

// The loop runs over the expected length whatever was given, with missing bytes taken as 0. The
// length check feeds into diff, so a longer text that begins with the expected one is still
// unequal.
bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
    unsigned diff = given.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0;
}

// At least 1, because with capacity 0 Issue would take the front of an empty queue.
AccessLevels::AccessLevels(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::string AccessLevels::Issue() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::lock_guard lock(mutex_);
    std::random_device source;
    std::string level;
    // Draws again on a duplicate. The same level twice in order_ but once in known_ would be
    // forgotten when its older entry is dropped.
    do {
        level.clear();
        // Each 32-bit draw gives eight hex digits, lowest four bits first.
        for (int word = 0; word < 2; ++word) {
            std::uint32_t bits = source();
            for (int i = 0; i < 8; ++i, bits >>= 4) level.push_back(kHex[bits & 0xF]);
        }
    } while (known_.count(level) != 0);
    // order_ and known_ hold the same levels, so an old one leaves both before the new one enters.
    if (order_.size() == capacity_) {
        known_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(level);
    known_.insert(level);
    return level;
}

// An empty level is never issued, so a request without that field is refused.
bool AccessLevels::Known(std::string_view level) const {
    std::lock_guard lock(mutex_);
    return known_.count(std::string(level)) != 0;
}

Responder::Responder(const PatientStore& store, Credentials credentials, std::size_t accessCapacity,
                     LoginObserver onLogin, SearchObserver onSearch)
    : store_(store),
      credentials_(std::move(credentials)),
      levels_(accessCapacity),
      onLogin_(std::move(onLogin)),
      onSearch_(std::move(onSearch)) {}

std::string Responder::Answer(const std::vector<std::string>& request) {
    const std::string_view keyword = FieldAt(request, 1);
    std::vector<std::string> reply;
    if (keyword == "USERIDQ") {
        reply = Login(request);
    } else if (keyword == "PATQ") {
        reply = PatientList(request);
    } else {
        reply = NotServed("request not served by the demo back end");
    }
    const std::string identifier(FieldAt(request, 0));
    // This shifts the handler's fields by one: its reply[3] is sent as field 4.
    reply.insert(reply.begin(), identifier);
    reply.push_back(identifier);
    return BuildFrame(reply);
}

// Fields 1 .. 11 of the login reply; Answer adds field 0 and the identifier.
std::vector<std::string> Responder::Login(const std::vector<std::string>& request) {
    // Both comparisons always run, so the time does not tell which one failed.
    const bool userOk = ConstantTimeEqual(FieldAt(request, kLoginUser), credentials_.User);
    const bool passwordOk =
        ConstantTimeEqual(FieldAt(request, kLoginPassword), credentials_.Password);
    // Entries not set below are sent as empty fields, so a refusal has as many fields as an
    // acceptance.
    std::vector<std::string> reply(kLoginReplyFields - 2);
    reply[0] = std::to_string(kLoginReplyType);
    if (userOk && passwordOk) {
        reply[1] = "Demo User";
        reply[2] = "DEMO";
        reply[3] = "ok";
        reply[10] = levels_.Issue();
        if (onLogin_)
            onLogin_(FieldAt(request, kLoginTerminal));
    } else {
        reply[3] = "bad password";
    }
    return reply;
}

std::vector<std::string> Responder::PatientList(const std::vector<std::string>& request) const {
    if (!levels_.Known(FieldAt(request, kSearchAccessLevel))) {
        return NotServed("access level not recognised");
    }
    // "Smi" looks up surnames; "Smith,Jo" surname and given name, both as prefixes.
    if (onSearch_)
        onSearch_(FieldAt(request, kSearchText));
    const std::string_view text = TrimBlanks(FieldAt(request, kSearchText));
    const std::size_t comma = text.find(',');
    // Without a comma the whole text is the surname. " Smith , Jo" gives "Smith" and "Jo"; ",Jo"
    // leaves the surname empty, which matches all surnames. Only the first comma splits.
    const std::string_view surname = TrimBlanks(text.substr(0, comma));
    const std::string_view given =
        comma == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(comma + 1));
    const SearchResult found =
        store_.Search(surname, given, RecordCount(FieldAt(request, kSearchRecordCount)));

    std::vector<std::string> reply;
    reply.reserve(4 + 4 * found.patients.size() + 1);
    reply.push_back(std::to_string(kPatientListReplyType));
    // Counts the fields after this one, up to the last patient's address: the row count, MORE or
    // END, and four per patient. Three patients give 14.
    reply.push_back(std::to_string(4 * found.patients.size() + 2));
    reply.push_back(std::to_string(found.patients.size()));
    reply.push_back(found.more ? "MORE" : "END");
    for (const Patient& p : found.patients) {
        reply.push_back(p.ur);
        reply.push_back(p.surname + "," + p.given);
        reply.push_back(p.sex + " " + p.dob);
        reply.push_back(p.address);
    }
    return reply;
}

}  // namespace demo
