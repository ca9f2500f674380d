/*
 * Checks which frames reach a subscriber's queue, how a full queue affects the others, and that
 * removal and destruction close queues.
 */
#include "history/hub.h"

#include <gtest/gtest.h>

namespace dovrik::history {
namespace {

FrameText F(const std::string& s) { return std::make_shared<const std::string>(s); }

// Empties the queue without waiting: the loop ends at the first result that is not a value.
std::vector<std::string> Take(base::Chan<FrameText>& q) {
  std::vector<std::string> out;
  std::optional<FrameText> f;
  while (q.TryRecv(f) == base::Chan<FrameText>::RecvState::kValue) {
    out.push_back(**f);
    f.reset();
  }
  return out;
}

TEST(Hub, SubscribersGetFramesOfferedAfterTheyJoinInOrder) {
  Hub hub(4);
  hub.Offer(F("before anyone"));
  auto [a, qa] = hub.Add();
  hub.Offer(F("1"));
  hub.Offer(F("2"));
  auto [b, qb] = hub.Add();
  hub.Offer(F("3"));
  hub.Flush();
  EXPECT_EQ(Take(*qa), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Take(*qb), (std::vector<std::string>{"3"}));
  EXPECT_EQ(hub.Size(), 2u);

  // A queue of four loses the rest for its own subscriber only.
  for (int i = 0; i < 6; ++i) hub.Offer(F(std::to_string(i)));
  hub.Remove(b);
  hub.Remove(b);
  hub.Flush();
  // Take emptied qa above, so of the six frames 0 to 3 fill its four places and 4 and 5 are lost.
  EXPECT_EQ(Take(*qa), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(qb->Closed());
  EXPECT_EQ(hub.Size(), 1u);
}

TEST(Hub, DestructionClosesQueues) {
  base::ChanPtr<FrameText> q;
  {
    Hub hub(8);
    q = hub.Add().second;
    hub.Offer(F("x"));
    hub.Flush();
  }
  EXPECT_TRUE(q->Closed());
  // Closing does not discard what was queued before it.
  EXPECT_EQ(Take(*q), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace dovrik::history
