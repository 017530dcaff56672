// The user session's exchange against a scripted stand-in back end on a
// loopback address of its own: outcomes, retries, the reply limit, closes and
// failures of the back end, and what the exchange leaves in the session; each
// both on a thread of its own and in a task of an event loop, as the server
// runs events either way.
#include "app/UserSessionUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/session/statecodec.h"
#include "tests/support/exchange_outcome_print.h"
#include "tests/support/fake_backend.h"
#include "tests/support/task_loop.h"
#include "text/velmoraencrypt.h"

namespace {

using fake::Frame;
using fake::Request;
using std::chrono::milliseconds;
using testsupport::EventPath;

// Local time moves on a millisecond at every reading, so that every attempt
// gets an identifier of its own. Monotonic time stands still unless jump says
// so at a reading; then it moves on by step (and never back).
class TestClock : public rtl::Clock {
  public:
    rtl::LocalTime Now() const override {
        return rtl::MakeLocalTime(2011, 3, 14, 9, 26, 53, 589) + milliseconds(++localReadings_);
    }
    rtl::MonoTime Monotonic() const override {
        if (jump && jump())
            mono_ += step;
        return mono_;
    }

    std::function<bool()> jump;
    std::chrono::nanoseconds step{std::chrono::seconds(46)};

  private:
    mutable int localReadings_ = 0;
    mutable rtl::MonoTime mono_{};
};

std::string Ascii(const rtl::String& text) {
    return rtl::TextToAscii(text);
}

class ExchangeTest : public ::testing::TestWithParam<EventPath> {
  protected:
    // The session's exchange, run on this thread or in a task of the loop.
    ExchangeOutcome Exchange(TIWUserSession& s) {
        return loop ? loop->Run([&s] { return s.ExchangeMessage(); }) : s.ExchangeMessage();
    }

    // The test clock, and pauses that are only counted.
    ExchangeSettings TestSettings() {
        ExchangeSettings s;
        s.clock = &clock;
        s.pause = [this](milliseconds d) { pauses.push_back(d); };
        return s;
    }

    void StartBackend(fake::Script script) {
        backend.emplace(std::move(script));
        ConfigureBackend(backend->Address());
    }

    // A patient search for text, the request the page sends most.
    TIWUserSession& Search(rtl::String text) {
        session.MMessage.Mtype = kMtypePatQ;
        session.MMessage.sSearchText = std::move(text);
        session.MMessage.sRecordCount = u"20";
        session.MMessage.sIndexName = u"N";
        return session;
    }

    // The requests the back end received, once every connection has ended.
    std::vector<std::string> Finish() {
        backend->Finish();
        return backend->Received();
    }

    // Made first and gone last: the session's sockets wait on it.
    std::unique_ptr<testsupport::TaskLoop> loop =
        GetParam() == EventPath::Task ? std::make_unique<testsupport::TaskLoop>() : nullptr;
    TestClock clock;
    std::vector<milliseconds> pauses;
    ExchangeSettings settings = TestSettings();
    std::optional<fake::FakeBackend> backend;
    TIWUserSession session{nullptr, settings};
};

TEST_P(ExchangeTest, ANewSessionHoldsTheResetState) {
    EXPECT_EQ(session.ResponseMsgType, 0);
    EXPECT_FALSE(session.IdTCPClient1.Connected());
    EXPECT_EQ(session.IdTCPClient1.Port, 0);
    EXPECT_EQ(session.IdTCPClient1.ConnectTimeout, 0);
    EXPECT_EQ(session.IdTCPClient1.ReadTimeout, -1);
    EXPECT_EQ(session.MMessage.Mtype, 0);
    EXPECT_EQ(session.MMessage.ResponseFieldNum, -1);
    EXPECT_TRUE(session.MMessage.DataBlock.empty());
    const TPatientDetails& p = session.PatientDetails;
    for (const rtl::CompactString* t :
         {&p.UrNumber, &p.Surname, &p.GivenName, &p.Gender, &p.DOB, &p.Address})
        EXPECT_TRUE(t->empty());
    const TDoctorDetails& d = session.DoctorDetais;
    for (const rtl::CompactString* t :
         {&d.IDNumber, &d.ProviderNumber, &d.Surname, &d.GivenName, &d.Address, &d.Phone, &d.Fax})
        EXPECT_TRUE(t->empty());
}

TEST_P(ExchangeTest, NothingListeningEndsAfterThreeTriesWithTheirPauses) {
    fake::RefusingBackend nobody;
    ConfigureBackend(nobody.Address());
    session.MMessage.DataBlock = {u"kept", u"as it was"};
    Search(u"SMITH");

    EXPECT_EQ(Exchange(session), ExchangeOutcome::NoConnection);
    EXPECT_EQ(pauses, std::vector<milliseconds>(3, milliseconds(200)));
    EXPECT_EQ(session.ResponseMsgType, kNoReplyType);
    EXPECT_EQ(session.MMessage.DataBlock, (TStringarray{u"kept", u"as it was"}));
    EXPECT_FALSE(session.IdTCPClient1.Connected());
    EXPECT_EQ(session.IdTCPClient1.Port, 24150);

    const BackendEndpoint e = BackendEndpointNow();
    EXPECT_EQ(Ascii(e.BackendHost), nobody.Address());
    EXPECT_EQ(e.BackendPorts, std::vector<std::int32_t>{24150});
    EXPECT_EQ(e.BackendPortCount, 1);
    EXPECT_EQ(e.BackendPortIndex, 0);
}

// Replies to complete requests, one connection each: the edge cases of the
// exchange's echo test and of the reply type.
TEST_P(ExchangeTest, CompleteRepliesGiveTheirOutcomeAndType) {
    using Reply = std::function<std::string(const Request&, int connection)>;
    struct Case {
        const char* what;
        Reply reply;
        bool closeAfterReply;
        ExchangeOutcome outcome;
        std::int32_t type;
        int connections;
    };
    const Case cases[] = {
        {"four fields, type 4",
         [](const Request& r, int) {
             return Frame({"any", "4", "text", r.Id()});
         },
         false, ExchangeOutcome::Ok, 4, 1},
        {"letters in field 1",
         [](const Request& r, int) {
             return Frame({"a", "four", "b", r.Id()});
         },
         false, ExchangeOutcome::Ok, kReplyTypeNotANumber, 1},
        {"empty field 1",
         [](const Request& r, int) {
             return Frame({"a", "", r.Id()});
         },
         false, ExchangeOutcome::Ok, kReplyTypeNotANumber, 1},
        {"two fields: field 1 is the echo",
         [](const Request& r, int) {
             return Frame({"a", r.Id()});
         },
         false, ExchangeOutcome::Ok, kReplyTypeNotANumber, 1},
        {"close right after a complete reply is an answer",
         [](const Request& r, int) {
             return Frame({"any", "4", "text", r.Id()});
         },
         true, ExchangeOutcome::Ok, 4, 1},
        {"wrong echo five times: type from the fifth",
         [](const Request&, int c) {
             return Frame({"x", std::to_string(c + 1), "not the id"});
         },
         false, ExchangeOutcome::NoEcho, 5, 5},
        {"one field never echoes", [](const Request& r, int) { return Frame({r.Id()}); }, false,
         ExchangeOutcome::NoEcho, kReplyTypeNotANumber, 5},
        {"echo with a trailing blank",
         [](const Request& r, int) {
             return Frame({"x", "4", r.Id() + " "});
         },
         false, ExchangeOutcome::NoEcho, 4, 5},
        {"wrong echo, then the echo on the third connection",
         [](const Request& r, int c) {
             return Frame({"x", "6", c == 2 ? r.Id() : "old"});
         },
         false, ExchangeOutcome::Ok, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIWUserSession s(nullptr, settings);
        StartBackend([&c](fake::Connection& conn) {
            auto r = conn.ReadRequest();
            if (!r)
                return;
            const std::string reply = c.reply(*r, conn.Index());
            if (c.closeAfterReply)
                conn.WriteAndClose(reply);
            else
                conn.Write(reply);
        });
        s.MMessage.Mtype = kMtypePatQ;
        s.MMessage.sSearchText = u"SMITH";

        EXPECT_EQ(Exchange(s), c.outcome);
        EXPECT_EQ(s.ResponseMsgType, c.type);
        EXPECT_FALSE(s.IdTCPClient1.Connected());
        ASSERT_NE(s.IdTCPClient1.Socket(), nullptr);
        EXPECT_EQ(s.IdTCPClient1.Socket()->ReceiveBufferSize(), 0u) << "kept past the exchange";

        const std::vector<std::string> got = Finish();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.connections));
        std::set<std::string> ids;
        for (const std::string& bytes : got) ids.insert(Request::Parse(bytes).Id());
        EXPECT_EQ(ids.size(), got.size()) << "every attempt has an identifier of its own";
        EXPECT_EQ(Ascii(s.MMessage.sMessgID.Str()), Request::Parse(got.back()).Id());
        // The fields are the last reply's, as it came.
        const Request last = Request::Parse(got.back());
        const Request reply = Request::Parse(c.reply(last, c.connections - 1));
        ASSERT_EQ(s.MMessage.DataBlock.size(), reply.fields.size());
        for (std::size_t i = 0; i < reply.fields.size(); ++i)
            EXPECT_EQ(Ascii(s.MMessage.DataBlock[i]), reply.fields[i]);
        backend.reset();
    }
}

TEST_P(ExchangeTest, TheRequestGoesOutAsAsciiWithOneByteForEachOtherCharacter) {
    StartBackend(fake::Replying([](const Request& r) { return Frame({"x", "4", r.Id()}); }));
    Search(u"Zo\u00eb \u65e5\U0001F600");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::Ok);
    const std::vector<std::string> got = Finish();
    ASSERT_EQ(got.size(), 1u);
    const Request r = Request::Parse(got[0]);
    ASSERT_GE(r.fields.size(), 4u);
    EXPECT_EQ(r.fields[1], "PATQ");
    EXPECT_EQ(r.fields[3], "Zoe ??");
    EXPECT_EQ(r.bytes.front(), fake::kStx);
    EXPECT_EQ(r.bytes.back(), fake::kEtx);
}

TEST_P(ExchangeTest, AFramingCharacterInTheSearchTextSendsNothing) {
    StartBackend(fake::Replying([](const Request& r) { return Frame({"x", "4", r.Id()}); }));
    Search(u"SMI\u001cTH");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::NotSent);
    EXPECT_EQ(session.ResponseMsgType, kNoReplyType);
    EXPECT_FALSE(session.IdTCPClient1.Connected());
    EXPECT_EQ(Finish(), std::vector<std::string>{""}) << "one connection, nothing sent";
}

// The back end closes, or fails, before its reply is complete: the error
// leaves the exchange, with the connection closed.
TEST_P(ExchangeTest, ACloseOrFailureBeforeACompleteReplyLeavesAsAnError) {
    enum class Raises { Graceful, SocketError };
    struct Case {
        const char* what;
        std::function<void(fake::Connection&, const Request&)> act;
        Raises raises;
    };
    const Case cases[] = {
        {"close mid-reply",
         [](fake::Connection& c, const Request&) {
             c.WriteAndClose(
                 "\x02x\x1c"
                 "4\x1cpart");
         },
         Raises::Graceful},
        {"close after the echo, before ETX",
         [](fake::Connection& c, const Request& r) {
             c.WriteAndClose(Frame({"x", "4", r.Id()}).substr(0, 5 + r.Id().size()));
         },
         Raises::Graceful},
        {"close without a byte", [](fake::Connection& c, const Request&) { c.Close(); },
         Raises::Graceful},
        {"reset mid-reply",
         [](fake::Connection& c, const Request&) {
             c.Write("\x02x\x1c");
             c.Abort();
         },
         Raises::SocketError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIWUserSession s(nullptr, settings);
        StartBackend([&c](fake::Connection& conn) {
            if (auto r = conn.ReadRequest())
                c.act(conn, *r);
        });
        s.MMessage.Mtype = kMtypeUserIdQ;
        if (c.raises == Raises::Graceful) {
            try {
                Exchange(s);
                ADD_FAILURE() << "no error";
            } catch (const EIdConnClosedGracefully& e) {
                EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
            }
        } else {
            EXPECT_THROW(Exchange(s), EIdSocketError);
        }
        EXPECT_EQ(s.ResponseMsgType, kNoReplyType);
        EXPECT_FALSE(s.IdTCPClient1.Connected());
        EXPECT_EQ(Finish().size(), 1u);
        backend.reset();
    }
}

// The reply limit, run on the test clock: it jumps when the reading has the
// echo (or the whole wrong reply), so the reply arrives "late" at that point.
TEST_P(ExchangeTest, AReplyPastTheLimitWithTheEchoEndsTheExchange) {
    StartBackend(fake::Replying([](const Request& r) { return Frame({"x", "4", "y", r.Id()}); }));
    const TMMessage& m = session.MMessage;
    clock.jump = [&m] { return m.DataBlock.size() >= 2 && m.DataBlock.back() == m.sMessgID; };
    clock.step = std::chrono::seconds(45) + milliseconds(1);
    Search(u"SMITH");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::Late);
    EXPECT_EQ(session.ResponseMsgType, kNoReplyType);
    EXPECT_EQ(Finish().size(), 1u) << "no further attempt";
}

TEST_P(ExchangeTest, AReplyExactlyAtTheLimitIsInTime) {
    StartBackend(fake::Replying([](const Request& r) { return Frame({"x", "4", "y", r.Id()}); }));
    const TMMessage& m = session.MMessage;
    bool jumped = false;
    clock.jump = [&] {
        const bool now = !jumped && m.DataBlock.size() >= 2 && m.DataBlock.back() == m.sMessgID;
        jumped = jumped || now;
        return now;
    };
    clock.step = std::chrono::seconds(45);
    Search(u"SMITH");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::Ok);
    EXPECT_EQ(session.ResponseMsgType, 4);
}

TEST_P(ExchangeTest, AReplyPastTheLimitWithoutTheEchoLeadsToANewAttempt) {
    StartBackend(fake::Replying([](const Request&) { return Frame({"x", "4", "y", "other"}); }));
    const TMMessage& m = session.MMessage;
    clock.jump = [&m] { return m.DataBlock.size() >= 4; };
    Search(u"SMITH");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::NoEcho);
    EXPECT_EQ(session.ResponseMsgType, kNoReplyType) << "no attempt ended with a complete reply";
    EXPECT_EQ(Finish().size(), 5u);
}

TEST_P(ExchangeTest, ASilentBackEndCostsFiveAttemptsOfTheLimit) {
    settings.clock = &rtl::SystemClock();
    settings.replyLimit = milliseconds(20);
    TIWUserSession s(nullptr, settings);
    StartBackend([](fake::Connection& c) { c.ReadRequest(); });
    s.MMessage.Mtype = kMtypeUserIdQ;
    EXPECT_EQ(Exchange(s), ExchangeOutcome::NoEcho);
    EXPECT_EQ(s.ResponseMsgType, kNoReplyType);
    EXPECT_EQ(Finish().size(), 5u);
}

TEST_P(ExchangeTest, AReplyPastTheByteCapEndsTheReadingAsTheLimitDoes) {
    settings.replyByteCap = 64;
    struct Case {
        const char* what;
        std::size_t padding;  // makes the whole reply this many bytes longer than its frame
        ExchangeOutcome outcome;
        int connections;
    };
    // The frame below is 6 bytes plus the padding plus the 19- or 18-byte identifier.
    for (const Case& c : {Case{"over the cap: five attempts", 64, ExchangeOutcome::NoEcho, 5},
                          Case{"at most the cap: answered", 30, ExchangeOutcome::Ok, 1}}) {
        SCOPED_TRACE(c.what);
        TIWUserSession s(nullptr, settings);
        StartBackend(fake::Replying([&c](const Request& r) {
            return Frame({std::string(c.padding, 'p'), "4", r.Id()});
        }));
        s.MMessage.Mtype = kMtypeUserIdQ;
        EXPECT_EQ(Exchange(s), c.outcome);
        EXPECT_EQ(Finish().size(), static_cast<std::size_t>(c.connections));
        backend.reset();
    }
}

TEST_P(ExchangeTest, AReplyThatCostsMoreThanTheCostCapToHoldEndsTheReading) {
    // Empty fields are one byte each on the wire but an offset of four bytes
    // to hold: the bytes of both replies are far under the byte cap.
    settings.replyCostCap = 64 * 1024;
    struct Case {
        const char* what;
        std::size_t emptyFields;
        ExchangeOutcome outcome;
        int connections;
    };
    for (const Case& c : {Case{"over the cost cap: five attempts", 40'000, ExchangeOutcome::NoEcho, 5},
                          Case{"within it: answered", 1000, ExchangeOutcome::Ok, 1}}) {
        SCOPED_TRACE(c.what);
        TIWUserSession s(nullptr, settings);
        StartBackend(fake::Replying([&c](const Request& r) {
            return "\x02x\x1c"
                   "4" +
                   std::string(c.emptyFields, fake::kFs) + "\x1c" + r.Id() + "\x03";
        }));
        s.MMessage.Mtype = kMtypeUserIdQ;
        EXPECT_EQ(Exchange(s), c.outcome);
        EXPECT_EQ(Finish().size(), static_cast<std::size_t>(c.connections));
        backend.reset();
    }
}

TEST_P(ExchangeTest, BytesBeforeTheReplyAreDroppedByItsStx) {
    StartBackend(fake::Replying([](const Request& r) {
        return "junk\x1cmore" + Frame({"x", "4", r.Id()});
    }));
    session.MMessage.DataBlock = {u"previous", u"reply"};
    Search(u"SMITH");
    EXPECT_EQ(Exchange(session), ExchangeOutcome::Ok);
    EXPECT_EQ(session.MMessage.DataBlock.size(), 3u);
}

// Sessions of different users exchange at the same time, each from a thread of
// its own (in tasks: on the loop's two threads at once); every reply must reach
// the session that asked for it.
TEST_P(ExchangeTest, ConcurrentSessionsKeepTheirOwnMessages) {
    StartBackend(fake::Replying([](const Request& r) {
        return Frame({"x", "4", r.fields.size() > 3 ? r.fields[3] : "", r.Id()});
    }));
    constexpr int kSessions = 8;
    constexpr int kExchanges = 40;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kSessions; ++t) {
            threads.emplace_back([this, t, &failures] {
                TIWUserSession s;  // the machine's clock, the system's limits
                s.PatientDetails.Surname = rtl::FromAscii("P" + std::to_string(t));
                for (int i = 0; i < kExchanges; ++i) {
                    const std::string text = "S" + std::to_string(t) + "-" + std::to_string(i);
                    s.MMessage.Mtype = kMtypePatQ;
                    s.MMessage.sSearchText = rtl::FromAscii(text);
                    const bool ok =
                        Exchange(s) == ExchangeOutcome::Ok && s.MMessage.DataBlock.size() == 4 &&
                        rtl::TextToAscii(s.MMessage.DataBlock[2]) == text &&
                        s.MMessage.DataBlock[3] == s.MMessage.sMessgID && s.ResponseMsgType == 4 &&
                        s.PatientDetails.Surname == rtl::FromAscii("P" + std::to_string(t));
                    if (!ok)
                        ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Finish().size(), static_cast<std::size_t>(kSessions * kExchanges));
    const BackendEndpoint e = BackendEndpointNow();
    EXPECT_EQ(e.BackendPorts, std::vector<std::int32_t>{24150});
    EXPECT_EQ(e.BackendPortIndex, 0);
}

// Each exchange's connection leaves from the source address set, or from the
// system's choice without one; an address that is not this machine's is
// refused when it is set, so no exchange ever fails on it.
TEST_P(ExchangeTest, ConnectionsLeaveFromTheSourceAddressSet) {
    std::mutex lock;
    std::vector<std::string> peers;
    StartBackend([&](fake::Connection& c) {
        {
            std::lock_guard guard(lock);
            peers.push_back(c.PeerAddress());
        }
        if (auto r = c.ReadRequest())
            c.Write(Frame({"any", "4", "text", r->Id()}));
    });
    struct Case {
        const char* source;
        const char* peer;
    };
    // Loopback answers for all of 127.0.0.0/8; towards any of it the system
    // picks 127.0.0.1.
    const Case cases[] = {
        {"127.0.0.7", "127.0.0.7"}, {"127.0.0.8", "127.0.0.8"}, {"", "127.0.0.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ConfigureBackendSource(c.source);
        EXPECT_EQ(ConfiguredBackendSource(), c.source);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(Exchange(Search(u"SMITH")), ExchangeOutcome::Ok);
    }
    Finish();
    EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.7", "127.0.0.7", "127.0.0.8", "127.0.0.8",
                                               "127.0.0.1", "127.0.0.1"}));

    for (const char* refused : {"192.0.2.1", "127.0.0", "localhost", " 127.0.0.7"}) {
        SCOPED_TRACE(refused);
        try {
            ConfigureBackendSource(refused);
            ADD_FAILURE() << "accepted";
        } catch (const rtl::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("VELMORA_BACKEND_SOURCE"), std::string::npos);
        }
        EXPECT_EQ(ConfiguredBackendSource(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ExchangeTest, ::testing::ValuesIn(testsupport::kEventPaths),
                         [](const auto& info) { return testsupport::EventPathName(info.param); });

// What the loop's one thread does while an exchange in a task waits: other
// work. A wait that blocked the thread would keep the marker from running
// until the exchange ended (an hour's pause, a 45 s read); the loop's stop
// then ends the wait at once, and the exchange runs out as it does at a cut.
TEST(ExchangeInATask, AWaitLeavesTheLoopsThreadToOtherWork) {
    struct Case {
        const char* what;
        bool refusing;  // the pause after a refused connect; else the read of a silent back end
    };
    const Case cases[] = {{"the pause after a failed try", true}, {"the read of the reply", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> waiting;
        std::optional<fake::RefusingBackend> nobody;
        std::optional<fake::FakeBackend> silent;
        ExchangeSettings settings;  // the system's clock, limit and pause (rtl::Sleep)
        settings.retryPause = std::chrono::hours(1);
        if (c.refusing) {
            nobody.emplace();
            ConfigureBackend(nobody->Address());
            SetExchangeObservers(nullptr, [&waiting] { waiting.set_value(); });
        } else {
            silent.emplace([&waiting](fake::Connection& conn) {
                if (conn.ReadRequest())
                    waiting.set_value();
                conn.AwaitClientClose();
            });
            ConfigureBackend(silent->Address());
        }
        TIWUserSession s(nullptr, settings);
        s.MMessage.Mtype = kMtypePatQ;
        s.MMessage.sSearchText = u"SMITH";
        // The outcome, or the code of the socket error that ended the exchange.
        std::promise<std::pair<std::optional<ExchangeOutcome>, int>> outcome;
        {
            testsupport::TaskLoop loop(1);
            loop.Start([&] {
                std::pair<std::optional<ExchangeOutcome>, int> got{std::nullopt, 0};
                try {
                    got.first = s.ExchangeMessage();
                } catch (const EIdSocketError& e) {
                    got.second = e.ErrorCode();
                }
                outcome.set_value(got);
            });
            waiting.get_future().wait();
            if (c.refusing)
                SetExchangeObservers(nullptr, nullptr);  // the later tries tell nobody
            std::promise<void> marker;
            loop.Post([&marker] { marker.set_value(); });
            EXPECT_EQ(marker.get_future().wait_for(std::chrono::seconds(60)),
                      std::future_status::ready);
        }
        const auto [code, error] = outcome.get_future().get();
        if (c.refusing) {
            EXPECT_EQ(code, ExchangeOutcome::NoConnection);
        } else {
            EXPECT_EQ(error, ECONNABORTED);
        }
        EXPECT_FALSE(s.IdTCPClient1.Connected());
        if (silent)
            silent->Finish();
    }
}

// Exchanges waiting in tasks hold no thread: many at once wait on the loop's
// one thread, and each gets its own reply once the back end answers.
TEST(ExchangeInATask, ManyExchangesWaitOnOneThreadAndEachGetsItsReply) {
    constexpr int kExchanges = 50;
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
    fake::FakeBackend backend([&](fake::Connection& conn) {
        const auto r = conn.ReadRequest();
        if (!r)
            return;
        std::unique_lock guard(lock);
        ++arrived;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
        guard.unlock();
        conn.Write(Frame({"x", "4", r->fields.size() > 3 ? r->fields[3] : "", r->Id()}));
    });
    ConfigureBackend(backend.Address());
    std::vector<std::unique_ptr<TIWUserSession>> sessions;
    std::vector<std::promise<bool>> done(kExchanges);
    {
        testsupport::TaskLoop loop(1);
        for (int i = 0; i < kExchanges; ++i) {
            auto& s = *sessions.emplace_back(std::make_unique<TIWUserSession>());
            s.MMessage.Mtype = kMtypePatQ;
            s.MMessage.sSearchText = rtl::FromAscii("S" + std::to_string(i));
            loop.Start([&s, &d = done[static_cast<std::size_t>(i)]] {
                const bool ok = s.ExchangeMessage() == ExchangeOutcome::Ok &&
                                s.MMessage.DataBlock.size() == 4 &&
                                s.MMessage.DataBlock[2] == s.MMessage.sSearchText;
                d.set_value(ok);
            });
        }
        {
            std::unique_lock guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60),
                                         [&] { return arrived == kExchanges; }))
                << arrived << " of the exchanges reached the back end at once";
            open = true;
            changed.notify_all();
        }
        for (auto& d : done) EXPECT_TRUE(d.get_future().get());
    }
    backend.Finish();
}

TEST(ConfigureBackend, TakesDottedIPv4AddressesOnly) {
    struct Case {
        const char* value;
        bool valid;
    };
    // Dotted quads of 0..255 without blanks, signs or leading zeros.
    const Case cases[] = {
        {"127.0.0.1", true},      {"10.1.2.3", true},    {"255.255.255.255", true},
        {"0.0.0.0", true},        {"", false},           {"localhost", false},
        {"1.2.3", false},         {"1.2.3.4.5", false},  {"256.1.1.1", false},
        {"01.2.3.4", false},      {" 1.2.3.4", false},   {"1.2.3.4 ", false},
        {"1..3.4", false},        {"+1.2.3.4", false},   {"::1", false},
        {"1.2.3.4:24150", false}, {"1.2.3.1000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.valid) {
            EXPECT_NO_THROW(ConfigureBackend(c.value));
        } else {
            try {
                ConfigureBackend(c.value);
                ADD_FAILURE() << "accepted";
            } catch (const rtl::Exception& e) {
                EXPECT_NE(std::string(e.what()).find("VELMORA_BACKEND_HOST"), std::string::npos);
            }
        }
    }
}

}  // namespace

namespace {

using rtl::String;

// Every text of a user session, in the order its record keeps them.
std::vector<rtl::CompactString*> SessionTexts(TIWUserSession& s) {
    TMMessage& m = s.MMessage;
    TPatientDetails& p = s.PatientDetails;
    TDoctorDetails& d = s.DoctorDetais;
    return {&m.MessageType,     &m.Response,         &m.sMessgID,        &m.sCummStylePref,
            &m.sDocCode,        &m.sSearchText,      &m.sRecordCount,    &m.sIndexName,
            &m.sSrchDir,        &m.sStartDate,       &m.sDateFromFilter, &m.sdateToFilter,
            &m.sdateTypeFilter, &m.sStartRecord,     &m.sDeptFilter,     &m.sProcFilter,
            &m.sResultId,       &m.sReportStyle,     &m.sUrCode,         &m.sServReq,
            &m.sUserPassword,   &m.sTerminalId,      &m.sUserId,         &m.sUserPwd,
            &m.sNewPwd,         &m.sDocPref,         &m.sDeptPref,       &m.sProcPref,
            &m.sStartRec,       &m.sLastLogTimeDate, &m.sLastLogTerm,    &m.sAccessLevel,
            &m.sLabResultCode,  &m.sFullReport,      &m.sWardCode,       &p.UrNumber,
            &p.Surname,         &p.GivenName,        &p.Gender,          &p.DOB,
            &p.Address,         &d.IDNumber,         &d.ProviderNumber,  &d.Surname,
            &d.GivenName,       &d.Address,          &d.Phone,           &d.Fax};
}
constexpr std::size_t kMessageTextCount = 35;
constexpr std::size_t kPatientTextCount = 6;

}  // namespace

TEST(UserSessionState, EveryTextIsWrittenAsATextAndReadBack) {
    // Each field a text of its own (so a mix-up shows): empty, short, longer
    // than a word holds, Latin-1; with and without a text above U+00FF among
    // them, and one with a NUL.
    struct Case {
        const char* what;
        std::size_t field;  // gets the odd text
        String odd;
    } cases[] = {
        {"narrow only", 0, u"M"},
        {"a wide search text", 5, u"\u674e\u5c0f\u9f99"},
        {"a wide doctor's fax", 47, u"fax \u260e 12345"},
        {"a NUL in the surname", 36, String{u'O', 0, u'N', u'e', u'i', u'l', u'l', u'-', u'X'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIWUserSession a;
        const std::vector<rtl::CompactString*> texts = SessionTexts(a);
        std::vector<String> expected;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            String t = i % 4 == 0   ? String()
                       : i % 4 == 1 ? rtl::IntToStr(static_cast<std::int64_t>(i))
                       : i % 4 == 2 ? u"field number " + rtl::IntToStr(static_cast<std::int64_t>(i))
                                    : u"M\u00fcller " + rtl::IntToStr(static_cast<std::int64_t>(i));
            if (i == c.field)
                t = c.odd;
            *texts[i] = t;
            expected.push_back(t);
        }
        a.MMessage.DataBlock = TDataBlock{u"1", u"5", u"<id>"};
        a.MMessage.Mtype = kMtypePatQ;
        a.ResponseMsgType = 5;

        web::TStateWriter w;
        a.SaveState(w);
        web::TStateReader r(w.Data());
        std::size_t next = 0;
        const auto readTexts = [&](std::size_t n) {
            ASSERT_EQ(r.Count(100), n);
            for (std::size_t k = 0; k < n; ++k, ++next) EXPECT_EQ(r.Text(), expected[next]) << next;
        };
        readTexts(kMessageTextCount);
        EXPECT_EQ(r.Int(), kMtypePatQ);
        r.Int();
        r.Int();
        EXPECT_EQ(r.Texts(), (std::vector<String>{u"1", u"5", u"<id>"}));
        readTexts(kPatientTextCount);
        readTexts(texts.size() - kMessageTextCount - kPatientTextCount);
        EXPECT_EQ(r.Int(), 5);
        EXPECT_TRUE(r.AtEnd());

        TIWUserSession b;
        web::TStateReader again(w.Data());
        b.LoadState(again);
        const std::vector<rtl::CompactString*> read = SessionTexts(b);
        for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(*read[i], *texts[i]) << i;
    }
}
