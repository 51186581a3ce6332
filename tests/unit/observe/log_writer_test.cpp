// The log writer: every line kept in order, rotation by reopening, drops counted.
#include "observe/log_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.hpp"

namespace corvex::observe {
namespace {

TEST(LogWriter, AppendsInOrderAndCreatesPrivateFile) {
  test::TempDir dir;
  const std::string path = dir.write("corvex.log", "old\n");
  {
    // The inner block destroys the writer before the file is read, and that must write out
    // everything still queued. The exact comparison below also means that none of the 1000 lines
    // may be dropped with the default queue size.
    auto writer = LogWriter::open(path);
    ASSERT_TRUE(writer) << writer.error().text;
    for (int i = 0; i < 1000; ++i) (*writer)->write(std::to_string(i) + "\n");
  }
  std::string expected = "old\n";
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(test::readFile(path), expected);

  const std::string fresh = dir.file("fresh.log");
  { ASSERT_TRUE(LogWriter::open(fresh)); }
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask leaves 0037: group write and execute, and every right of others. Group read is
  // allowed but not required.
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u) << "neither group-writable nor readable by others";
}

TEST(LogWriter, ReopenStartsANewFileAfterRename) {
  test::TempDir dir;
  const std::string path = dir.file("corvex.log");
  auto writer = LogWriter::open(path);
  ASSERT_TRUE(writer);
  (*writer)->write("before\n");
  (*writer)->reopen();  // flushes what was queued before it to the old file
  (*writer)->write("marker\n");
  // Wait, bounded, until the marker reached the file before renaming it.
  for (int i = 0; i < 200 && test::readFile(path).find("marker") == std::string::npos; ++i) {
    ::usleep(10000);
  }
  // The writer still holds the renamed file open, so only the next reopen creates a new one at the
  // old path. Renaming before the marker was seen could let the first reopen do that and put the
  // marker in the wrong file.
  ASSERT_EQ(std::rename(path.c_str(), dir.file("corvex.log.1").c_str()), 0);
  (*writer)->reopen();
  (*writer)->write("after\n");
  // Destroying the writer flushes the queue, so both files are complete when read.
  writer->reset();
  EXPECT_EQ(test::readFile(dir.file("corvex.log.1")), "before\nmarker\n");
  EXPECT_EQ(test::readFile(path), "after\n");
}

TEST(LogWriter, FullQueueDropsAndCountsThenSaysHowMany) {
  test::TempDir dir;
  const std::string path = dir.file("corvex.log");
  // A queue of one line makes drops likely but not certain, as they depend on how fast the writer
  // drains it. The test therefore checks that written and dropped lines add up to 5000 instead of
  // expecting a fixed number.
  auto writer = LogWriter::open(path, 1);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 5000; ++i) (*writer)->write("x\n");
  const std::uint64_t dropped = (*writer)->droppedTotal();
  writer->reset();
  const std::string content = test::readFile(path);
  std::size_t written = 0;
  for (std::size_t at = content.find("x\n"); at != std::string::npos;
       at = content.find("x\n", at + 2)) {
    ++written;
  }
  EXPECT_EQ(written + dropped, 5000u);
  if (dropped > 0) {
    EXPECT_NE(content.find("\"event\":\"dropped\""), std::string::npos);
  }
}

TEST(LogWriter, UnopenableFileIsAnError) {
  auto writer = LogWriter::open("/nonexistent-dir/corvex.log");
  ASSERT_FALSE(writer);
  // rfind from position 0 is a prefix test; the system's own wording after it is left open.
  EXPECT_EQ(writer.error().text.rfind("open /nonexistent-dir/corvex.log: ", 0), 0u)
      << writer.error().text;
}

}  // namespace
}  // namespace corvex::observe
