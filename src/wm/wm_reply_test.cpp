#include "wm/wm_reply.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/text.hpp"
#include "wm/wm_commands_fixture.hpp"

namespace {

using wm_commands_fixture::Args;
using wm_commands_fixture::shared;

// Documents that make long outputs, lines longer than a piece, and text
// that is not UTF-8, split across pieces wherever they fall.
wm_commands::Files documents() {
  wm_fs::WorkloadFiles files = *wm_commands_fixture::files();
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "  \"line\": \"lorem \xE6\xB3\xA8\xE6\x96\x87 " + std::to_string(i) + "\",\n";
  files["many.json"] = "{\n" + many + "  \"end\": 1\n}";
  files["long.json"] = "{\n  \"text\": \"" + std::string(200000, 'y') + "\xF0\x9F\x9A\x80 lorem\"\n}\n";
  files["bad.json"] = "lorem \xFF\xFE half \xE6\xB3 cut\nlorem \xC3\n";
  return shared(std::move(files));
}

// The reply line made whole at once, as the daemon wrote it before it made
// its replies as they are read: its output and standard error decoded
// leniently, then encoded.
std::string whole_line(int32_t exit, const std::string& out, const std::string& err) {
  wm_protocol::Response r;
  r.exit = exit;
  r.out = text::decode_lossy(out);
  r.err = text::decode_lossy(err);
  return wm_protocol::encode_response(r) + "\n";
}

// The reply made in pieces of `piece` bytes, each taken by the socket only
// in part now and then (a part `took` chooses): what a client reads.
std::string read_in_parts(wm_reply::Reply& reply, size_t piece, std::mt19937& random) {
  wm_reply::Scratch scratch;
  std::string sent;
  while (!reply.done()) {
    auto mark = reply.mark();
    std::string made;
    reply.make(made, piece, scratch);
    if (made.empty()) continue;
    const size_t took = random() % 3 == 0 ? 1 + random() % made.size() : made.size();
    sent += made.substr(0, took);
    if (took < made.size()) reply.back_to(std::move(mark), took);
  }
  return sent;
}

size_t send_buffer(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  return static_cast<size_t>(size);
}

// Whether the system lets a process ask for a send buffer larger than
// `size` (its bound, which the kernel doubles).
bool system_allows_more(size_t size) {
  std::ifstream bound("/proc/sys/net/core/wmem_max");
  size_t most = 0;
  return bound >> most && most * 2 > size;
}

// Every command's reply, made a piece at a time and taken in parts, is the
// line made whole at once, byte for byte: however the pieces fall on
// lines, documents, long lines and UTF-8 sequences (valid or not).
TEST(WmReply, APieceAtATimeTheLineIsTheWholeLine) {
  const auto files = documents();
  struct Command {
    std::string cmd;
    Args args;
    bool color = false;
  };
  const Command commands[] = {
      {"ls", {}},
      {"ls", {"-l"}},
      {"read", {"api", "orders", "many", "bad", "nope"}},
      {"read", {"long"}},
      {"read", {"api", "--field", "wiki"}},
      {"read", {"api", "orders", "long", "--field", "/id"}},
      {"read", {"api", "long", "broken", "--field", "text"}},
      {"find", {}},
      {"find", {"--has", "id", "--print-id"}},
      {"grep", {"lorem"}},
      {"grep", {"-n", "-C", "2", "lorem 1"}},
      {"grep", {"-c", "lorem"}},
      {"grep", {"-l", "lorem"}},
      {"grep", {"-M", "100", "-v", "x"}},
      {"grep", {"-n", "host"}, true},
      {"grep", {"nothing matches this"}},
  };
  std::mt19937 random(7);
  for (const auto& [cmd, args, color] : commands) {
    std::string shown = cmd;
    for (const auto& a : args) shown += " " + a;
    const auto run = [&] {
      return cmd == "ls"     ? wm_commands::run_ls(files, args)
             : cmd == "read" ? wm_commands::run_read(files, args)
             : cmd == "find" ? wm_commands::run_find(files, args)
                             : wm_commands::run_grep(files, args, color);
    };
    auto whole = run();
    ASSERT_TRUE(whole.ok()) << shown << ": " << whole.error().chain();
    const std::string expected = whole_line(whole->exit, wm_commands::whole(*whole->out), whole->err);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{4093}, size_t{1} << 20}) {
      auto output = run();
      wm_reply::Reply reply(output->exit, std::move(output->out), output->err);
      EXPECT_TRUE(read_in_parts(reply, piece, random) == expected) << shown << ", pieces of " << piece;
    }
  }
  // A reply whose every part is known, larger than a piece, with escapes
  // and characters of two bytes across the borders between pieces.
  wm_protocol::Response known;
  known.exit = 2;
  for (int i = 0; known.out.size() < 300000; ++i) known.out += (i % 7 == 0 ? "\"\n\x01" : "ab\xC3\xA9");
  known.err = "warn\x01\n";
  known.error = "why \\ it failed";
  for (const size_t piece : {size_t{5}, size_t{70001}}) {
    wm_reply::Reply reply(known);
    EXPECT_TRUE(read_in_parts(reply, piece, random) == wm_protocol::encode_response(known) + "\n") << piece;
  }
}

// Sent as the client's socket takes it: all of the line when the client
// reads it, a piece at a time, and nothing held back.
TEST(WmReply, SentWholeAsTheSocketHasRoom) {
  const auto files = documents();
  auto output = wm_commands::run_grep(files, {"lorem"}, false);
  ASSERT_TRUE(output.ok());
  const std::string expected = whole_line(output->exit, wm_commands::whole(*output->out), output->err);
  output = wm_commands::run_grep(files, {"lorem"}, false);
  wm_reply::Reply reply(output->exit, std::move(output->out), output->err);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const size_t default_buffer = send_buffer(pair[0]);
  std::string received;
  char buf[10000];
  size_t waits = 0;
  wm_reply::Scratch scratch;
  while (true) {
    auto sent = wm_reply::send(pair[0], reply, SIZE_MAX, scratch);
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    if (*sent == wm_reply::Sent::all) break;
    ASSERT_EQ(*sent, wm_reply::Sent::no_room);
    ++waits;
    const ssize_t r = ::recv(pair[1], buf, sizeof buf, 0);  // the client reads a little
    ASSERT_GT(r, 0);
    received.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(send_buffer(pair[0]), default_buffer) << "a client that never read all it was sent keeps the default";
  ::close(pair[0]);
  for (ssize_t r; (r = ::recv(pair[1], buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<size_t>(r));
  ::close(pair[1]);
  EXPECT_GT(waits, 0u) << "the reply is larger than the socket holds";
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

// A client that has read all it was sent by the time more is ready gets a
// larger send buffer, within the bound, and its reply whole; one that
// does not read keeps the default.
TEST(WmReply, TheSendBufferGrowsForAClientThatKeepsUp) {
  wm_fs::WorkloadFiles files;
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "  \"line\": \"lorem ipsum dolor sit amet " + std::to_string(i) + "\",\n";
    files["doc-" + std::to_string(d) + ".json"] = text;
  }
  const auto shared_files = shared(std::move(files));
  auto output = wm_commands::run_grep(shared_files, {"lorem"}, false);
  ASSERT_TRUE(output.ok());
  const std::string expected = whole_line(output->exit, wm_commands::whole(*output->out), output->err);
  ASSERT_GT(expected.size(), size_t{2} << 20);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  int idle[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, idle), 0);
  const size_t default_buffer = send_buffer(pair[0]);
  wm_reply::Scratch scratch;
  {
    output = wm_commands::run_grep(shared_files, {"lorem"}, false);
    wm_reply::Reply unread(output->exit, std::move(output->out), output->err);
    for (int i = 0; i < 3; ++i) {
      auto sent = wm_reply::send(idle[0], unread, SIZE_MAX, scratch);
      ASSERT_TRUE(sent.ok() && *sent == wm_reply::Sent::no_room);
    }
    EXPECT_EQ(send_buffer(idle[0]), default_buffer) << "a client that reads nothing keeps the default";
  }
  output = wm_commands::run_grep(shared_files, {"lorem"}, false);
  wm_reply::Reply reply(output->exit, std::move(output->out), output->err);
  std::string received;
  std::vector<char> buf(1 << 20);
  size_t largest = default_buffer;
  while (true) {
    auto sent = wm_reply::send(pair[0], reply, SIZE_MAX, scratch);
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    largest = std::max(largest, send_buffer(pair[0]));
    if (*sent == wm_reply::Sent::all) break;
    for (ssize_t r; (r = ::recv(pair[1], buf.data(), buf.size(), 0)) > 0;) {  // all it was sent
      received.append(buf.data(), static_cast<size_t>(r));
    }
  }
  ::close(pair[0]);
  for (ssize_t r; (r = ::recv(pair[1], buf.data(), buf.size(), 0)) > 0;) received.append(buf.data(), static_cast<size_t>(r));
  ::close(pair[1]);
  ::close(idle[0]);
  ::close(idle[1]);
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
  EXPECT_LE(largest, std::max(default_buffer, wm_reply::kMostBufferBytes));
  if (system_allows_more(default_buffer)) {
    EXPECT_GT(largest, default_buffer);
  }
}

}  // namespace
