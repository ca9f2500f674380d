// The built orchestrator beside loopback Google and account-service fakes, with the system
// browser replaced by a recording opener: what the account and plan black-box suites share.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_google.h"
#include "fake_mirel.h"
#include "orchestrator_process.h"
#include "testkit/files.h"
#include "testkit/tempdir.h"
#include "testkit/wait.h"

namespace dovrik::blackbox {

// The system browser as the program meets it: xdg-open on PATH. This one only writes the address
// down; a test plays the user's browser with it.
class RecordingOpener {
 public:
  RecordingOpener() {
    fs::path script = dir_.path / "xdg-open";
    testkit::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                   (dir_.path / "opened").string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // more: further folders searched after the system's.
  std::string PathEntry(const std::string& more = "") const {
    return "PATH=" + dir_.path.string() + ":/usr/bin:/bin" + (more.empty() ? "" : ":" + more);
  }
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path / "opened");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The n-th address handed to the browser, once it was.
  std::string Wait(std::size_t n) const {
    testkit::WaitUntil([&] { return Opened().size() >= n; });
    auto all = Opened();
    return all.size() >= n ? all[n - 1] : "";
  }

 private:
  testkit::TempDir dir_{"dovrik-opener-"};
};

class AccountFixture : public ::testing::Test {
 protected:
  static constexpr const char* kClientID = "blackbox-desktop.apps.example";
  static constexpr const char* kClientSecret = "blackbox-client-secret";

  void SetUp() override {
    ASSERT_TRUE(google_.Start());
    ASSERT_TRUE(mirel_.Start());
  }

  // extra: further NAME=value entries; more_path: folders searched after the system's.
  void StartOrchestrator(bool configured = true, std::vector<std::string> extra = {},
                         const std::string& more_path = "") {
    std::vector<std::string> env = {opener_.PathEntry(more_path),
                                    "DOVRIK_BACKEND_URL=" + mirel_.BaseURL(),
                                    "DOVRIK_TEST_GOOGLE_AUTH_URL=" + google_.AuthURL(),
                                    "DOVRIK_TEST_GOOGLE_TOKEN_URL=" + google_.TokenURL()};
    if (configured) {
      env.push_back(std::string("DOVRIK_GOOGLE_CLIENT_ID=") + kClientID);
      env.push_back(std::string("DOVRIK_GOOGLE_CLIENT_SECRET=") + kClientSecret);
    }
    for (auto& e : extra) env.push_back(std::move(e));
    orch_ = std::make_unique<OrchestratorProcess>(env, "dovrik-account-bb-");
    ASSERT_TRUE(orch_->WaitListening()) << orch_->Stderr();
  }

  nlohmann::json Status() { return orch_->Call("GET", "/api/auth/status").Json(); }

  // The plan's catalog as the service answers it: one model for the lanes given.
  void SetPlanModel(const std::string& id, bool chat, bool code) {
    mirel_.Set("models", {{"models",
                           {{{"id", id},
                             {"label", "Plan " + id},
                             {"chat", chat},
                             {"code", code},
                             {"vision", false}}}}});
  }

  // Signs in through the browser and waits until the program holds the session and has rebuilt
  // its engine for it (the rebuild reads the plan's catalog with the account token).
  void SignIn() {
    std::size_t n = opener_.Opened().size() + 1;
    ASSERT_EQ(orch_->Call("POST", "/api/auth/login").status, 202);
    auto visit = fakes::FollowConsent(opener_.Wait(n));
    ASSERT_EQ(visit.status, 200) << visit.body;
    ASSERT_TRUE(testkit::WaitUntil([&] { return Status()["logged_in"] == true; }));
    ASSERT_TRUE(orch_->WaitLogged("세션 변경 — 엔진 재구성 완료")) << orch_->Stderr();
  }

  fakes::FakeGoogle google_{kClientID, kClientSecret};
  fakes::FakeMirel mirel_;
  RecordingOpener opener_;
  std::unique_ptr<OrchestratorProcess> orch_;
};

}  // namespace dovrik::blackbox
