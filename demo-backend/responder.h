#pragma once
// What the demo back end answers: one reply frame for each request frame. The
// decision lives here, apart from the sockets, so it is tested without a network.
//
// Replies (fields by index; the last field is always the request's field 0):
//   USERIDQ  type 2: 4 "ok" or "bad password", 11 the access level handed out
//            (empty on refusal); 13 fields in all.
//   PATQ     type 5: 2 n = 4 * rows + 2, 3 rows, 4 "MORE" or "END", then four
//            fields per patient from field 5 (UR, "Surname,Given", "M 12/03/1950",
//            address). Only for an access level this back end handed out.
//   anything else, or PATQ without a known access level: type 7, field 2 a reason.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "demo-backend/patient_store.h"

namespace demo {

inline constexpr int kLoginReplyType = 2;
inline constexpr int kPatientListReplyType = 5;
inline constexpr int kNotServedReplyType = 7;

inline constexpr int kDefaultRecordCount = 20;
inline constexpr int kMaxRecordCount = 100;
inline constexpr std::size_t kDefaultAccessCapacity = 4096;

struct Credentials {
    std::string User = "demo";
    std::string Password = "demo";
};

// Equal texts, in a time that does not depend on where the first difference lies.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

// The access levels handed out at login, at most capacity of them: the oldest is
// forgotten first. Thread-safe.
class AccessLevels {
  public:
    explicit AccessLevels(std::size_t capacity);
    // A new random level (16 lowercase hex digits), remembered.
    std::string Issue();
    bool Known(std::string_view level) const;

  private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> known_;
};

// Told of every accepted login, with the terminal id the request carried; it
// runs on the thread that answers and must not throw.
using LoginObserver = std::function<void(std::string_view terminalId)>;
// Told of every patient search before it is answered, with its text as sent;
// same rules.
using SearchObserver = std::function<void(std::string_view text)>;

class Responder {
  public:
    Responder(const PatientStore& store, Credentials credentials,
              std::size_t accessCapacity = kDefaultAccessCapacity, LoginObserver onLogin = {},
              SearchObserver onSearch = {});

    // The reply frame (STX ... ETX) to the request's fields, field 0 first. Any
    // field list is answered, an empty one included. Throws StoreError when the
    // patient file fails.
    std::string Answer(const std::vector<std::string>& request);

  private:
    std::vector<std::string> Login(const std::vector<std::string>& request);
    std::vector<std::string> PatientList(const std::vector<std::string>& request) const;

    const PatientStore& store_;
    Credentials credentials_;
    AccessLevels levels_;
    LoginObserver onLogin_;
    SearchObserver onSearch_;
};

}  // namespace demo
