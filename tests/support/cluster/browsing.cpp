/*
 * Carries out the steps of a browser session and judges each answer. A step sends its request
 * through the TlsBrowser, looks at the status first and then at the page the browser holds
 * afterwards. CheckPage has the demands common to the pages, and CheckGrid adds those on search
 * results. The steps share their state through the browser (cookies and last page), so one browser
 * must open, log in and search in that order.
 */
#include "tests/support/cluster/browsing.h"

namespace clustertest {

const char kDemoUser[] = "demo";
const char kNoUser[] = "No User Logged In..";

namespace {

StepResult Failed(int status, std::string why) {
    return {Outcome::Failed, status, std::move(why)};
}

// What every page of a session must show: the expected user, no alert, a token.
StepResult CheckPage(const TlsBrowser& b, int status, const std::string& user) {
    const auto& page = b.Page();
    // `status` is the first answer's and is only passed on to the result; after an event it is
    // 303, while the page judged here must have come with 200.
    if (b.LastPageAnswer().Status != 200)
        return Failed(status, "page answer " + std::to_string(b.LastPageAnswer().Status));
    const auto shown = page.ById("IWLLoggedInUser");
    if (!shown)
        return Failed(status, "no IWLLoggedInUser on the page");
    if (shown->Text() != user)
        return Failed(status, "page shows user \"" + shown->Text() + "\", not " + user);
    if (!page.Alerts().empty())
        return Failed(status, "alert \"" + page.Alerts().front() + "\"");
    if (page.Token().empty())
        return Failed(status, "page without an event token");
    return {Outcome::Ok, status, ""};
}

// An event's answer when the session has gone: the session-ended page with its
// link to start again.
StepResult Gone(const TlsBrowser& b, int status) {
    const auto link = b.Page().ById("iw-restart");
    // All three signs are needed: a 410 without the link to "/" is a failure, since the user could
    // not go on from it.
    if (status == 410 && link && link->Attr("href") == "/")
        return {Outcome::SessionGone, status, "session ended"};
    return Failed(status, "answer " + std::to_string(status));
}

// Turns an exception from any point of a step into a Failed result with status 0, so callers have
// only results to handle.
template <typename Body>
StepResult Guarded(Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Failed(0, e.what());
    }
}

}  // namespace

StepResult OpenPage(TlsBrowser& b) {
    return Guarded([&] {
        const auto r = b.Open();
        if (r.Status != 200)
            return Failed(r.Status, "answer " + std::to_string(r.Status));
        if (b.Cookie("sid").empty())
            return Failed(r.Status, "no session cookie");
        return CheckPage(b, r.Status, kNoUser);
    });
}

StepResult LogIn(TlsBrowser& b) {
    return Guarded([&] {
        // Read before the event, because the answer to it replaces the cookie.
        const std::string before = b.Cookie("sid");
        const auto r = b.Event("IWButton1.OnClick", {{"IWEdit1", "demo"}, {"IWEdit2", "demo"}});
        if (r.Status != 303)
            return Gone(b, r.Status);
        // A login that kept the id would let anyone who knew it beforehand into the logged-in
        // session.
        if (b.Cookie("sid") == before)
            return Failed(r.Status, "session id not renewed at login");
        if (!b.Page().ById("IWRegion3")) {
            // The instance went away between the post and the page: a new session.
            const auto shown = b.Page().ById("IWLLoggedInUser");
            // The type is spelled out because all returns of a lambda must deduce the same type,
            // and a bare braced list has none.
            if (b.LastPageAnswer().Status == 200 && shown && shown->Text() == kNoUser)
                return StepResult{Outcome::SessionGone, r.Status, "new session's login page"};
            return Failed(r.Status, "search panel not shown after login");
        }
        return CheckPage(b, r.Status, kDemoUser);
    });
}

// The page is the logged-in user's with the answer to `search` in its grid.
StepResult CheckGrid(const TlsBrowser& b, int status, const Cluster::Search& search) {
    const auto shown = b.Page().ById("IWLLoggedInUser");
    // This must come before CheckPage, which would report the login page as a wrong user and so as
    // a failure.
    if (b.LastPageAnswer().Status == 200 && shown && shown->Text() == kNoUser)
        return StepResult{Outcome::SessionGone, status, "new session's login page"};
    if (auto checked = CheckPage(b, status, kDemoUser); checked.outcome != Outcome::Ok)
        return checked;
    const auto rows = b.Page().GridRows("IWGrid1");
    // Row 0 is not compared with the patients, so a grid with answers has at least two rows.
    if (rows.size() < 2)
        return Failed(status, "no rows for \"" + search.text + "\"");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // An empty row has no front() to look up and is treated as not found. Otherwise the first
        // cell is the key in search.patients and the second must equal the value there. This shows
        // that no row is foreign, not that every patient of the search is listed.
        const auto it = row.empty() ? search.patients.end() : search.patients.find(row.front());
        if (it == search.patients.end() || row.size() < 2 || row[1] != it->second) {
            return Failed(status, "row " + std::to_string(i) + " \"" +
                                      (row.size() > 1 ? row[1] : "") + "\" is not an answer to \"" +
                                      search.text + "\"");
        }
    }
    return StepResult{Outcome::Ok, status, ""};
}

StepResult SearchFor(TlsBrowser& b, const Cluster::Search& search) {
    return Guarded([&] {
        const auto r = b.Event("IWButton2.OnClick", {{"IWEdPtName", search.text}});
        if (r.Status != 303)
            return Gone(b, r.Status);
        return CheckGrid(b, r.Status, search);
    });
}

StepResult ShowsSearch(TlsBrowser& b, const Cluster::Search& search) {
    return Guarded([&] {
        const auto r = b.Open();
        // A reload is answered with the page itself, so 200 is expected here and not the 303 of an
        // event.
        if (r.Status != 200)
            return Failed(r.Status, "answer " + std::to_string(r.Status));
        return CheckGrid(b, r.Status, search);
    });
}

StepResult OpenAndLogIn(TlsBrowser& b) {
    StepResult open = OpenPage(b);
    // Logging in needs the session that OpenPage began, so its result is returned as it is when it
    // is not Ok.
    if (open.outcome != Outcome::Ok)
        return open;
    return LogIn(b);
}

}  // namespace clustertest
