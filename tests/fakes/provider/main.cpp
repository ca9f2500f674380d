// fake-provider: the loopback model provider as a program for black-box tests.
//   fake-provider [--port N] [--script steps.json]
// Prints the port it listens on as one line, then serves until SIGINT or SIGTERM. The script
// file holds a step or a list of steps (see fake_provider.h), queued before serving.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_provider.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake-provider [--port N] [--script steps.json]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  dovrik::fakes::FakeProvider fake;
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!in || j.is_discarded()) {
      std::fprintf(stderr, "fake-provider: cannot read script %s\n", script.c_str());
      return 2;
    }
    if (j.is_array()) {
      for (const auto& s : j) fake.Enqueue(dovrik::fakes::StepFromJson(s));
    } else {
      fake.Enqueue(dovrik::fakes::StepFromJson(j));
    }
  }
  if (!fake.Start(port)) {
    std::fprintf(stderr, "fake-provider: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("%d\n", fake.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fake.Stop();
  return 0;
}
