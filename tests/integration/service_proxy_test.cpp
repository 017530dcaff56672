// Behind HAProxy with TLS on loopback: a browser at 127.0.0.77 logs in through
// the proxy at 127.0.0.1, and the back end receives 127.0.0.77 as the
// terminal id; the cookie is Secure. The same header sent straight to Velmora
// from an address it does not trust changes nothing. The certificate is made
// here with openssl; curl plays the browser.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/ServerController.h"
#include "app/UserSessionUnit.h"
#include "page/uwfVelmoraSearch.h"
#include "platform/web/http/server.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_client.h"

namespace {

using testsupport::ChildProcess;

constexpr const char* kBrowser = "127.0.0.77";
constexpr const char* kProxy = "127.0.0.1";
constexpr int kProxyPort = 18443;

std::string Slurp(const std::string& path) {
    return ChildProcess::Read(path);
}

class BehindProxy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { InitializeVelmoraSearchModule(); }

    BehindProxy() : backend_(170) {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/velmora-proxy-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        ConfigureBackend(backend_.Address());
        controller_.Activate();
        web::TServerOptions options;
        options.Address = "127.0.0.78";
        options.Port = 0;
        options.TrustedProxies = web::TCidrList::Parse("127.0.0.1/32").Value();
        server_ = std::make_unique<web::TWebServer>(controller_, options);
    }
    // The proxy ends before the server it forwards to, and the folder goes last because HAProxy's
    // files are in it. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~BehindProxy() override {
        haproxy_.reset();
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int Run(const std::string& command) {
        return std::system((command + " >>" + dir_ + "/commands.log 2>&1").c_str());
    }

    void StartProxy() {
        // The certificate signs itself, so curl can take the same file as its CA. curl checks the
        // address in the URL against subjectAltName, and -nodes leaves the key without a
        // passphrase.
        ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      dir_ + "/key.pem -out " + dir_ + "/cert.pem"),
                  0)
            << Slurp(dir_ + "/commands.log");
        // HAProxy reads certificate and key from one file. The temporary stream closes at the end
        // of the statement, so the file is complete before HAProxy starts.
        std::ofstream(dir_ + "/site.pem") << Slurp(dir_ + "/cert.pem") << Slurp(dir_ + "/key.pem");
        std::ofstream(dir_ + "/haproxy.cfg")
            << "global\n"
               "  maxconn 64\n"
               "defaults\n"
               "  mode http\n"
               "  timeout connect 5s\n"
               "  timeout client 30s\n"
               "  timeout server 30s\n"
               "frontend browsers\n"
               "  bind "
            << kProxy << ":" << kProxyPort << " ssl crt " << dir_
            << "/site.pem\n"
               "  option forwardfor\n"
               "  http-request set-header X-Forwarded-Proto https\n"
               "  default_backend velmora\n"
               "backend velmora\n"
               "  server v1 127.0.0.78:"
            << server_->Port() << "\n";
        haproxy_.emplace(
            std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir_ + "/haproxy.cfg"},
            std::map<std::string, std::string>{}, dir_ + "/haproxy.out", dir_ + "/haproxy.err");
        ASSERT_TRUE(haproxy_->WaitListening(kProxy, kProxyPort))
            << "HAProxy did not start: " << Slurp(dir_ + "/haproxy.err");
    }

    // curl as a browser at 127.0.0.77, keeping cookies in the test's jar.
    std::string Curl(const std::string& url, const std::string& extra = "") {
        const std::string headers = dir_ + "/headers";
        const std::string body = dir_ + "/body";
        // Without -f or -L an HTTP error status still exits with 0 and a redirect is not followed,
        // so callers see the 303 itself; a failed transfer or a rejected certificate fails here.
        EXPECT_EQ(Run("curl -sS --max-time 20 --cacert " + dir_ + "/cert.pem --interface " +
                      kBrowser + " -c " + dir_ + "/jar -b " + dir_ + "/jar -D " + headers + " -o " +
                      body + " " + extra + " '" + url + "'"),
                  0)
            << Slurp(dir_ + "/commands.log");
        // HAProxy sends header names in lower case; compare them so.
        lastHeaders_ = Slurp(headers);
        // Values are lowered along with names, so checks must look for "secure" and "httponly".
        for (char& c : lastHeaders_)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return Slurp(body);
    }

    // Opens the page and logs in; returns the terminal id the back end got.
    std::string LoginThrough(const std::string& base, const std::string& extra = "") {
        const testsupport::HtmlPage page(Curl(base + "/", extra));
        // The post below overwrites lastHeaders_, but the cookie to check comes with this first
        // page.
        firstHeaders_ = lastHeaders_;
        const std::string token = page.Token();
        EXPECT_FALSE(token.empty()) << page.Html();
        Curl(base + "/", extra + " --data '_token=" + token +
                             "&_event=IWButton1.OnClick&IWEdit1=nurse&IWEdit2=pw'");
        EXPECT_NE(lastHeaders_.find(" 303"), std::string::npos) << lastHeaders_;
        return backend_.LastTerminal();
    }

    fake::LoginRecordingBackend backend_;
    TIWServerController controller_;
    std::unique_ptr<web::TWebServer> server_;
    std::optional<ChildProcess> haproxy_;
    std::string dir_;
    std::string firstHeaders_;
    std::string lastHeaders_;
};

TEST_F(BehindProxy, LoginCarriesTheBrowsersAddressAndTheCookieIsSecure) {
    StartProxy();
    const std::string base = "https://127.0.0.1:" + std::to_string(kProxyPort);
    EXPECT_EQ(LoginThrough(base), kBrowser);
    const std::size_t cookie = firstHeaders_.find("set-cookie: sid=");
    ASSERT_NE(cookie, std::string::npos) << firstHeaders_;
    // Cut to the cookie's own line, so that a word in another header cannot satisfy the checks
    // below.
    const std::string line =
        firstHeaders_.substr(cookie, firstHeaders_.find('\n', cookie) - cookie);
    EXPECT_NE(line.find("; secure"), std::string::npos) << line;
    EXPECT_NE(line.find("httponly"), std::string::npos) << line;
    EXPECT_EQ(Curl(base + "/healthz"), "ok\n");
}

TEST_F(BehindProxy, TheSameHeaderStraightFromTheBrowserChangesNothing) {
    const std::string base = "http://127.0.0.78:" + std::to_string(server_->Port());
    const std::string spoof = "-H 'X-Forwarded-For: 10.6.6.6' -H 'X-Forwarded-Proto: https'";
    EXPECT_EQ(LoginThrough(base, spoof), kBrowser);
    EXPECT_NE(firstHeaders_.find("set-cookie: sid="), std::string::npos) << firstHeaders_;
    // Searches all the headers, not just the cookie's line; a name such as content-security-policy
    // does not contain "secure" and would not match.
    EXPECT_EQ(firstHeaders_.find("secure"), std::string::npos) << firstHeaders_;
}

}  // namespace
