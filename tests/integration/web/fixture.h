#pragma once
// A server on a loopback port of its own with the tests' page and controller,
// a hand-set clock for idle time, and helpers to open clients.
#include <gtest/gtest.h>

#include <optional>

#include "platform/web/server.h"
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

    void StartServer(web::TServerLimits limits) {
        StopServer();
        web::TServerOptions options;
        options.Address = "127.0.0.1";
        options.Port = 0;
        options.Limits = limits;
        options.Clock = &clock_;
        options.MainForm = [](TIWApplication* owner) { return std::make_unique<TTestForm>(owner); };
        // Idle sessions end only when a test sweeps.
        options.SweepInterval = std::chrono::hours(24);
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

    FixedClock clock_;
    TTestController controller_;
    std::optional<web::TWebServer> server_;
};
