#pragma once
// A server on a loopback port of its own with the tests' page and controller,
// a hand-set clock for idle time, and helpers to open clients.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/http/server.h"
#include "tests/integration/web/test_form.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/http_client.h"

class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetProbe();
        controller_.Activate();
        StartServer({});
    }
    void TearDown() override { StopServer(); }

    void StartServer(web::TServerLimits limits, web::TReadiness::Probe probe = {}) {
        StopServer();
        web::TServerOptions options;
        options.ReadinessProbe = std::move(probe);
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Limits = limits;
        options.Clock = &clock_;
        options.MainForm = [](TIWApplication* owner) { return std::make_unique<TTestForm>(owner); };
        // Idle sessions end only when a test sweeps.
        options.SweepInterval = std::chrono::hours(24);
        options.Log = [this](const std::string& line) {
            const std::scoped_lock guard(logLock_);
            log_.push_back(line);
        };
        server_.emplace(controller_, std::move(options));
    }
    void StopServer() {
        if (server_) {
            server_->Stop();
            server_.reset();
        }
    }

    testsupport::HttpClient Client() const {
        return testsupport::HttpClient("127.0.0.1", server_->Port());
    }
    web::THttpConnection Connection() const {
        return web::THttpConnection("127.0.0.1", server_->Port());
    }

    // The lines the server logged.
    std::vector<std::string> Logged() {
        const std::scoped_lock guard(logLock_);
        return log_;
    }

    FixedClock clock_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    TTestController controller_;
    std::optional<web::TWebServer> server_;
};
