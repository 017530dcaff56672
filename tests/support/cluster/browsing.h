#pragma once
// What a browser does through the balancer (open the page, log in, search),
// and what each answer must be: every page for its own user and its own
// search's rows. A step that finds its session gone (the instance that held
// it has stopped) says so apart from a failure: the session-ended page with
// its link, or the login page of a new session, are pages a user can go on
// from; an error status, a wrong page or no answer are failures.
#include <string>

#include "tests/support/cluster/cluster.h"
#include "tests/support/cluster/tls_browser.h"

namespace clustertest {

enum class Outcome { Ok, SessionGone, Failed };

struct StepResult {
    Outcome outcome = Outcome::Ok;
    int status = 0;   // the first answer's status (0: no answer)
    std::string why;  // for SessionGone and Failed
};

extern const char kDemoUser[];
extern const char kNoUser[];

// GET "/" with no session yet: the login page of a new session.
StepResult OpenPage(TlsBrowser& browser);
// Logs in as the demo user: the search panel, the user's name, a new id.
StepResult LogIn(TlsBrowser& browser);
// Searches `search.text`: every row one of its own patients.
StepResult SearchFor(TlsBrowser& browser, const Cluster::Search& search);
// GET "/" of the session (a reload): the logged-in page with the answer to
// `search` in its grid, as its last search left it.
StepResult ShowsSearch(TlsBrowser& browser, const Cluster::Search& search);

// Open, then log in; the first step that is not Ok.
StepResult OpenAndLogIn(TlsBrowser& browser);

}  // namespace clustertest
