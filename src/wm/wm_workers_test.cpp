#include "wm/wm_workers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>

#include "testenv/wm_daemon_fixture.hpp"

namespace {

// Each request's reply is sent on its connection by a worker, which hands
// the connection back to the loop once done: a reply that cannot get
// memory is the reply that says so, and the next is made as ever.
TEST(WmWorkers, AReplyThatCannotGetMemoryIsAnsweredSoAndTheNextIsMade) {
  const auto mailbox = std::make_shared<wm_workers::Mailbox>();
  const wm_workers::Answer answer = [](wm_fs::WorkloadFs&, const support::Result<wm_protocol::Request>& request) {
    if (request->cmd == "huge") throw std::bad_alloc();
    wm_protocol::Response r;
    r.out = "made";
    return wm_reply::Reply(r);
  };
  const auto workers =
      std::make_shared<wm_workers::Workers>(std::make_shared<wm_fs::WorkloadFs>(), mailbox, answer, 1);
  std::map<uint64_t, int> peers;
  for (uint64_t id : {1, 2}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    peers[id] = pair[1];
    ASSERT_TRUE(workers->submit({id, pair[0], wm_protocol::Request{id == 1 ? "huge" : "small", {}, false}, nullptr, 0},
                                1 << 20));
  }
  size_t back = 0;
  while (back < 2) {
    pollfd p{mailbox->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no connection came back (a bounded wait, not a time limit under test)";
    for (const wm_workers::Made& made : mailbox->take()) {
      EXPECT_FALSE(made.waiting) << "the whole reply went";
      ::close(made.fd);
      ++back;
    }
  }
  EXPECT_EQ(testenv::read_to_eof(peers[1]),
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"out of memory: the daemon could not make the reply to huge; try "
            "again, or ask for less at once\"}\n");
  EXPECT_EQ(testenv::read_to_eof(peers[2]), "{\"exit\":0,\"stdout\":\"made\"}\n");
  for (const auto& [id, fd] : peers) ::close(fd);
  mailbox->close();
}

}  // namespace
