#pragma once
// The per-browser user session: the TCP client and the message object through
// which one user talks to the back-end results server, the patient details the
// page took from the last patient-details reply, and the exchange itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/tcpclient.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/compactstring.h"
#include "platform/rtl/text.h"
#include "platform/web/session/usersessionbase.h"
#include "protocol/dorvantachatunit.h"

struct TPatientDetails {
    rtl::CompactString UrNumber;
    rtl::CompactString Surname;
    rtl::CompactString GivenName;
    rtl::CompactString Gender;
    rtl::CompactString DOB;
    rtl::CompactString Address;
};

struct TDoctorDetails {
    rtl::CompactString IDNumber;
    rtl::CompactString ProviderNumber;
    rtl::CompactString Surname;
    rtl::CompactString GivenName;
    rtl::CompactString Address;
    rtl::CompactString Phone;
    rtl::CompactString Fax;
};

// The back end's TCP port, a constant of the program.
inline constexpr std::int32_t kBackendPort = 24150;

// The outcome of TIWUserSession::ExchangeMessage, as the system numbers it.
// Only Ok is success. A close by the back end before a complete reply raises
// instead of returning an outcome, so no exchange ends with the code of an
// unfinished reading.
enum class ExchangeOutcome : std::int32_t {
    Ok = 99,             // a complete reply with the echo, within the limit
    NoConnection = -1,   // every connect try failed
    NotSent = -2,        // the request was not built or sent
    NoEcho = -10,        // five attempts, none echoed
    Late = -9999,        // the echo came, the limit passed
};
static_assert(static_cast<std::int32_t>(ExchangeOutcome::Ok) == 99);
static_assert(static_cast<std::int32_t>(ExchangeOutcome::NoConnection) == -1);
static_assert(static_cast<std::int32_t>(ExchangeOutcome::NotSent) == -2);
static_assert(static_cast<std::int32_t>(ExchangeOutcome::NoEcho) == -10);
static_assert(static_cast<std::int32_t>(ExchangeOutcome::Late) == -9999);

// ResponseMsgType before a complete reply, and for a reply whose field 1 is not a number.
inline constexpr std::int32_t kNoReplyType = -1;
inline constexpr std::int32_t kReplyTypeNotANumber = 15;

// The back end's address (VELMORA_BACKEND_HOST), set at start-up; tests point
// sessions at a stand-in back end. Throws rtl::Exception naming the setting
// when the value is not a dotted IPv4 address, and keeps the address it had.
void ConfigureBackend(std::string_view dottedIPv4);
// The address exchanges leave from (VELMORA_BACKEND_SOURCE; empty: the
// system's choice). Throws rtl::Exception naming the setting when the value is
// not a dotted IPv4 address or not an address of this machine.
void ConfigureBackendSource(std::string_view dottedIPv4);
// The address every exchange from now on goes to, and the one it leaves from
// (empty: the system's choice).
rtl::String ConfiguredBackendAddress();
std::string ConfiguredBackendSource();

// The process-wide endpoint settings, as one copy taken under their lock.
struct BackendEndpoint {
    rtl::String BackendHost;
    std::vector<std::int32_t> BackendPorts;
    std::int32_t BackendPortCount;
    std::int32_t BackendPortIndex;
};
BackendEndpoint BackendEndpointNow();

// What an exchange depends on beyond the back end, so that tests can run its
// limits in milliseconds. The defaults are the system's.
struct ExchangeSettings {
    // Local time for the message identifiers, monotonic time for the reply limit.
    const rtl::Clock* clock = &rtl::SystemClock();
    // A reading that lasts longer than this ends (ExchangeOutcome::Late, or a
    // new attempt without the echo); exactly this long is not over.
    std::chrono::milliseconds replyLimit{45'000};
    // A reading ends as the limit does once it has taken more than replyByteCap
    // bytes, or once the fields it left cost more than replyCostCap to hold
    // (TMMessage::HeldCost: a byte per character and an offset per field).
    std::size_t replyByteCap = 16u << 20;
    std::size_t replyCostCap = 16u << 20;
    // The pause after a failed connect try, and how it is taken.
    std::chrono::milliseconds retryPause{200};
    std::function<void(std::chrono::milliseconds)> pause;  // empty: rtl::Sleep
};

// What one exchange came to, for the service's log and metrics; it holds no
// field of the request or the reply.
struct ExchangeReport {
    std::optional<ExchangeOutcome> outcome;  // none when an error escaped
    std::string error;                       // that error's message
    int attempts = 0;
    std::chrono::nanoseconds took{};
    std::string backend;  // host:port of the last connection tried
};
// Process-wide, set once at start-up before any session exists: `done` is
// told of the end of every exchange, `connectFailed` of every connect try
// that failed. Either may be empty.
void SetExchangeObservers(std::function<void(const ExchangeReport&)> done,
                          std::function<void()> connectFailed);

class TIWUserSession : public TIWUserSessionBase {
  public:
    // Create: the client with the settings of the session's resource, then a
    // message object in its reset state.
    explicit TIWUserSession(void* Owner = nullptr, ExchangeSettings settings = {});
    // Destroy: frees MMessage, then IdTCPClient1 (closing any open connection).
    ~TIWUserSession() override;

    TIdTCPClient IdTCPClient1;
    TMMessage MMessage;
    TPatientDetails PatientDetails;
    TDoctorDetails DoctorDetais;
    std::int32_t ResponseMsgType = 0;

    // Sends the request that MMessage holds to the back end and reads the reply
    // into MMessage.DataBlock, in up to five attempts of one connection each.
    // Returns
    //   Ok            a complete reply within the limit whose last field is the
    //                 attempt's identifier
    //   NoConnection  every connect try of an attempt failed
    //   NotSent       the request could not be built (a framing character) or sent
    //   NoEcho        five attempts, none answered with the identifier
    //   Late          the last attempt's reading passed the limit (or a cap)
    //                 after the echo
    // ResponseMsgType is kNoReplyType from the start; after a complete reply
    // (Ok, or NoEcho after a complete fifth reply) it is reply field 1 as a
    // decimal integer, or kReplyTypeNotANumber when that field is missing or
    // not one.
    // Throws, with the connection closed and ResponseMsgType kNoReplyType:
    // EIdConnClosedGracefully whenever the back end closes before a complete
    // reply (a close right after a complete reply is no error); EIdSocketError
    // when the connection fails while the reply is read.
    ExchangeOutcome ExchangeMessage();

    // What the session store keeps of a user session: MMessage's fields as
    // held (the access level scrambled, DataBlock as it is), the patient and
    // doctor details and ResponseMsgType; not the connection. LoadState
    // throws web::EStateFormat for a record of another shape.
    void SaveState(web::TStateWriter& out) const override;
    void LoadState(web::TStateReader& in) override;
    // A reply that costs more than keep to hold leaves DataBlock (empty then).
    void ReleaseOutsize(std::size_t keep) noexcept override;

  private:
    void Pause() const;
    // The exchange itself; counts its attempts into *attempts when given.
    ExchangeOutcome Exchange(int* attempts);
    // The steps of one attempt, on IdTCPClient1 and MMessage. Connects, with
    // a pause after each failed try; false when every try failed.
    bool ConnectTries();
    // Sends the request; false when it could not be built or sent.
    bool SendRequest();
    // Reads the reply into MMessage: true when its ETX came within the limit
    // and the caps, false when the reading passed one of them first. Throws as
    // ExchangeMessage does when the connection ends or fails first.
    bool ReadReply();
    // Whether MMessage.DataBlock ends with the attempt's identifier.
    bool Echoed() const;

    ExchangeSettings settings_;
};
