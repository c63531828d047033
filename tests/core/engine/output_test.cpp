/*
 * Checks how a core's raw output becomes log lines. LineSplitter cuts chunks of bytes into lines
 * of bounded length, whatever the chunk borders, and LogRing stamps each line, keeps the newest
 * within a line count and a byte budget, and hands lines on to a sink when one is set.
 */
#include "core/engine/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "logsink/sink.h"
#include "support/daemon.h"

namespace vostrel::engine {
namespace {

// One splitter takes all pieces, so a partial line or a cut one carries over from feed to feed.
// finish emits the unterminated rest. Each line is copied, as emit receives only a view.
std::vector<std::string> split(const std::vector<std::string>& pieces, size_t maxLine, bool finish = true) {
  LineSplitter s(maxLine);
  std::vector<std::string> out;
  LineSplitter::Emit emit = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& p : pieces) s.feed(p, emit);
  if (finish) s.finish(emit);
  return out;
}

TEST(EngineLineSplitter, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t maxLine;
    std::vector<std::string> want;
  };
  // With a limit of 4, "abcdef", "ghij", "kl\nok\n" gives "abcd"; everything after it up to the
  // newline is dropped, across all three pieces, and "ok" starts afresh.
  const std::vector<Case> cases = {
      {"plain lines", {"a\nbb\n"}, 16, {"a", "bb"}},
      {"carriage return dropped once", {"a\r\nb\r\r\n"}, 16, {"a", "b\r"}},
      {"line split across reads", {"hel", "lo\nwor", "ld\n"}, 16, {"hello", "world"}},
      {"empty lines kept", {"\n\nx\n"}, 16, {"", "", "x"}},
      {"unterminated last line", {"a\nrest"}, 16, {"a", "rest"}},
      {"exactly the limit stays whole", {"abcd\nef\n"}, 4, {"abcd", "ef"}},
      {"over the limit is cut, rest dropped", {"abcdefgh\nnext\n"}, 4, {"abcd", "next"}},
      {"cut line continues over reads", {"abcdef", "ghij", "kl\nok\n"}, 4, {"abcd", "ok"}},
      {"limit reached across reads", {"ab", "cd", "e\nz\n"}, 4, {"abcd", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.pieces, c.maxLine), c.want) << c.name;
  }
}

TEST(EngineLineSplitter, OverLongLineAtDefaultLimit) {
  // The split at 70000 needs kMaxLine to be at least 69000, since substr throws when it starts
  // beyond the end.
  std::string big(kMaxLine + 1000, 'x');
  auto out = split({big.substr(0, 70000), big.substr(70000) + "\nafter\n"}, kMaxLine);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kMaxLine);
  EXPECT_EQ(out[1], "after");
}

TEST(EngineLogRing, KeepsLastLinesOldestFirst) {
  LogRing ring(1000);
  for (int i = 1; i <= 1001; ++i) ring.append("line " + std::to_string(i));
  auto all = ring.last(0);
  ASSERT_EQ(all.size(), 1000u);
  // "YYYY-MM-DD HH:MM:SS " then the line.
  ASSERT_GT(all.front().size(), 20u);
  EXPECT_EQ(all.front().substr(20), "line 2");  // the 1001st pushed out the first
  EXPECT_EQ(all.back().substr(20), "line 1001");
  EXPECT_EQ(all.front()[4], '-');
  EXPECT_EQ(all.front()[10], ' ');
  EXPECT_EQ(all.front()[13], ':');

  auto tail = ring.last(3);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0].substr(20), "line 999");
  // Zero, a negative count and one above the size all give the whole ring.
  EXPECT_EQ(ring.last(-5).size(), 1000u);
  EXPECT_EQ(ring.last(5000).size(), 1000u);
}

TEST(EngineLogRing, ByteBudgetDropsOldest) {
  // Twenty entries of 120 bytes make 2400. Eight take 960 and a ninth would make 1080, so the
  // lines of "m" to "t" remain.
  LogRing ring(1000, 1000);
  for (int i = 0; i < 20; ++i) ring.append(std::string(100, 'a' + i % 26));
  auto all = ring.last(0);
  // Each entry is 20 bytes of stamp and blank plus 100: eight fit in 1000 bytes.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all.back().back(), 'a' + 19 % 26);
}

TEST(EngineLogRing, HandsRawLinesToTheSink) {
  testing::TempDir dir;
  auto sink = logsink::Sink::New(true, dir.path(), "", "");
  LogRing ring(2);
  ring.SetSink(sink.get());
  ring.append("one");
  ring.append("two");
  ring.append("three");
  auto text = files::readFile(dir.path() + "/logs/proxy.log").value_or("");
  // "one" has already left the ring of two but is in the file: the sink gets each line as it is
  // appended.
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" three\n"), std::string::npos);
  EXPECT_EQ(ring.size(), 2u);
}

}  // namespace
}  // namespace vostrel::engine
