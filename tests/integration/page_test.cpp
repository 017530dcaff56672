// The enquiry page driven over HTTP, without a browser, against a scripted back end.
#include <gtest/gtest.h>

#include <mutex>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "page/wfVelmoraSearchForm.h"
#include "platform/web/http/server.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_client.h"

namespace {

using fake::Frame;
using fake::Request;
using Fields = std::vector<std::string>;

// Drives the enquiry page through real HTTP requests while a scripted back end supplies each
// reply, then checks the resulting HTML. Each test gets its own fixture: a back end, a controller,
// a server on a free port and a client that has already opened the first page. A login or search
// posts an event, the server sends a framed request to the back end, and the current responder
// builds the reply from string fields. Tests swap the responder between posts, so a script must be
// in place before the post it answers. The reply builders put the request's identifier last, and
// the page accepts a reply only with that echo.
constexpr const char* kLevel = "LVL9";

// Field 4 carries the status and field 11 the access level; the identifier follows as field 12, so
// the reply has 13 fields. The position of each blank matters, because the page reads by index.
Fields LoginReply(const std::string& id, const std::string& status,
                  const std::string& level = kLevel) {
    return {"", "1", "", "", status, "", "", "", "", "", "", level, id};
}

// A patient list: the count, then (UR, name, sex-and-birth-date, address) rows, then the id.
Fields ListReply(const std::string& id, const std::string& count, const std::vector<Fields>& rows) {
    // The count is passed in rather than worked out from the rows, so a test can make the two
    // disagree. A count that matches is 2 + 4 * patients: 6 for one, 10 for two, 14 for three.
    Fields f = {"", "5", count, "", ""};
    for (const auto& row : rows) f.insert(f.end(), row.begin(), row.end());
    f.push_back(id);
    return f;
}

// Gives all patients in one flat list, four strings each, so Rows(2) is eight strings from U1 to
// U2's address. Callers pass it as {Rows(n)}, a single entry that ListReply appends whole.
Fields Rows(int n) {
    Fields f;
    for (int i = 0; i < n; ++i) {
        f.insert(f.end(), {"U" + std::to_string(i + 1), "Smith,John", "M 12/03/1950", "1 High St"});
    }
    return f;
}

class Page : public ::testing::Test {
  protected:
    using Responder = std::function<Fields(const Request&)>;

    static void SetUpTestSuite() { InitializeVelmoraSearchModule(); }

    // The back end's handler answers one request per call, and writes nothing if no request could
    // be read. Port 0 lets the system pick a free port, so the client can be made only once the
    // server can report it. Opening the page here means every test starts with a session and a
    // page to post from.
    Page()
        : backend_([this](fake::Connection& c) {
              const auto r = c.ReadRequest();
              if (!r)
                  return;
              Responder respond;
              {
                  // The lock covers only the copy. The responder then runs without it, so a slow
                  // one, or one that takes a lock of its own, does not block Respond.
                  const std::scoped_lock guard(lock_);
                  respond = respond_;
              }
              c.Write(Frame(respond(*r)));
          }) {
        ConfigureBackend(backend_.Address());
        controller_.Activate();
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        server_ = std::make_unique<web::TWebServer>(controller_, options);
        client_ = std::make_unique<testsupport::HttpClient>("127.0.0.1", server_->Port());
        client_->Open();
    }

    // Replaces the responder for requests read from now on. It stays installed until the next
    // call, so one that captures a test's locals by reference must be replaced, or no longer be
    // asked, once they are gone.
    void Respond(Responder r) {
        const std::scoped_lock guard(lock_);
        respond_ = std::move(r);
    }

    // Logins get a reply with this status; other requests go to search, when given.
    void Script(const std::string& status, Responder search = nullptr) {
        // A login is known by USERIDQ in field 1; the size check comes first so that a short
        // request is not indexed past its end. With no search responder, a search gets the login
        // reply too. Status and responder are captured by value because the lambda outlives this
        // call.
        Respond([status, search](const Request& r) {
            const bool login = r.fields.size() > 1 && r.fields[1] == "USERIDQ";
            return login || !search ? LoginReply(r.Id(), status) : search(r);
        });
    }

    web::THttpResponse Login(const std::string& user = "nurse", const std::string& pw = "pw") {
        return client_->Event("IWButton1.OnClick", "", {{"IWEdit1", user}, {"IWEdit2", pw}});
    }
    web::THttpResponse Search(const std::string& name) {
        return client_->Event("IWButton2.OnClick", "", {{"IWEdPtName", name}});
    }
    bool Shown(const std::string& id) const { return client_->Page().ById(id).has_value(); }
    // An element that is not on the page gives a marker text, so a comparison fails with a
    // readable message instead of reading an empty optional.
    std::string Text(const std::string& id) const {
        const auto e = client_->Page().ById(id);
        return e ? e->Text() : "<absent>";
    }
    std::vector<std::vector<std::string>> Grid() const {
        return client_->Page().GridRows("IWGrid1");
    }
    // Finishes the back end before reading what it recorded, so call it after the test's last
    // login or search. Opening a page sends nothing to the back end: the login is request 0.
    std::vector<Request> Requests() {
        backend_.Finish();
        return backend_.Requests();
    }

    // Guards respond_. It and respond_ are declared before backend_, whose handler uses both, so
    // they are built before it and destroyed after it.
    std::mutex lock_;
    // Accepts a login without any script, which is why many tests call Login first and script only
    // the search.
    Responder respond_ = [](const Request& r) { return LoginReply(r.Id(), "ok"); };
    fake::FakeBackend backend_;
    TIWServerController controller_;
    // Declared after the controller it was given, so the server is destroyed first.
    std::unique_ptr<web::TWebServer> server_;
    std::unique_ptr<testsupport::HttpClient> client_;
};

TEST_F(Page, FirstPageIsLoggedOut) {
    EXPECT_EQ(Text("IWLLoggedInUser"), "No User Logged In..");
    EXPECT_EQ(Text("IWLEnquiryLabel"), "Pathology Results Enquiry");
    EXPECT_EQ(Text("IWLUserDisplayName"), "Unknown User");
    EXPECT_TRUE(Shown("IWRegion1"));
    EXPECT_TRUE(Shown("IWImage1"));
    EXPECT_FALSE(Shown("IWRegion3"));
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    EXPECT_EQ(client_->Page().ById("IWEdit2")->Attr("type"), "password");
}

TEST_F(Page, LoginStatusDecidesRefusal) {
    // Field 4 of the login reply: "bad password" in any case refuses; anything else accepts.
    struct Case {
        std::string status;
        bool accepted;
    } cases[] = {
        {"bad password", false},
        {"BAD PASSWORD", false},
        {"Bad Password", false},
        {"bad password ", true},
        {"", true},
        {"welcome", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A new session for each case; otherwise the search panel of an accepted login could still
        // be showing when the next case is checked.
        client_->ForgetCookies();
        client_->Open();
        Script(c.status);
        Login();
        EXPECT_EQ(Shown("IWRegion3"), c.accepted);
        EXPECT_EQ(Shown("IWRegion1"), !c.accepted);
        EXPECT_EQ(Shown("IWImage1"), !c.accepted);
        EXPECT_TRUE(client_->Page().Alerts().empty());
    }
}

TEST_F(Page, AStyleSheetAddressSetOnceAPageExistsIsAnError) {
    // The fixture's browser has its page, so the address is fixed.
    try {
        SetVelmoraStyleSheetURL("http://late.example/velmora/css/velmora.css");
        ADD_FAILURE() << "a late address was taken";
    } catch (const rtl::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("before the server starts"), std::string::npos)
            << e.what();
    }
    // A second session shows that the refused address was not kept for pages made later either.
    client_->ForgetCookies();
    client_->Open();
    EXPECT_EQ(client_->Page().Html().find("late.example"), std::string::npos);
}

TEST_F(Page, AcceptedLoginShowsTheUserAndTheSearchPanel) {
    const std::string before = client_->SessionCookie();
    Login("nurse");
    EXPECT_EQ(Text("IWLLoggedInUser"), "nurse");
    // The display name is made from the reply's status field, here "ok", and not from the name
    // typed in.
    EXPECT_EQ(Text("IWLUserDisplayName"), "ok Logged ON");
    EXPECT_TRUE(Shown("IWRegion3"));
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    EXPECT_NE(client_->SessionCookie(), before);  // a new session id after login
    EXPECT_EQ(client_->Page().ById("IWEdit2"), std::nullopt);
    const auto request = Requests().at(0);
    // Stops the test before the indexed reads below if the request is too short.
    ASSERT_GE(request.fields.size(), 6u);
    EXPECT_EQ(request.fields[1], "USERIDQ");
    EXPECT_EQ(request.fields[3], "nurse");
    EXPECT_EQ(request.fields[4], "pw");
    EXPECT_EQ(request.fields[5], "127.0.0.1");
}

TEST_F(Page, LoginNeedsField11BeforeTheEcho) {
    // Login replies cut after a number of fields, the echo then added: with
    // fewer than 12 fields before it, field 11 would be the identifier.
    struct Case {
        std::size_t dataFields;
        bool accepted;
    } cases[] = {{2, false}, {5, false}, {11, false}, {12, true}, {13, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataFields);
        client_->ForgetCookies();
        client_->Open();
        Respond([&c](const Request& r) {
            Fields f = LoginReply(r.Id(), "ok");
            // Takes the echo off, cuts or pads the 12 data fields, then puts the echo back. With
            // 11, the echo lands in field 11, where the level belongs, and the login is refused.
            // With 12, field 11 is LVL9 and the echo is field 12; with 13, "extra" sits between
            // them.
            f.pop_back();
            f.resize(c.dataFields, "extra");
            f.push_back(r.Id());
            return f;
        });
        Login();
        EXPECT_EQ(Shown("IWRegion3"), c.accepted);
        EXPECT_EQ(Shown("IWRegion1"), !c.accepted);
        EXPECT_TRUE(client_->Page().Alerts().empty());
        if (!c.accepted)
            continue;
        // The responder writes seen while the back end serves the search, so both sides take this
        // lock. Both locals end with this pass; the next pass installs a new responder before it
        // logs in.
        std::mutex seenLock;
        std::string seen;
        Script("ok", [&](const Request& r) {
            const std::scoped_lock guard(seenLock);
            // The access level is the last of a search request's eight fields. Any other length
            // gives a marker that cannot equal the level.
            seen = r.fields.size() == 8 ? r.fields[7] : "<no access level field>";
            return ListReply(r.Id(), "2", {});
        });
        Search("Smith");
        EXPECT_TRUE(Shown("IWRSearchGrid"));
        const std::scoped_lock guard(seenLock);
        EXPECT_EQ(seen, kLevel) << "the access level, never an identifier";
    }
}

TEST_F(Page, LoginWithNoBackEndIsRefused) {
    const fake::RefusingBackend nobody;
    // The address is changed while the server is already running, and the next login uses it. The
    // fixture's own back end would have accepted that login.
    ConfigureBackend(nobody.Address());
    Login();
    EXPECT_TRUE(Shown("IWRegion1"));
    EXPECT_FALSE(Shown("IWRegion3"));
    EXPECT_TRUE(client_->Page().Alerts().empty());
}

TEST_F(Page, SearchSendsThePatientNameAndTheAccessLevel) {
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "6", {Rows(1)}); });
    Login();
    Search("Smi th");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The inner space of the name is sent unchanged, and the last field repeats the level that the
    // login reply carried.
    EXPECT_EQ(requests[1].fields,
              (Fields{requests[1].Id(), "PATQ", "5", "Smi th", "", "20", "N", kLevel}));
}

TEST_F(Page, EmptyNameSendsThePreviousRequestAgain) {
    Script("ok", [](const Request& r) { return Fields{"", "7", r.Id()}; });
    Login();
    // Respond is used here because the repeated request has USERIDQ in field 1, which Script would
    // answer as a login.
    Respond([](const Request& r) { return Fields{"", "7", "", "", "ok", r.Id()}; });
    Search("");
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].fields[1], "USERIDQ");
    EXPECT_EQ(requests[1].fields[3], "nurse");
}

TEST_F(Page, CountsGiveRows) {
    // Rows = (n - 2) / 4, never more than the reply holds.
    struct Case {
        std::string n;
        std::size_t patientRows;
    } cases[] = {{"-1", 0}, {"2", 0}, {"5", 0}, {"6", 1}, {"9", 1}, {"10", 2}, {"-7", 0}};
    // One login serves all cases. Each reply holds three patients, so the count alone decides: 9
    // gives 7 / 4 = 1 row, 5 gives 3 / 4 = 0, and -7 gives a negative result and no rows.
    Login();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Script("ok", [&c](const Request& r) { return ListReply(r.Id(), c.n, {Rows(3)}); });
        Search("Smith");
        EXPECT_TRUE(Shown("IWRSearchGrid"));
        const auto grid = Grid();
        // One more than the patients, for the header row, which is there even when no patient is.
        ASSERT_EQ(grid.size(), c.patientRows + 1);
        EXPECT_EQ(grid[0], (std::vector<std::string>{"UR No", "Name", "Sex", "DOB", "Address"}));
    }
}

TEST_F(Page, GridRowsAndHeader) {
    Script("ok", [](const Request& r) {
        // Count 14 gives three patients, each a different shape. A name is turned round at its
        // comma with the first name in capitals, stays as it is without one, and loses a third
        // part. Sex and date part at the space: a date alone leaves the sex blank, and "1950" is
        // not shown as a date.
        return ListReply(r.Id(), "14",
                         {{"U1", "Smith,John", "M 12/03/1950", "1 High St"},
                          {"U2", "Jones", "12/03/1950", "2 Low Rd"},
                          {"U3", "Lee,Ann,Jr", "F 1950", ""}});
    });
    Login();
    Search("S");
    EXPECT_EQ(Grid(), (std::vector<std::vector<std::string>>{
                          {"UR No", "Name", "Sex", "DOB", "Address"},
                          {"U1", "JOHN Smith", "M", "12/03/1950", "1 High St"},
                          {"U2", "Jones", "", "12/03/1950", "2 Low Rd"},
                          {"U3", "ANN Lee", "F", "", ""}}));
    const auto header = client_->Page().Descendants("IWGrid1", "th");
    ASSERT_FALSE(header.empty());
}

TEST_F(Page, SecondSearchShrinksTheGrid) {
    Login();
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "14", {Rows(3)}); });
    Search("S");
    // Three patients and the header; after the second search only one patient may be left, with no
    // rows kept from the first.
    EXPECT_EQ(Grid().size(), 4u);
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "6", {Rows(1)}); });
    Search("S");
    EXPECT_EQ(Grid().size(), 2u);
}

TEST_F(Page, PatientDetailsChangeTheCaptionOnly) {
    Login();
    Script("ok", [](const Request& r) {
        // The caption is built from fields 4, 5, 12 and 13: surname, first name, sex and birth
        // date. The list reply that follows shows the grid region and must leave that caption
        // alone.
        return Fields{"",   "4", "", "UR77", "Smith", "John",       "",    "1 High",
                      "St", "",  "", "",     "M",     "12/03/1950", r.Id()};
    });
    Search("Smith");
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "2", {}); });
    Search("Smith");
    EXPECT_TRUE(Shown("IWRSearchGrid"));
    EXPECT_EQ(Text("IWLTOP"), "Smith, John(M) 12/03/1950");
}

TEST_F(Page, OtherReplyTypesShowNothing) {
    Login();
    // The type in field 1 is checked before the count is used. "abc" raises no alert, unlike a
    // count that is not a number.
    for (const char* type : {"3", "6", "15", "abc"}) {
        SCOPED_TRACE(type);
        Script("ok", [type](const Request& r) { return Fields{"", type, "10", r.Id()}; });
        Search("Smith");
        EXPECT_FALSE(Shown("IWRSearchGrid"));
        EXPECT_TRUE(client_->Page().Alerts().empty());
    }
}

TEST_F(Page, CountThatIsNotAnIntegerAlertsAndKeepsTheGrid) {
    Login();
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "10", {Rows(2)}); });
    Search("Smith");
    ASSERT_EQ(Grid().size(), 3u);
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "ten", {Rows(2)}); });
    Search("Smith");
    EXPECT_EQ(client_->Page().Alerts(),
              (std::vector<std::string>{"'ten' is not a valid integer value"}));
    // The search click hid the region before the error, and the session lives on.
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "6", {Rows(1)}); });
    Search("Smith");
    EXPECT_EQ(Grid().size(), 2u);
}

TEST_F(Page, CellClickMessages) {
    Script("ok", [](const Request& r) {
        return ListReply(r.Id(), "6", {{"U1", "Smith,John", "M 12/03/1950", "1 High St"}});
    });
    Login();
    Search("Smith");
    // The arguments are row and column, with row 0 the header. A click on the name leaves out the
    // "for Patient" ending, which would only repeat it. The header cases follow ones that alerted,
    // so they also show that an alert is not carried over to the next page.
    struct Case {
        std::string args;
        std::vector<std::string> alerts;
    } cases[] = {
        {"1,0", {"Ok, you just clicked on the cell containing \r\n\"U1\" for Patient JOHN Smith"}},
        {"1,1", {"Ok, you just clicked on the cell containing \r\n\"JOHN Smith\""}},
        {"1,4",
         {"Ok, you just clicked on the cell containing \r\n\"1 High St\" for Patient JOHN Smith"}},
        {"0,0", {}},  // header cells are not clickable
        {"0,1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        client_->Event("IWGrid1.OnCellClick", c.args);
        EXPECT_EQ(client_->Page().Alerts(), c.alerts);
    }
}

TEST_F(Page, HostileBackEndTextIsEscaped) {
    Script("ok", [](const Request& r) {
        return ListReply(r.Id(), "6",
                         {{"<b>U1</b>", "<script>alert(1)</script>,\"x'", "M 1/1/1950", "&amp;"}});
    });
    Login("<img src=x onerror=alert(1)>");
    Search("Smith");
    const std::string& html = client_->Page().Html();
    // The raw HTML must not hold the markup, while the parsed text below must equal what was sent.
    // Together they show that text is escaped once and not stripped: "&amp;" reads back as "&amp;"
    // only if its ampersand was escaped as well.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("<b>U1"), std::string::npos);
    EXPECT_EQ(Text("IWLLoggedInUser"), "<img src=x onerror=alert(1)>");
    EXPECT_EQ(Grid().at(1).at(0), "<b>U1</b>");
    EXPECT_EQ(Grid().at(1).at(4), "&amp;");
}

TEST_F(Page, FailedSearchShowsNothing) {
    Login();
    // Type and count would do for a list; the last field, which is not the request's identifier,
    // is what makes the search fail.
    Script("ok", [](const Request&) { return Fields{"", "5", "10", "wrong id"}; });
    Search("Smith");
    EXPECT_FALSE(Shown("IWRSearchGrid"));
    EXPECT_TRUE(client_->Page().Alerts().empty());
}

}  // namespace

namespace {

// A missing body and a body without the attribute both give the marker, which keeps them apart
// from an attribute that is present but empty.
std::string FocusOf(const testsupport::HtmlPage& page) {
    const auto body = page.Body();
    return body && body->Has("data-focus") ? body->Attr("data-focus") : "<none>";
}

// After each post the browser is told where the keyboard goes on: the search
// panel's first edit after a login, the results after a search that found
// patients, the name to search for after one that found none.
TEST_F(Page, TheFocusGoesWhereTheWorkGoesOn) {
    EXPECT_EQ(FocusOf(client_->Page()), "<none>") << "a fresh page";
    Script("bad password");
    Login();
    EXPECT_EQ(FocusOf(client_->Page()), "IWButton1") << "a refused login stays where it was";
    Script("ok");
    Login();
    EXPECT_EQ(FocusOf(client_->Page()), "IWEdURNumber");

    struct Case {
        const char* name;
        Fields (*reply)(const std::string& id);
        const char* focus;
    };
    const Case cases[] = {
        {"patients found", [](const std::string& id) { return ListReply(id, "10", {Rows(2)}); },
         "IWGrid1"},
        {"nobody found", [](const std::string& id) { return ListReply(id, "2", {}); },
         "IWEdPtName"},
        {"one patient's details",
         [](const std::string& id) {
             // Fourteen blank fields with type 4 in field 1, then the identifier as field 14, the
             // same length as a full details reply.
             Fields f(14, "");
             f[1] = "4";
             f.push_back(id);
             return f;
         },
         "IWEdPtName"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script("ok", [&c](const Request& r) { return c.reply(r.Id()); });
        Search("Smith");
        EXPECT_EQ(FocusOf(client_->Page()), c.focus);
    }
    // The last case left no grid to click, so a list of two patients is fetched again; cell 2,3 is
    // in the second patient's row.
    Script("ok", [](const Request& r) { return ListReply(r.Id(), "10", {Rows(2)}); });
    Search("Smith");
    client_->Event("IWGrid1.OnCellClick", "2,3");
    EXPECT_EQ(FocusOf(client_->Page()), "IWGrid1");
    EXPECT_EQ(client_->Page().Body()->Attr("data-focus-part"), "2,3") << "the cell clicked";
}

// The server's own pages are dressed as the page is: its heading and both its
// style sheets, with the page's security headers; the page's icon is built in.
TEST_F(Page, TheServersOwnPagesLookLikeThePageAndItsIconIsServed) {
    const web::THttpResponse page = client_->Get("/");
    // Without its cookie the post belongs to no session, so the server answers with its own notice
    // and status 410.
    client_->ForgetCookies();
    const web::THttpResponse ended = client_->PostForm("/", {{"_event", "IWButton1.OnClick"}});
    EXPECT_EQ(ended.Status, 410);
    const testsupport::HtmlPage notice(ended.Body);
    EXPECT_NE(ended.Body.find("<p class=\"iw-notice-heading\">Pathology Results Enquiry</p>"),
              std::string::npos)
        << ended.Body;
    EXPECT_NE(ended.Body.find("href=\"/velmora-web.css\""), std::string::npos);
    EXPECT_NE(ended.Body.find("href=\"/velmora/css/velmora.css\""), std::string::npos);
    EXPECT_EQ(notice.ById("iw-restart")->Attr("href"), "/");
    for (const char* name : {"cache-control", "x-content-type-options", "referrer-policy",
                             "content-security-policy"}) {
        SCOPED_TRACE(name);
        // Checked first, because two absent headers would also compare equal.
        EXPECT_FALSE(page.Header(name).empty());
        EXPECT_EQ(ended.Header(name), page.Header(name));
    }

    const web::THttpResponse icon = client_->Get("/favicon.ico");
    EXPECT_EQ(icon.Status, 200);
    EXPECT_EQ(icon.Header("content-type"), "image/x-icon");
    // The length is given because the bytes contain zeros; without it the string would end at the
    // first one and be empty.
    EXPECT_EQ(icon.Body.substr(0, 4), std::string("\0\0\1\0", 4)) << "an ICO file";
}

}  // namespace
