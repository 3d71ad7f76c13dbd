#include "wm/wm_workers.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <new>
#include <string>

namespace {

TEST(WmWorkers, AReplyThatCannotGetMemoryIsAnsweredSoAndTheNextIsMade) {
  const auto mailbox = std::make_shared<wm_workers::Mailbox>();
  const wm_workers::Answer answer = [](wm_fs::WorkloadFs&, const support::Result<wm_protocol::Request>& request) {
    if (request->cmd == "huge") throw std::bad_alloc();
    wm_protocol::Response r;
    r.out = "made";
    return wm_handler::Reply{wm_protocol::encode_response_line(r), false};
  };
  const auto workers =
      std::make_shared<wm_workers::Workers>(std::make_shared<wm_fs::WorkloadFs>(), mailbox, answer, 1);
  for (uint64_t id : {1, 2}) {
    ASSERT_TRUE(workers->submit({id, wm_protocol::Request{id == 1 ? "huge" : "small", {}, false}, 0}, 1 << 20));
  }
  std::map<uint64_t, std::string> replies;
  while (replies.size() < 2) {
    pollfd p{mailbox->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no reply came (a bounded wait, not a time limit under test)";
    for (const wm_workers::Made& made : mailbox->take()) replies[made.id] = made.reply.line.str();
    mailbox->taken();
  }
  EXPECT_EQ(replies[1],
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"out of memory: the daemon could not make the reply to huge; try "
            "again, or ask for less at once\"}\n");
  EXPECT_EQ(replies[2], "{\"exit\":0,\"stdout\":\"made\"}\n");
  mailbox->close();
}

}  // namespace
