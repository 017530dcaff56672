// The rendered page and its events: layout and ids, escaping, the token check,
// handler errors as alerts, messages once each, UTF-8 decoding, the grid, files.
#include "tests/integration/web/fixture.h"
#include "tests/support/test_picture.h"

namespace {

using testsupport::HttpClient;

// One answer is read in three ways: by its headers, by its raw text and by the elements parsed
// from it. Styles are checked piece by piece, so the order of declarations within the attribute is
// free, while the order of controls is checked by their offsets in the raw text.
TEST_F(WebServerTest, PageRendersDescriptionWithIdsPositionsAndTabOrder) {
    HttpClient browser = Client();
    const auto r = browser.Get("/");
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=UTF-8");
    // The text searches on the body below need it to arrive uncompressed.
    EXPECT_EQ(r.Header("content-encoding"), "");
    const testsupport::HtmlPage page(r.Body);

    const auto region = page.ById("IWRegion1");
    ASSERT_TRUE(region);
    const std::string style = region->Attr("style");
    for (const char* part : {"position:absolute", "left:152px", "top:181px", "width:433px",
                             "height:138px", "z-index:1000", "border:1px solid"}) {
        EXPECT_NE(style.find(part), std::string::npos) << part << " in " << style;
    }
    const auto label = page.ById("IWLabel1");
    ASSERT_TRUE(label);
    EXPECT_NE(label->Attr("style").find("font-family:Verdana, Helvetica, Sans-Serif"),
              std::string::npos);
    EXPECT_NE(label->Attr("style").find("font-size:12pt"), std::string::npos);
    EXPECT_NE(label->Attr("style").find("font-weight:bold"), std::string::npos);
    EXPECT_NE(region->InnerHtml.find("id=\"IWEdit1\""), std::string::npos)
        << "children nest in their region";

    // Tab order 0, 1, 2 of the description is the document's order, with no
    // tabindex to say it again.
    std::size_t previous = 0;
    // Each id must start further into the body than the one before it, so moving a control in the
    // markup fails here even if its position on the screen stays the same.
    for (const char* id : {"IWEdit1", "IWEdit2", "IWButton1"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(page.ById(id)->Has("tabindex"));
        const std::size_t at = r.Body.find("id=\"" + std::string(id) + "\"");
        EXPECT_GT(at, previous);
        previous = at;
    }
    EXPECT_FALSE(page.ById("IWLabel1")->Has("tabindex"));

    EXPECT_EQ(page.ById("IWEdit2")->Attr("type"), "password");
    EXPECT_EQ(page.ById("IWEdit1")->Attr("type"), "text");
    EXPECT_EQ(page.ById("IWButton1")->Text(), "Login...");

    // Hidden region and everything in it are not sent.
    EXPECT_FALSE(page.ById("IWRegion2"));
    EXPECT_FALSE(page.ById("IWEdit3"));
    // This searches the whole body, not the parsed elements, so the text may not linger in an
    // attribute or a script either.
    EXPECT_EQ(r.Body.find("inside a hidden region"), std::string::npos);

    // The style sheet is linked, and its origin allowed; the page has no inline script.
    EXPECT_NE(r.Body.find("href=\"http://styles.test:8080/velmora/css/velmora.css\""),
              std::string::npos);
    // The sheet comes from another origin than the page, and a browser that enforces the policy
    // loads it only if that origin is listed.
    EXPECT_NE(r.Header("content-security-policy").find("http://styles.test:8080"),
              std::string::npos);
    EXPECT_NE(r.Body.find("<script src=\"/velmora.js\" defer></script>"), std::string::npos);
    // Each search starts one character past the last hit, so no opening tag is counted twice. The
    // linked script above accounts for one, so a total of 1 leaves none for inline code.
    std::size_t scripts = 0;
    for (auto at = r.Body.find("<script"); at != std::string::npos;
         at = r.Body.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 1u);
}

// One event puts the same hostile text into a label, a button, an edit, a grid cell and an alert.
// Each place is then checked from two sides: the raw page must not hold the live markup, and the
// parsed value must equal the original, which rules out text that was stripped or escaped twice.
TEST_F(WebServerTest, HostileTextsAreEscapedWherePlaced) {
    HttpClient browser = Client();
    browser.Open();
    browser.Event("IWButton6.OnClick");
    const auto& page = browser.Page();
    const std::string& html = page.Html();
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("</td></div>\""), std::string::npos);

    EXPECT_EQ(page.ById("IWLabel1")->Text(), kHostile);
    EXPECT_EQ(page.ById("IWButton1")->Text(), kHostile);
    EXPECT_EQ(page.ById("IWEdit1")->Attr("value"), kHostile);
    // Row 0 is the header, so this is the second column of the first data row.
    EXPECT_EQ(page.GridRows("IWGrid1").at(1).at(1), kHostile);
    EXPECT_EQ(page.Alerts(), (std::vector<std::string>{kHostile}));
    EXPECT_EQ(page.GridRows("IWGrid1").size(), 3u) << "no row was broken out of";
}

TEST_F(WebServerTest, EventsWithoutOrWithAnotherSessionsTokenAreRefused) {
    HttpClient other = Client();
    other.Open();
    HttpClient browser = Client();
    browser.Open();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // The third token is a real one from a live session, so it can be refused only for belonging
    // to another. The last drops the first character and appends "0", as "abc" would become "bc0",
    // which keeps the length right and leaves only the value wrong.
    const Case cases[] = {
        {"no token", {{"_event", "IWButton1.OnClick"}, {"IWEdit1", "x"}}},
        {"empty token", {{"_token", ""}, {"_event", "IWButton1.OnClick"}, {"IWEdit1", "x"}}},
        {"other session's token",
         {{"_token", other.Page().Token()}, {"_event", "IWButton1.OnClick"}, {"IWEdit1", "x"}}},
        {"token with a byte changed",
         {{"_token", browser.Page().Token().substr(1) + "0"}, {"_event", "IWButton1.OnClick"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(browser.PostForm("/", c.fields).Status, 403);
    }
    // The probe counts handler runs, so 0 shows that the refusal comes before the handler and not
    // after it.
    EXPECT_EQ(TheProbe().clicks.load(), 0);
    browser.Open();
    EXPECT_EQ(browser.Page().ById("IWEdit1")->Attr("value"), "") << "a refused post sets no edit";
}

TEST_F(WebServerTest, HandlerErrorBecomesAlertOnceAndSessionLivesOn) {
    HttpClient browser = Client();
    browser.Open();
    const std::string id = browser.SessionCookie();
    const auto r = browser.Event("IWButton2.OnClick");
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(browser.Page().Alerts(),
              (std::vector<std::string>{"The handler failed: <b>\"bad\"</b> & more"}));
    // The parsed alert above does contain the tag, so its absence from the raw page shows that it
    // was sent escaped.
    EXPECT_EQ(browser.Page().Html().find("<b>"), std::string::npos);

    browser.Open();  // a reload shows the alert no more, and repeats no event
    EXPECT_TRUE(browser.Page().Alerts().empty());
    browser.Event("IWButton1.OnClick", "", {{"IWEdit1", "again"}});
    // An unchanged cookie shows that the failed handler did not cost the browser its session.
    EXPECT_EQ(browser.SessionCookie(), id);
    // The click handler joins the two edits with a bar. The second edit is empty here, so nothing
    // follows the bar.
    EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), "again|");
}

TEST_F(WebServerTest, MessagesReachTheBrowserOnceEachInOrder) {
    HttpClient browser = Client();
    browser.Open();
    browser.Event("IWButton5.OnClick");
    // The second message holds a line break and quotes, so this also checks that both come through
    // the page unchanged.
    EXPECT_EQ(browser.Page().Alerts(), (std::vector<std::string>{"first", "second\r\n\"line\""}));
    browser.Open();
    EXPECT_TRUE(browser.Page().Alerts().empty());
}

TEST_F(WebServerTest, PostedTextsAreDecodedAsUtf8AndMaskedTextIsNotSentBack) {
    // A case gives the bytes posted and the text that must come back. Malformed input yields one
    // U+FFFD for each broken sequence, not for each byte: in "a\xE2\x82" the lead byte announces
    // three bytes but only two are there, and the pair becomes a single replacement character.
    struct Case {
        const char* name;
        std::string sent;
        std::string shown;
    };
    // U+FFFD is EF BF BD in UTF-8.
    const Case cases[] = {
        {"ascii", "alice", "alice"},
        {"two-byte", "Zo\xC3\xAB", "Zo\xC3\xAB"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"invalid lead byte", "\xFF", "\xEF\xBF\xBD"},
        {"truncated sequence", "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"plus and percent", "1+1=2 %zz", "1+1=2 %zz"},
    };
    // The literal is split because a hex escape takes in all the hex digits that follow it:
    // unsplit, the "c" of "cret" would be read as part of \xA9.
    const std::string kSecret =
        "s\xC3\xA9"
        "cret";
    HttpClient browser = Client();
    browser.Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser.Event("IWButton1.OnClick", "", {{"IWEdit1", c.sent}, {"IWEdit2", kSecret}});
        // The label shows the secret, which proves that the password reached the server whole. The
        // empty value two lines below is therefore a choice of the rendering and not a lost field.
        EXPECT_EQ(browser.Page().ById("IWLabel1")->Text(), c.shown + "|" + kSecret);
        EXPECT_EQ(browser.Page().ById("IWEdit1")->Attr("value"), c.shown);
        EXPECT_EQ(browser.Page().ById("IWEdit2")->Attr("value"), "");
    }
}

TEST_F(WebServerTest, GridRendersRowsAndCellClicksReachHandlerWithRowAndColumn) {
    HttpClient browser = Client();
    browser.Open();
    const auto& page = browser.Page();
    EXPECT_EQ(page.GridRows("IWGrid1"),
              (std::vector<std::vector<std::string>>{
                  {"Col A", "Col B"}, {"r1c0", "r1c1"}, {"r2c0", "r2c1"}}));
    // Row 0 is the header: its cells are column headers.
    const auto headers = page.Descendants("IWGrid1", "th");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].Attr("scope"), "col");
    EXPECT_FALSE(headers[0].Has("data-event")) << "header cells are not clickable";
    EXPECT_NE(headers[0].Attr("style").find("background-color:#a9a9a9"), std::string::npos);
    const auto cells = page.Descendants("IWGrid1", "td");
    ASSERT_EQ(cells.size(), 4u);
    // Cells are listed row by row, so index 1 is the second column of the first data row, which
    // gives the arguments "1,1": row first, then column.
    EXPECT_EQ(cells[1].Attr("data-event"), "IWGrid1.OnCellClick");
    EXPECT_EQ(cells[1].Attr("data-args"), "1,1");
    EXPECT_EQ(cells[1].Attr("tabindex"), "0") << "reachable by keyboard";
    EXPECT_EQ(cells[1].Attr("role"), "button");
    EXPECT_NE(cells[1].Attr("style").find("width:100px"), std::string::npos);

    browser.Event("IWGrid1.OnCellClick", "2,1");
    EXPECT_EQ(browser.Page().Alerts(), (std::vector<std::string>{"clicked r2c1"}));
    // Header cells, cells outside the grid and malformed arguments run nothing.
    for (const char* args : {"0,0", "3,0", "1,2", "-1,0", "1", "x,y", ""}) {
        SCOPED_TRACE(args);
        // Rows run from 0 to 2 and columns from 0 to 1, so "3,0" and "1,2" each lie just one past
        // the edge, and "0,0" is inside the grid but in its header.
        browser.Event("IWGrid1.OnCellClick", args);
        EXPECT_TRUE(browser.Page().Alerts().empty());
    }
    // The last recorded event is still the valid click, so none of the bad arguments reached the
    // handler, not even one that would have shown no alert.
    EXPECT_EQ(TheProbe().Events().back(), "cell 2,1 from grid");
}

TEST_F(WebServerTest, EventsOfControlsNotShownOrUnknownRunNothing) {
    HttpClient browser = Client();
    browser.Open();
    // IWEdit3 belongs to the form but sits in a hidden region, while IWButton1 is shown but named
    // with an event of the grid or with no event at all.
    for (const char* event :
         {"IWEdit3.OnClick", "Nothing.OnClick", "IWButton1.OnCellClick", "IWButton1", ""}) {
        SCOPED_TRACE(event);
        // An event that matches nothing is answered with the same redirect as one that ran, so
        // only the probe below can tell them apart.
        EXPECT_EQ(browser.Event(event).Status, 303);
    }
    EXPECT_EQ(TheProbe().clicks.load(), 0);
}

TEST_F(WebServerTest, ScriptStyleAndPictureAreServedBuiltIn) {
    HttpClient browser = Client();
    browser.Open();
    // The picture's path is taken from the rendered page, so the test also proves that the address
    // the page hands out can be fetched.
    const std::string src = browser.Page().ById("IWImage1")->Attr("src");
    ASSERT_EQ(src.rfind("/img/", 0), 0u) << src;
    struct Case {
        std::string path;
        std::string type;
    };
    const Case cases[] = {
        {"/velmora.js", "text/javascript; charset=UTF-8"},
        {"/velmora-web.css", "text/css; charset=UTF-8"},
        {src, "image/gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = browser.Get(c.path);
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Header("content-type"), c.type);
        EXPECT_FALSE(r.Body.empty());
    }
    EXPECT_EQ(browser.Get(src).Body, std::string(testsupport::OnePixelGif()));
}

}  // namespace
