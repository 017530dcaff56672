#include "app/UserSessionUnit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "platform/rtl/parse.h"
#include "platform/rtl/pause.h"
#include "platform/web/session/statecodec.h"
#include "protocol/replyreader.h"

namespace {

// The endpoint settings are shared by every session's exchange; each setting
// afresh, and each advance of the index with the read of its port, happens
// under this one lock.
std::mutex endpointLock;
rtl::String configuredHost = u"127.0.0.1";
std::string configuredSource;  // empty: the system's choice
rtl::String BackendHost;
std::vector<std::int32_t> BackendPorts;
std::int32_t BackendPortCount = 1;
std::int32_t BackendPortIndex = 0;

// Callers hold endpointLock.
void AdvancePortIndex() {
    ++BackendPortIndex;
    if (BackendPortIndex > BackendPortCount - 1)
        BackendPortIndex = 0;
}
std::uint16_t PortAtIndex() {
    return static_cast<std::uint16_t>(BackendPorts.at(static_cast<std::size_t>(BackendPortIndex)));
}

void ResetEndpoint() {
    std::lock_guard lock(endpointLock);
    BackendPorts.assign(1, kBackendPort);
    BackendHost = configuredHost;
}

// The back end's address and the one connections leave from, into client.
void EndpointHostAndSource(TIdTCPClient& client) {
    std::lock_guard lock(endpointLock);
    client.Host = BackendHost;
    client.SourceAddress = configuredSource;
}

std::uint16_t AdvanceThenPort() {
    std::lock_guard lock(endpointLock);
    AdvancePortIndex();
    return PortAtIndex();
}

// The port for the try after a failed one, and how many tries an attempt has.
std::pair<std::uint16_t, std::int32_t> PortThenAdvance() {
    std::lock_guard lock(endpointLock);
    const std::uint16_t port = PortAtIndex();
    AdvancePortIndex();
    return {port, BackendPortCount * 3};
}

// Closes the attempt's connection on every way out, an error included.
class ClosingConnection {
  public:
    explicit ClosingConnection(TIdTCPClient& client) : client_(client) {}
    ~ClosingConnection() { Close(); }
    ClosingConnection(const ClosingConnection&) = delete;
    ClosingConnection& operator=(const ClosingConnection&) = delete;

    // Whether the peer closed first or not, the socket ends closed with nothing
    // kept: so no connection test is asked of it first.
    void Close() noexcept { client_.Disconnect(); }

  private:
    TIdTCPClient& client_;
};

// An exchange makes at most this many attempts.
constexpr int kAttempts = 5;

// The reply's type number: field 1 as a decimal integer.
std::int32_t ReplyType(const TDataBlock& fields) {
    return fields.size() >= 2 ? rtl::TryStrToInt(fields[1]).value_or(kReplyTypeNotANumber)
                              : kReplyTypeNotANumber;
}

// How long a wait for the next byte may last: until the reading is over its limit.
std::chrono::milliseconds WaitLeft(std::chrono::milliseconds limit, rtl::MonoTime::duration spent) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - spent);
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

namespace {

struct ExchangeObservers {
    std::function<void(const ExchangeReport&)> done;
    std::function<void()> connectFailed;
};
ExchangeObservers& Observers() {
    static ExchangeObservers observers;
    return observers;
}

}  // namespace

void SetExchangeObservers(std::function<void(const ExchangeReport&)> done,
                          std::function<void()> connectFailed) {
    Observers() = {std::move(done), std::move(connectFailed)};
}

void ConfigureBackend(std::string_view dottedIPv4) {
    if (!rtl::IsDottedIPv4(dottedIPv4)) {
        throw rtl::Exception(
            "VELMORA_BACKEND_HOST: the value is not a dotted IPv4 address (such as 127.0.0.1)");
    }
    std::lock_guard lock(endpointLock);
    configuredHost = rtl::FromAscii(dottedIPv4);
}

void ConfigureBackendSource(std::string_view dottedIPv4) {
    const std::string source(dottedIPv4);
    if (!source.empty()) {
        if (!rtl::IsDottedIPv4(source)) {
            throw rtl::Exception(
                "VELMORA_BACKEND_SOURCE: the value is not a dotted IPv4 address (such as "
                "127.0.0.2)");
        }
        try {
            TIdTCPClient::CheckSourceAddress(source);
        } catch (const EIdSocketError& e) {
            throw rtl::Exception(
                std::string(
                    "VELMORA_BACKEND_SOURCE: the value is not an address of this machine (") +
                std::strerror(e.ErrorCode()) + ")");
        }
    }
    std::lock_guard lock(endpointLock);
    configuredSource = source;
}

std::string ConfiguredBackendSource() {
    std::lock_guard lock(endpointLock);
    return configuredSource;
}

rtl::String ConfiguredBackendAddress() {
    std::lock_guard lock(endpointLock);
    return configuredHost;
}

BackendEndpoint BackendEndpointNow() {
    std::lock_guard lock(endpointLock);
    return {BackendHost, BackendPorts, BackendPortCount, BackendPortIndex};
}

TIWUserSession::TIWUserSession(void* Owner, ExchangeSettings settings)
    : TIWUserSessionBase(Owner), settings_(std::move(settings)) {
    // The session's resource: the client's settings as the form description gives them.
    IdTCPClient1.ConnectTimeout = 0;
    IdTCPClient1.IPVersion = TIdIPVersion::Id_IPv4;
    IdTCPClient1.Port = 0;
    IdTCPClient1.ReadTimeout = -1;
}

// The members go in reverse order of declaration: MMessage first, then
// IdTCPClient1, whose destructor closes an open connection.
TIWUserSession::~TIWUserSession() = default;

void TIWUserSession::ReleaseOutsize(std::size_t keep) noexcept {
    MMessage.ReleaseOutsizeReply(keep);
}

void TIWUserSession::Pause() const {
    if (settings_.pause)
        settings_.pause(settings_.retryPause);
    else
        rtl::Sleep(static_cast<int>(settings_.retryPause.count()));
}

ExchangeOutcome TIWUserSession::ExchangeMessage() {
    const ExchangeObservers& observers = Observers();
    if (!observers.done)
        return Exchange(nullptr);
    ExchangeReport report;
    const auto began = std::chrono::steady_clock::now();
    auto tell = [&] {
        report.took = std::chrono::steady_clock::now() - began;
        report.backend =
            rtl::TextToAscii(IdTCPClient1.Host) + ":" + std::to_string(IdTCPClient1.Port);
        observers.done(report);
    };
    try {
        report.outcome = Exchange(&report.attempts);
    } catch (const std::exception& e) {
        report.error = e.what();
        tell();
        throw;
    }
    tell();
    return *report.outcome;
}

ExchangeOutcome TIWUserSession::Exchange(int* attempts) {
    ResetEndpoint();
    ResponseMsgType = kNoReplyType;
    for (int attempt = 1;; ++attempt) {
        if (attempts != nullptr)
            *attempts = attempt;
        EndpointHostAndSource(IdTCPClient1);
        MMessage.sMessgID = NewMessageID(*settings_.clock);
        IdTCPClient1.Port = AdvanceThenPort();
        if (!ConnectTries())
            return ExchangeOutcome::NoConnection;

        ClosingConnection closing(IdTCPClient1);
        if (!SendRequest())
            return ExchangeOutcome::NotSent;
        const bool complete = ReadReply();
        closing.Close();

        const bool echoed = Echoed();
        if (echoed || attempt == kAttempts) {
            if (complete)
                ResponseMsgType = ReplyType(MMessage.DataBlock);
            if (!echoed)
                return ExchangeOutcome::NoEcho;
            return complete ? ExchangeOutcome::Ok : ExchangeOutcome::Late;
        }
    }
}

bool TIWUserSession::ConnectTries() {
    for (std::int32_t tries = 1;; ++tries) {
        bool failed = false;
        try {
            IdTCPClient1.Connect();
        } catch (const rtl::Exception&) {
            failed = true;
        }
        if (!failed)
            return true;
        // Handled outside the catch: the pause may suspend the exchange, and
        // an exception being handled belongs to the thread, not the exchange.
        if (Observers().connectFailed)
            Observers().connectFailed();
        const auto [port, triesAllowed] = PortThenAdvance();
        IdTCPClient1.Port = port;
        Pause();
        if (tries == triesAllowed)
            return false;
    }
}

bool TIWUserSession::SendRequest() {
    TIdSocketHandler& socket = *IdTCPClient1.Socket();
    // Just opened: the connection test has nothing to ask of the socket yet; a
    // close that comes now is seen by the reading.
    if (!socket.IsOpen())
        return true;
    try {
        socket.Write(MMessage.assembleMessage());
    } catch (const rtl::Exception&) {
        return false;
    }
    return true;
}

// The bytes received go to the reply reader in runs; the clock is read at
// the reply's ETX, at each of the reader's check marks, and once the bytes
// received so far are used up. The connection is tested (for bytes that came
// meanwhile, or its close) when they are used up: a test while bytes wait
// finds them there and asks nothing of the socket. A close first seen there
// raises, before a complete reply, as the disconnect check after the last
// byte would; a back end that closes right after a complete reply has
// answered.
bool TIWUserSession::ReadReply() {
    TIdSocketHandler& socket = *IdTCPClient1.Socket();
    const rtl::Clock& clock = *settings_.clock;
    TReplyReader reader(MMessage, settings_.replyByteCap, settings_.replyCostCap);
    const rtl::MonoTime start = clock.Monotonic();
    rtl::MonoTime now = start;
    const auto overLimit = [&] { return now - start > settings_.replyLimit; };
    bool justSent = true;  // nothing can have arrived yet: wait before testing
    for (;; justSent = false) {
        if (socket.Buffered()) {
            const ReplyStep step = reader.Read(socket.BufferedData(), socket.BufferedSize());
            socket.Consume(step.used);
            if (step.checkpoint)
                now = clock.Monotonic();
            const bool within = !overLimit() && (step.verdict == ReplyVerdict::NeedMore ||
                                                 step.verdict == ReplyVerdict::Complete);
            if (within && !step.etx)
                continue;
            if (!step.etx)
                IdTCPClient1.CheckForGracefulDisconnect(true);
            return within;
        }
        if (!justSent) {
            // Raises when the connection is over with nothing left to read.
            IdTCPClient1.CheckForGracefulDisconnect(true);
            if (socket.Buffered())
                continue;
            now = clock.Monotonic();
            if (overLimit())
                return false;
        }
        // A wait never outlasts the reply limit; what has arrived is taken (and
        // a close noticed) by the test after it.
        if (socket.WaitForData(WaitLeft(settings_.replyLimit, now - start)))
            IdTCPClient1.CheckForGracefulDisconnect(true);
    }
}

bool TIWUserSession::Echoed() const {
    const TDataBlock& fields = MMessage.DataBlock;
    // A reply's characters are bytes, so only a narrow identifier can be echoed.
    const rtl::CompactString& id = MMessage.sMessgID;
    return fields.size() >= 2 && id.Narrow() && fields.Bytes(fields.size() - 1) == id.Bytes();
}

namespace {

// The texts a user session keeps, in the order its record holds them; a new
// field is one more row.
constexpr rtl::CompactString TMMessage::*kMessageTexts[] = {
    &TMMessage::MessageType,     &TMMessage::Response,        &TMMessage::sMessgID,
    &TMMessage::sCummStylePref,  &TMMessage::sDocCode,        &TMMessage::sSearchText,
    &TMMessage::sRecordCount,    &TMMessage::sIndexName,      &TMMessage::sSrchDir,
    &TMMessage::sStartDate,      &TMMessage::sDateFromFilter, &TMMessage::sdateToFilter,
    &TMMessage::sdateTypeFilter, &TMMessage::sStartRecord,    &TMMessage::sDeptFilter,
    &TMMessage::sProcFilter,     &TMMessage::sResultId,       &TMMessage::sReportStyle,
    &TMMessage::sUrCode,         &TMMessage::sServReq,        &TMMessage::sUserPassword,
    &TMMessage::sTerminalId,     &TMMessage::sUserId,         &TMMessage::sUserPwd,
    &TMMessage::sNewPwd,         &TMMessage::sDocPref,        &TMMessage::sDeptPref,
    &TMMessage::sProcPref,       &TMMessage::sStartRec,       &TMMessage::sLastLogTimeDate,
    &TMMessage::sLastLogTerm,    &TMMessage::sAccessLevel,    &TMMessage::sLabResultCode,
    &TMMessage::sFullReport,     &TMMessage::sWardCode,
};
constexpr rtl::CompactString TPatientDetails::*kPatientTexts[] = {
    &TPatientDetails::UrNumber, &TPatientDetails::Surname, &TPatientDetails::GivenName,
    &TPatientDetails::Gender,   &TPatientDetails::DOB,     &TPatientDetails::Address,
};
constexpr rtl::CompactString TDoctorDetails::*kDoctorTexts[] = {
    &TDoctorDetails::IDNumber,  &TDoctorDetails::ProviderNumber, &TDoctorDetails::Surname,
    &TDoctorDetails::GivenName, &TDoctorDetails::Address,        &TDoctorDetails::Phone,
    &TDoctorDetails::Fax,
};

// As Text would write each: a narrow text's bytes are its units. When all are
// narrow (nearly always) they go in one run, counted exactly.
template <class T, std::size_t N>
void WriteTexts(const T& from, rtl::CompactString T::*const (&fields)[N], web::TStateWriter& out) {
    out.Uint(N);
    std::size_t size = 0;
    bool narrow = true;
    for (auto field : fields) {
        const rtl::CompactString& text = from.*field;
        narrow = narrow && text.Narrow();
        size += web::TStateWriter::ByteTextSize(text.Bytes());
    }
    if (narrow) {
        char* p = out.Run(size);
        for (auto field : fields) p = web::TStateWriter::PutByteText(p, (from.*field).Bytes());
        out.EndRun(p);
        return;
    }
    for (auto field : fields) {
        const rtl::CompactString& text = from.*field;
        if (text.Narrow())
            out.ByteText(text.Bytes());
        else
            out.Text(text.Units());
    }
}

template <class T, std::size_t N>
void ReadTexts(T& into, rtl::CompactString T::*const (&fields)[N], web::TStateReader& in) {
    if (in.Count(N) != N)
        throw web::EStateFormat("user session: a record of another shape");
    for (auto field : fields) into.*field = in.Text();
}

constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

}  // namespace

void TIWUserSession::SaveState(web::TStateWriter& out) const {
    WriteTexts(MMessage, kMessageTexts, out);
    out.Int(MMessage.Mtype);
    out.Int(MMessage.Bytecount);
    out.Int(MMessage.ResponseFieldNum);
    // As Texts would write them, from the fields' bytes.
    const TDataBlock& data = MMessage.DataBlock;
    out.Uint(data.size());
    std::size_t size = 0;
    for (std::size_t i = 0; i < data.size(); ++i)
        size += web::TStateWriter::ByteTextSize(data.Bytes(i));
    char* p = out.Run(size);
    for (std::size_t i = 0; i < data.size(); ++i)
        p = web::TStateWriter::PutByteText(p, data.Bytes(i));
    out.EndRun(p);
    WriteTexts(PatientDetails, kPatientTexts, out);
    WriteTexts(DoctorDetais, kDoctorTexts, out);
    out.Int(ResponseMsgType);
}

void TIWUserSession::LoadState(web::TStateReader& in) {
    ReadTexts(MMessage, kMessageTexts, in);
    MMessage.Mtype = in.Int32(kIntMin, kIntMax);
    MMessage.Bytecount = in.Int32(kIntMin, kIntMax);
    MMessage.ResponseFieldNum = in.Int32(-1, kIntMax);
    {
        TStringarray fields = in.Texts();
        try {
            MMessage.DataBlock = TDataBlock(fields);
        } catch (const rtl::Exception&) {
            // A reply's characters are its bytes: none above U+00FF.
            throw web::EStateFormat("user session: a reply field no reply could hold");
        }
    }
    ReadTexts(PatientDetails, kPatientTexts, in);
    ReadTexts(DoctorDetais, kDoctorTexts, in);
    ResponseMsgType = in.Int32(kIntMin, kIntMax);
}
