/*
 * Drives the tracker with hand-built and recorded progress reports and checks the frames that
 * reach a collecting sink, alongside direct checks of the pure helpers for visibility, masking,
 * capping, overlap and exit codes. A typical case declares the sink before the tracker, feeds
 * growing or sliding outputs through Update, then compares sequence numbers, modes and text. Some
 * cases replay the frames as a receiver would and compare the result with the expected output.
 * Timing cases choose intervals much longer than the burst they send and assert that the burst
 * fitted, so a slow machine gives a clear failure instead of a misleading one.
 */
#include "toollive/toollive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.h"

namespace dovrik::toollive {
namespace {

using namespace std::chrono_literals;

// Collects frames as the sink sees them.
struct Sink {
  // Guards frames, because a delayed frame can arrive from the timer while the test thread reads.
  std::mutex mu;
  std::vector<Frame> frames;
  // The returned function keeps a pointer to this sink, so the sink must outlive the tracker's use
  // of it; the tests declare it before the tracker, which makes it the later one to be destroyed.
  FrameSink fn() {
    return [this](const Frame& f) {
      std::lock_guard lock(mu);
      frames.push_back(f);
    };
  }
  // Returns a copy, so a test can index the frames without holding the lock while later ones
  // arrive.
  std::vector<Frame> get() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::size_t size() { return get().size(); }
  // Polls every 5 ms and succeeds as soon as at least n frames are there, so a caller that needs
  // an exact number must check it separately.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (size() >= n) return true;
    }
    // One last look after the deadline, for a frame that came in during the final sleep.
    return size() >= n;
  }
};

// Leaves failed, exit, command and timeout_ms at the payload's defaults; output stands for the
// whole text so far, or the agent's window of it, not for an increment.
Progress Report(std::string call, std::string output, bool done = false) {
  Progress p;
  p.call_id = std::move(call);
  p.tool = "bash";
  p.output = std::move(output);
  p.done = done;
  return p;
}

// The limit is exclusive: 4096 unfinished bytes show nothing, while 4097 show 4097 - 256 = 3841.
// The same rule applies after a finished line, where "head\n" comes on top of those 3841 bytes.
TEST(Visible, HoldsBackUnfinishedLines) {
  std::string longLine(4097, 'x');
  std::string hangul;
  for (int i = 0; i < 1400; ++i) hangul += "가";  // 4200 bytes, 3 bytes a character
  struct {
    std::string out;
    bool final;
    std::string want;
  } rows[] = {
      {"", false, ""},
      {"partial", false, ""},
      {"partial", true, "partial"},
      {"a\nb\npart", false, "a\nb\n"},
      {"a\n", false, "a\n"},
      {std::string(4096, 'x'), false, ""},
      {longLine, false, std::string(4097 - 256, 'x')},
      {"head\n" + longLine, false, "head\n" + std::string(4097 - 256, 'x')},
  };
  for (const auto& r : rows) EXPECT_EQ(Visible(r.out, r.final), r.want) << r.out.substr(0, 20);
  // The plain cut would fall at 4200 - 256 = 3944, the third byte of a character, so it steps back
  // two bytes to 3942, a multiple of 3. Stepping back at most two bytes is what the two bounds
  // below allow for.
  std::string cut = Visible(hangul, false);
  EXPECT_EQ(cut.size() % 3, 0u);  // never inside a character
  EXPECT_LE(cut.size(), hangul.size() - 256);
  EXPECT_GT(cut.size(), hangul.size() - 256 - 3);
}

TEST(Secrets, PreparedAndMasked) {
  // "short7" is 6 bytes once trimmed and is dropped, "abcdefgh" has exactly the minimum of 8 and
  // stays, and its repeat is removed. Longest first matters: masking "abcdefgh" before
  // "abcdefgh-longer" would leave "-longer" in the text.
  auto s = prepareSecrets(
      {"  short7 ", "abcdefgh", "abcdefgh-longer", "abcdefgh", "", "\tspaced-secret\n"});
  EXPECT_EQ(s, (std::vector<std::string>{"abcdefgh-longer", "spaced-secret", "abcdefgh"}));
  EXPECT_EQ(Redact("x abcdefgh-longer y abcdefgh z short7", s), "x [가림] y [가림] z short7");
  EXPECT_EQ(Redact("nothing", s), "nothing");
}

TEST(CapOutput, KeepsTheTail) {
  EXPECT_EQ(capOutput("small"), "small");
  std::string big = "first line\n" + std::string(kMaxOutput, 'a') + "\nlast";
  std::string capped = capOutput(big);
  EXPECT_EQ(capped, "last");  // the tail's only break is near its end, so the text starts after it
  std::string lines;
  while (lines.size() < kMaxOutput + 100) lines += "line of output\n";
  capped = capOutput(lines);
  EXPECT_LE(capped.size(), kMaxOutput);
  EXPECT_TRUE(capped.starts_with("line of output\n"));
  // With no line break to start after, the cut has to land on a character boundary; whole 3-byte
  // characters leave a size divisible by 3.
  std::string noBreak;
  while (noBreak.size() < kMaxOutput + 10) noBreak += "가";
  capped = capOutput(noBreak);
  EXPECT_EQ(capped.size() % 3, 0u);
  EXPECT_TRUE(capped.starts_with("가"));
}

// A call whose first report is also its last gets a single frame: it is created, finished and
// erased within one Update. Being final, the frame includes the unfinished "partial", and the
// non-zero exit code is kept although the call failed.
TEST(Tracker, FirstReportAlreadyDone) {
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 120ms);
  Progress p = Report("c1", "all\npartial", true);
  p.failed = true;
  p.exit = 137;
  t->Update("task", p);
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 1u);
  const Frame& f = frames[0];
  EXPECT_EQ(f.seq, 1);
  EXPECT_EQ(f.mode, "append");
  EXPECT_EQ(f.text, "all\npartial");
  EXPECT_EQ(f.state, "failed");
  EXPECT_EQ(f.exit, 137);
  EXPECT_TRUE(f.ended_at.has_value());
  // An empty call id returns before any call is created, so no frame follows.
  t->Update("task", Report("", "ignored"));
  EXPECT_EQ(sink.size(), 1u);
}

TEST(Tracker, ThrottlesBetweenFirstAndFinal) {
  // Longer than the product's interval so that a loaded machine cannot let the timer fire in the
  // middle of the burst of reports below; what is checked does not depend on the length.
  constexpr auto kInterval = 1s;
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), kInterval);
  t->Update("task", Report("c1", "one\n"));
  ASSERT_EQ(sink.size(), 1u);  // the first frame goes out at once
  // The clock starts after the first frame; the first of the reports below arms the timer and the
  // others find it pending and only add their output.
  auto start = std::chrono::steady_clock::now();
  std::string out = "one\n";
  for (int i = 0; i < 10; ++i) {
    out += "line " + std::to_string(i) + "\n";
    t->Update("task", Report("c1", out));
  }
  ASSERT_LT(std::chrono::steady_clock::now() - start, kInterval)
      << "the burst outlasted the interval";
  EXPECT_EQ(sink.size(), 1u);
  ASSERT_TRUE(sink.waitFor(2, 30s));
  // Waits a further interval to show that the timer does not rearm itself when no new report has
  // come.
  std::this_thread::sleep_for(kInterval + 200ms);
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 2u);  // one further frame, with the newest output
  EXPECT_EQ(frames[1].seq, 2);
  EXPECT_EQ(frames[1].mode, "append");
  EXPECT_EQ(frames[0].text + frames[1].text, out);

  // Arms a timer whose frame would hold back "tail" as unfinished. The done report stops that
  // timer and releases the line, and the second wait confirms that no fourth frame turns up.
  t->Update("task", Report("c1", out + "tail"));
  t->Update("task", Report("c1", out + "tail", true));  // final goes out at once, timer dropped
  ASSERT_EQ(sink.size(), 3u);
  std::this_thread::sleep_for(kInterval + 200ms);
  frames = sink.get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].seq, 3);
  EXPECT_EQ(frames[2].state, "done");
  EXPECT_EQ(frames[2].text, "tail");
  EXPECT_EQ(frames[2].exit, 0);
}

// Once the output passes kMaxOutput, capping drops "start\n" from the snapshot. The 6 bytes of the
// earlier report can never reach the 128-byte minimum overlap, so the fold starts over. The
// receiver already holds text, hence "replace", and as no replace came before, it goes out without
// waiting.
TEST(Tracker, ReplaceWhenTheBeginningIsDropped) {
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 0ms);  // no throttling: a frame per report
  std::string out = "start\n";
  t->Update("task", Report("c1", out));
  while (out.size() <= kMaxOutput) out += std::string(1000, 'z') + "\n";
  t->Update("task", Report("c1", out));
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].mode, "replace");
  EXPECT_LE(frames[1].text.size(), kMaxOutput);
  EXPECT_FALSE(frames[1].text.starts_with("start"));
}

// What a receiver holds after applying the frames, and what they cost.
struct Received {
  std::string text;
  // Counts replaced text too, so it exceeds the final text's size whenever non-empty text was
  // thrown away by a replace.
  std::size_t bytes = 0;
  int replaces = 0;
  bool cut = false;
};
// Mirrors the receiver's contract: a replace clears the text first, then either mode adds the
// frame's text. Frames must be given in seq order.
Received Apply(const std::vector<Frame>& frames) {
  Received r;
  for (const auto& f : frames) {
    if (f.mode == "replace") {
      r.text.clear();
      r.replaces++;
    }
    r.text += f.text;
    r.bytes += f.text.size();
    // The last frame's value is enough, because the tracker never clears the flag once a call has
    // it.
    r.cut = f.cut;
  }
  return r;
}

// A long command's output, a numbered line at a time, and its growth in uneven pieces.
std::string NumberedLines(std::size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out += "line " + std::to_string(i) + " of the build " + std::string(i % 37, '.') + "\n";
  }
  return out;
}
std::vector<std::size_t> Growth(std::size_t size) {
  std::vector<std::size_t> ends;
  // Steps run from 700 to 6699 bytes: the first ends are 700, 3319 and 7857. That is far below the
  // 30000-byte window used below, so neighbouring windows share well over kMinOverlap. The last
  // end is clipped to exactly size.
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    at = std::min(size, at + 700 + (i * 7919) % 6000);
    ends.push_back(at);
  }
  return ends;
}

TEST(Tracker, FramesCarryOnlyNewOutputWhileTheAgentWindowSlides) {
  constexpr std::size_t kWindow = 30000;  // the agent reports at most this much, its tail
  const std::string big = NumberedLines(660 * 1024);
  const std::string small = NumberedLines(100000);
  const std::string secret = "sk-live-abcdef123";
  // A secret on a line of its own, where the window's head will cut through it.
  std::string withSecret = NumberedLines(40000);
  // Offset of the "token=" line; the cut positions below are measured from it.
  std::size_t secretAt = withSecret.size();
  withSecret += "token=" + secret + "\n" + NumberedLines(40000);
  struct Case {
    std::string name;
    std::string output;
    std::size_t window;  // 0: the whole output every time
    std::vector<std::size_t> ends;
    std::chrono::milliseconds interval;
  };
  // The third report starts at "live-…", which alone is no secret.
  std::vector<std::size_t> cutsSecret = {20000, secretAt + 2000, secretAt + 9 + kWindow};
  cutsSecret.push_back(withSecret.size());
  const Case cases[] = {
      {"growing output", small, 0, Growth(small.size()), 0ms},
      {"sliding window, a frame per report", big, kWindow, Growth(big.size()), 0ms},
      {"sliding window, throttled", big, kWindow, Growth(big.size()), 10s},
      {"window head cuts a secret short", withSecret, kWindow, cutsSecret, 0ms},
  };
  for (const auto& c : cases) {
    Sink sink;
    // The 10 s case sends its first frame at once and folds the reports in between; the done
    // report then delivers the rest without waiting for the timer.
    auto t = Tracker::New([&] { return std::vector<std::string>{secret}; }, sink.fn(), c.interval);
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      std::size_t end = c.ends[i];
      std::size_t from = c.window == 0 || end < c.window ? 0 : end - c.window;
      t->Update("task", Report("c1", c.output.substr(from, end - from), i + 1 == c.ends.size()));
    }
    Received got = Apply(sink.get());
    std::string want = Redact(c.output, {secret});
    EXPECT_EQ(got.replaces, 0) << c.name;
    EXPECT_FALSE(got.cut) << c.name;
    EXPECT_TRUE(got.text == want) << c.name << ": " << got.text.size() << " of " << want.size();
    // The stream costs the output once, not a window per frame.
    EXPECT_EQ(got.bytes, want.size()) << c.name;
    EXPECT_EQ(got.text.find("live-abcdef"), std::string::npos) << c.name;
  }
}

// The pinned agent's own reports of a long command (recorded by the real-agent suite), each after
// the first few only the output's tail behind the agent's elision mark and a line it cut short.
std::vector<Progress> RecordedLongCommand() {
  // A recording that cannot be opened yields no lines and an empty list, which the caller's size
  // assertion then reports.
  std::ifstream in(std::string(DOVRIK_SOURCE_DIR) +
                   "/orchestrator/internal/toollive/testdata/long-command.jsonl");
  std::vector<Progress> out;
  for (std::string line; std::getline(in, line);) {
    auto rec = base::ParseOrderedJson(line);
    if (!rec || !rec->is_object()) continue;
    Progress p = Report("c1", rec->value("output", ""), rec->value("done", false));
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Tracker, ThePinnedAgentsCutReportsArePiecedTogether) {
  const auto reports = RecordedLongCommand();
  ASSERT_GE(reports.size(), 3u) << "the recorded reports are missing";
  // What the command printed (seq -f over 2400 numbers).
  std::string whole;
  for (int i = 1; i <= 2400; ++i) {
    // Has to match the recorded command's output byte for byte, since the pieced text is compared
    // for equality.
    whole += fmt::format("step {:05}: 모듈 빌드 — linking objects, writing artefacts\n", i);
  }
  std::size_t cut = 0;
  for (const auto& r : reports) cut += r.output.starts_with(kElisionMark) ? 1 : 0;
  ASSERT_GE(cut, 2u) << "the recording holds no cut reports";
  // At 0 ms each report produces a frame. At 10 s the middle ones are only folded, so the full
  // text arrives in time only through a closing done report.
  for (auto interval : {0ms, 10000ms}) {
    SCOPED_TRACE(interval.count());
    Sink sink;
    auto t = Tracker::New(nullptr, sink.fn(), interval);
    for (const auto& r : reports) t->Update("task", r);
    Received got = Apply(sink.get());
    EXPECT_EQ(got.replaces, 0);
    EXPECT_FALSE(got.cut);
    EXPECT_TRUE(got.text == whole) << got.text.size() << " bytes of " << whole.size();
    EXPECT_LE(got.bytes, whole.size() * 12 / 10);
  }
}

TEST(Tracker, ReportsThatShareNothingReplaceAtABoundedRate) {
  constexpr auto kGap = 2s;
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 0ms);
  t->SetReplaceGapForTests(kGap);
  // Blocks of different letters are 30000 bytes each with no common text at a boundary, so each
  // one makes the fold start over.
  auto block = [](char c) {
    std::string out;
    for (int i = 0; i < 300; ++i) out += std::string(99, c) + "\n";
    return out;
  };
  t->Update("task", Report("c1", block('a')));
  auto start = std::chrono::steady_clock::now();
  // 'b' replaces at once because no replace precedes it. 'c' falls inside the gap and arms the
  // timer, and 'd' to 'f' join that pending frame, overwriting what it will carry.
  for (char c : std::string("bcdef")) t->Update("task", Report("c1", block(c)));
  ASSERT_LT(std::chrono::steady_clock::now() - start, kGap) << "the burst outlasted the gap";
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 2u);  // the first replace goes at once, the next ones wait
  EXPECT_EQ(frames[1].mode, "replace");
  EXPECT_TRUE(frames[1].cut);
  EXPECT_EQ(frames[1].text, block('b'));
  ASSERT_TRUE(sink.waitFor(3, 30s));
  frames = sink.get();
  EXPECT_EQ(frames[2].mode, "replace");
  EXPECT_EQ(frames[2].text, block('f'));  // the waiting one carries the newest output
  EXPECT_EQ(frames[2].seq, 3);
  // Output that continues the last report appends again, and the call keeps saying it was cut.
  t->Update("task", Report("c1", block('f') + "end\n", true));
  frames = sink.get();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].mode, "append");
  EXPECT_EQ(frames[3].text, "end\n");
  EXPECT_TRUE(frames[3].cut);
  EXPECT_EQ(Apply(frames).text, block('f') + "end\n");
}

// "aaaa" against "aaab" exercises the fallback: after three matches the fourth 'a' fails against
// 'b', the match falls back to 2 and grows to 3 again. "abcd" against "bc" gives 0, because the
// shared part must sit at the very end of before.
TEST(Overlap, OfTwoReports) {
  struct {
    std::string before, after;
    std::size_t want;
  } rows[] = {
      {"", "abc", 0},       {"abc", "", 0},      {"xxabc", "abcde", 3},
      {"abc", "abc", 3},    {"aaaa", "aaab", 3}, {"abcd", "bc", 0},
      {"abab", "ababx", 4}, {"ab", "abcdef", 2}, {"zab", "ab", 2},
  };
  for (const auto& r : rows) EXPECT_EQ(Overlap(r.before, r.after), r.want) << r.before;
}

TEST(Tracker, MasksSecretsInTextAndCommand) {
  Sink sink;
  // The second entry has 7 bytes, one short of kMinSecret, so it stays readable; the first has
  // exactly 8 and is masked.
  std::vector<std::string> secrets = {"sk-12345", "1234567", "sk-live-abcdef"};
  auto t = Tracker::New([&] { return secrets; }, sink.fn(), 0ms);
  Progress p = Report("c1", "key=sk-12345 short=1234567\n");
  p.command = "curl -H 'x: sk-live-abcdef'";
  t->Update("task", p);
  // A whole secret right at the hold-back edge of a long unfinished line: masked before the cut,
  // so no part of it shows.
  const std::string head = "key=sk-12345 short=1234567\n" + std::string(4200, 'q');
  // After masking, the cut 256 bytes from the end covers the 250 'r's and 6 bytes of the 8-byte
  // mask. It lands inside a character and steps back, so the frame ends with the mask's opening
  // bracket. Cutting before masking would have shown "sk-live-".
  t->Update("task", Report("c1", head + "sk-live-abcdef" + std::string(250, 'r')));
  t->Update("task", Report("c1", head + "sk-live-abcdef" + std::string(250, 'r') + "\n"));
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].text, "key=[가림] short=1234567\n");
  EXPECT_EQ(frames[0].command, "curl -H 'x: [가림]'");
  EXPECT_EQ(frames[1].text.find("sk-"), std::string::npos);
  std::string all;
  for (const auto& f : frames) {
    if (f.mode == "replace") all.clear();
    all += f.text;
  }
  EXPECT_EQ(all, "key=[가림] short=1234567\n" + std::string(4200, 'q') + "[가림]" +
                     std::string(250, 'r') + "\n");
}

// Stopping a task sends the output that was still waiting for the timer, so "more\n" is not lost.
// The stopped frames follow the order of the call ids, which puts a1 before a2.
TEST(Tracker, EndTaskStopsOnlyThatTask) {
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 10s);
  t->Update("A", Report("a1", "x\n"));
  t->Update("A", Report("a2", "y\n"));
  t->Update("B", Report("b1", "z\n"));
  t->Update("A", Report("a1", "x\nmore\n"));  // pending behind the long interval
  t->EndTask("A");
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(frames[i].task_id, "A");
    EXPECT_EQ(frames[i].state, "stopped");
    EXPECT_TRUE(frames[i].ended_at.has_value());
    EXPECT_EQ(frames[i].seq, 2);
  }
  EXPECT_EQ(frames[3].text, "more\n");
  // The text has not changed, yet the final frame still goes out, with empty text, to carry the
  // new state.
  t->Update("B", Report("b1", "z\n", true));
  frames = sink.get();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[5].call_id, "b1");
  EXPECT_EQ(frames[5].seq, 2);
  // The calls were erased when they stopped, so ending the task again sends nothing.
  t->EndTask("A");
  EXPECT_EQ(sink.size(), 6u);
}

TEST(Tracker, FramesOfACallReachTheSinkInOrder) {
  std::mutex mu;
  std::map<std::string, std::int64_t> last;
  std::atomic<int> outOfOrder{0};
  std::atomic<int> count{0};
  auto t = Tracker::New(
      nullptr,
      [&](const Frame& f) {
        std::lock_guard lock(mu);
        // Must rise strictly; the map starts a new id at 0 and a call's first seq is 1.
        if (f.seq <= last[f.call_id]) outOfOrder++;
        last[f.call_id] = f.seq;
        count++;
      },
      1ms);
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      std::string out;
      for (int i = 0; i < 300; ++i) {
        out += std::to_string(i) + "\n";
        // Four threads share two ids, so each call is fed by two threads as well as its timer.
        // Their outputs do not continue one another, so only the order of frames is checked, not
        // the text.
        t->Update("task", Report("c" + std::to_string(th % 2), out));
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Removes both calls; a timer firing afterwards finds its call gone and does not reach the
  // sink's references to this test's locals.
  t->EndTask("task");
  EXPECT_GT(count.load(), 2);
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(Tracker, OperationsAcceptAnAbsentTracker) {
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 0ms);
  harness::ToolProgressPayload payload;
  payload.call_id = "c2";
  payload.output = "x\n";
  // The null pass comes first and must leave no trace, so the frame indexes below belong to the
  // real tracker alone.
  for (Tracker* tracker : {static_cast<Tracker*>(nullptr), t.get()}) {
    Update(tracker, "task", Report("c1", "line\n"));
    Update(tracker, "task", payload);
    EndTask(tracker, "task");
  }
  // Only the real tracker's calls reach the sink: a first frame for each call, then a stop each.
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].call_id, "c1");
  EXPECT_EQ(frames[1].call_id, "c2");
  EXPECT_EQ(frames[2].state, "stopped");
  EXPECT_EQ(frames[3].state, "stopped");
}

TEST(Frame, JsonKeysAndOmissions) {
  Sink sink;
  auto t = Tracker::New(nullptr, sink.fn(), 0ms);
  // Set before the first report, because started_at is read from the clock when a call is created.
  t->SetClockForTests([] { return base::SystemTime(std::chrono::seconds(1700000000)); });
  Progress p = Report("c1", "ok\n", true);
  p.exit = 0;
  t->Update("task", p);
  t->Update("task", Report("c2", "run\n"));
  auto frames = sink.get();
  ASSERT_EQ(frames.size(), 2u);
  auto j = base::OrderedJson(frames[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Checks key order as well as presence. The unset command and timeout_ms and the false cut are
  // left out, while an exit of 0 is written because the optional holds a value.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "call_id", "tool", "state", "started_at",
                                            "ended_at", "exit", "seq", "mode", "text"}));
  EXPECT_EQ(j["exit"], 0);
  EXPECT_EQ(j["started_at"],
            base::FormatRFC3339Nano(base::SystemTime(std::chrono::seconds(1700000000))));
  auto running = base::OrderedJson(frames[1]);
  EXPECT_FALSE(running.contains("ended_at"));
  EXPECT_FALSE(running.contains("exit"));
  EXPECT_FALSE(running.contains("command"));
  EXPECT_FALSE(running.contains("timeout_ms"));
  frames[1].timeout_ms = 120000;
  frames[1].command = "ls";
  EXPECT_EQ(base::OrderedJson(frames[1])["timeout_ms"], 120000);
}

// Walks one payload through the cases: a zero code counts only when the call is done and not
// failed, while a non-zero code is returned whatever the flags say.
TEST(ExitCode, OfReports) {
  Progress p;
  p.call_id = "c";
  EXPECT_EQ(ExitCode(p), std::nullopt);  // still running
  p.done = true;
  EXPECT_EQ(ExitCode(p), 0);
  p.failed = true;
  EXPECT_EQ(ExitCode(p), std::nullopt);  // killed, no code
  p.exit = 2;
  EXPECT_EQ(ExitCode(p), 2);
}

}  // namespace
}  // namespace dovrik::toollive
