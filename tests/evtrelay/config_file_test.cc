// evtrelay with something other than a plain, steady file at its configuration path: it
// never blocks and never dies on it, reports it with -d, and relays with the defaults
// (which configure no command).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/evtrelay/relay_fixture.h"

namespace evtrelay::testing {
namespace {

const std::string config = "/etc/korvane/korvane.config";

std::string unreadable(const std::string& reason) {
  return "Could not map korvane configuration file \"" + config + "\", " + reason +
         ". No configuration data has been read, using default korvane settings";
}

class ConfigFile : public Relay {
 protected:
  // evtrelay -d with a backstop: a relay that blocks is ended after a minute, so the test
  // fails with status 124 instead of waiting for ever.
  program_result relay_with_backstop(std::vector<std::string> env = {}) {
    program_run run;
    run.argv = {"/usr/bin/timeout", "60", relay_path(), "-d"};
    run.input = "event\n";
    run.env = std::move(env);
    run.unset = {"SIM_FIRMWARE_DIR", "LD_PRELOAD"};
    return testing_support::run_program(run);
  }

  // evtrelay -d with the configuration cut and refilled while it is read (see
  // tests/support/cut_while_read.cc).
  program_result relay_cutting(const std::string& at, const std::string& to,
                               const std::string& then, const std::string& swap_in = "",
                               const std::vector<std::string>& more_env = {}) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    program_run run;
    run.argv = {relay_path(), "-d"};
    run.input = "event\n";
    run.env = {
        "LD_PRELOAD=" + testing_support::build_path("lib/libcut_while_read.so"),
        // A sanitized relay must accept a library loaded before its runtime.
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0",
        "VEL_CUT_FILE=" + config, "VEL_CUT_AT=" + at, "VEL_CUT_TO=" + to};
    if (!then.empty())
      run.env.push_back("VEL_CUT_THEN=" + then);
    if (!swap_in.empty())
      run.env.push_back("VEL_SWAP_IN=" + swap_in);
    run.env.insert(run.env.end(), more_env.begin(), more_env.end());
    run.unset = {"SIM_FIRMWARE_DIR"};
    return testing_support::run_program(run);
  }
};

// Takes away what a row placed at the configuration path.
void remove_config() {
  struct stat status {};
  if (lstat(config.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    unlink((config + "/entry").c_str());
    rmdir(config.c_str());
  } else {
    unlink(config.c_str());
  }
}

// What a directory gives: it opens and has a size, and reads as empty where that size is 0.
std::string directory_message() {
  struct stat status {};
  if (stat(config.c_str(), &status) != 0)
    return "cannot stat the directory";
  return status.st_size == 0 ? "" : unreadable(std::strerror(EISDIR));
}

// A FIFO would hold the open until a writer comes; a device is never opened at all.
TEST_F(ConfigFile, WhatCannotBeReadAsAFileIsReportedAndTheDefaultsAreUsed) {
  const std::string fifo = work_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Beside the configuration, since a folder that others can write (as /tmp) is refused.
  const std::string dir = "/etc/korvane/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string entries = sen_block(recorder("notify"));
  testing_support::write_file(dir + "/entry", entries);
  const std::string fifo_message = unreadable("it is a named pipe (FIFO), not a regular file");
  const std::string char_message = unreadable("it is a character device, not a regular file");

  struct {
    const char* name;
    std::function<int()> place;  // 0, or -1 with errno
    std::string err;             // empty for a directory: its own message
  } const rows[] = {
      {"a FIFO", [] { return mkfifo(config.c_str(), 0644); }, fifo_message},
      {"a symlink to a FIFO", [&] { return symlink(fifo.c_str(), config.c_str()); }, fifo_message},
      {"a symlink to /dev/null", [] { return symlink("/dev/null", config.c_str()); }, char_message},
      {"a character device", [] { return mknod(config.c_str(), S_IFCHR | 0644, makedev(1, 3)); },
       char_message},
      {"a block device", [] { return mknod(config.c_str(), S_IFBLK | 0644, makedev(7, 0)); },
       unreadable("it is a block device, not a regular file")},
      {"a directory",
       [&] {
         const int made = mkdir(config.c_str(), 0755);
         testing_support::write_file(config + "/entry", entries);
         return made;
       },
       ""},
      {"a symlink to a directory", [&] { return symlink(dir.c_str(), config.c_str()); }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.place() != 0) {
      // Device nodes may be refused where the test runs (a container); nothing else may.
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      continue;
    }
    const program_result r = relay_with_backstop();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, (row.err.empty() ? directory_message() : row.err) + not_forwarded);
    EXPECT_EQ(r.out, "");  // no command configured, so none is traced
    remove_config();
  }
  EXPECT_FALSE(testing_support::file_exists(log_path()));
}

// The file is rewritten in place while evtrelay reads it: cut right after the first read
// delivered part of it, then maybe refilled. What was read is neither the old nor the new
// file, so evtrelay reads the file again, and the new text configures it. Its comments
// make it span several pages.
TEST_F(ConfigFile, AFileRewrittenWhileItIsReadIsReadAgain) {
  const std::string padding = [] {
    std::string lines;
    for (int i = 0; i < 200; ++i)
      lines += "# A comment line that makes the configuration file span several pages.\n";
    return lines;
  }();
  const std::string notify = recorder("notify");
  const std::string file = padding + "MinProcessors = 2\n" + sen_block(notify);
  const std::string size = std::to_string(file.size());
  ASSERT_GT(file.size(), 12000U);
  std::string same_length = file;
  same_length.replace(same_length.find("MinProcessors = 2"), 17, "MinProcessors = 5");
  const std::string entry = "Configuring Serviceable Event Notification \"" + notify + " \"";

  struct {
    const char* name;
    std::string at, to, then;
    std::string left;  // the file afterwards
    std::string err;   // the messages of -d that the new text gives
  } const rows[] = {
      // Only comments are left, so nothing is configured (and that is said).
      {"cut after the first bytes", "100", "", "", file.substr(0, 100), not_forwarded},
      {"emptied and rewritten shorter", "100", "0", sen_block(notify), sen_block(notify), entry},
      {"emptied and rewritten longer", "100", "0", file + "MinProcessors = 3\n",
       file + "MinProcessors = 3\n",
       "Configuring Minimum Processors to 2" + entry + "Configuring Minimum Processors to 3"},
      // Neither size nor times tell: the first bytes read are the old file's, the rest the
      // new one's; only reading it again shows the difference.
      {"rewritten with the same length", "100", "0", same_length, same_length,
       "Configuring Minimum Processors to 5" + entry},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    configure(file);
    const program_result r = relay_cutting(row.at, row.to, row.then);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, row.err);
    const bool relayed = row.err != not_forwarded;
    EXPECT_EQ(r.out, relayed ? "Starting " + notify + " " : "");
    EXPECT_EQ(runs(), relayed ? "<notify>event\n\n" : "");
    const std::string left = testing_support::read_file(config);
    EXPECT_TRUE(left == row.left) << "the file has " << left.size() << " bytes, not "
                                  << row.left.size();
  }

  // Read whole by the first read and left as it was, the same file configures the relay.
  // (The library leaves a file alone that already has the length it would be cut to.)
  testing_support::write_file(log_path(), "");
  configure(file);
  const program_result r = relay_cutting(size, size, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Configuring Minimum Processors to 2" + entry);
  EXPECT_EQ(r.out, "Starting " + notify + " ");
  EXPECT_EQ(runs(), "<notify>event\n\n");
}

// The file is replaced the recommended way (a new file renamed over it), or only its mode
// changes, while evtrelay reads it: the first read delivers part of it, then the change
// comes. Neither is a change of the text that was read: a chmod leaves it as it is, and a
// renamed file is read whole from the path again, so the new text configures the relay.
TEST_F(ConfigFile, AFileRenamedOverOrChmodedWhileItIsReadIsUsed) {
  std::string padding;
  for (int i = 0; i < 200; ++i)
    padding += "# A comment line that makes the configuration file span several pages.\n";
  const std::string notify = recorder("notify");
  const std::string entry = "Configuring Serviceable Event Notification \"" + notify + " \"";
  const std::string file = padding + "MinProcessors = 2\n" + sen_block(notify);
  const std::string replacement = "/etc/korvane/korvane.config.new";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string err;
    std::string mode;  // of the file at the path afterwards
  } rows[] = {
      {"a new file renamed over it",
       {"VEL_RENAME_IN=" + replacement},
       "Configuring Minimum Processors to 7" + entry,
       "644"},
      {"its mode changed",
       {"VEL_CHMOD_TO=600"},
       "Configuring Minimum Processors to 2" + entry,
       "600"},
      {"its mode changed, then a new file renamed over it",
       {"VEL_CHMOD_TO=640", "VEL_RENAME_IN=" + replacement},
       "Configuring Minimum Processors to 7" + entry,
       "644"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(log_path(), "");
    configure(file);
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);
    testing_support::write_file(replacement, padding + "MinProcessors = 7\n" + sen_block(notify),
                                0644);
    ASSERT_EQ(chmod(replacement.c_str(), 0644), 0);
    const program_result r = relay_cutting("100", "", "", "", row.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "Starting " + notify + " ");
    EXPECT_EQ(runs(), "<notify>event\n\n");
    struct stat now {};
    ASSERT_EQ(stat(config.c_str(), &now), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", now.st_mode & 0777U);
    EXPECT_EQ(mode, row.mode) << "the change was not made while the file was read";
    unlink(replacement.c_str());
  }
}

// A FIFO renamed over the configuration right after evtrelay first looked the path up: a
// writer already waiting in its open of that FIFO gets through as soon as anything opens it
// for reading, so evtrelay must read the file it looked at and never open what came after.
// Having read it, evtrelay finds that the path names another file and looks again: the
// FIFO now at the path is reported, and still not opened.
TEST_F(ConfigFile, AFifoSwappedInAfterTheLookUpIsNeverOpened) {
  const std::string notify = recorder("notify");
  const std::string file = "MinProcessors = 2\n" + sen_block(notify);
  const std::string fifo = "/etc/korvane/swap.fifo";
  const std::string through = work_.file("through");
  const std::string ready = work_.file("ready");
  configure(file);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    execl("/bin/sh", "sh", "-c", "echo > \"$1\"; exec 3> \"$2\"; echo through > \"$3\"", "sh",
          ready.c_str(), fifo.c_str(), through.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The writer has said it is ready and sleeps: in its open of the FIFO, the one thing left
  // for it to do. Bounded, so that a writer that never gets there fails the test.
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    const std::string stat =
        testing_support::read_file("/proc/" + std::to_string(writer) + "/stat");
    const std::size_t paren = stat.rfind(')');
    waiting = testing_support::file_exists(ready) && paren != std::string::npos &&
              paren + 2 < stat.size() && stat[paren + 2] == 'S';
    if (!waiting)
      usleep(10000);
  }
  EXPECT_TRUE(waiting) << "the writer never waited in its open of the FIFO";

  const program_result r = relay_cutting("", "", "", fifo);
  EXPECT_EQ(r.exit_code, 0);
  struct stat now {};
  ASSERT_EQ(lstat(config.c_str(), &now), 0);
  EXPECT_TRUE(S_ISFIFO(now.st_mode)) << "the FIFO was not swapped in";
  EXPECT_EQ(r.err, unreadable("it is a named pipe (FIFO), not a regular file") + not_forwarded);
  EXPECT_FALSE(testing_support::file_exists(log_path()));

  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_FALSE(testing_support::file_exists(through)) << "the writer got through";
}

// A file over the ceiling is refused on its size, without being read: sparse, it holds
// nothing but would take 16 MB of memory. At the ceiling it is read (one long word of NUL
// bytes, a parsing error).
TEST_F(ConfigFile, AFileLargerThan16MBIsRefusedWithoutBeingRead) {
  const std::string notify = recorder("notify");
  for (const off_t extra : {1, 0}) {
    SCOPED_TRACE(extra);
    configure(sen_block(notify));
    ASSERT_EQ(truncate(config.c_str(), 16 * 1024 * 1024 + extra), 0);
    for (const bool debug : {false, true}) {
      program_run run;
      run.argv = {relay_path()};
      if (debug)
        run.argv.push_back("-d");
      run.input = "event\n";
      run.unset = {"SIM_FIRMWARE_DIR", "LD_PRELOAD"};
      const program_result r = testing_support::run_program(run);
      EXPECT_EQ(r.exit_code, 0);
      if (extra == 1) {
        // Shown without -d as well, since no notification goes out.
        EXPECT_EQ(r.err, unreadable("it is larger than 16 MB (16777217 bytes)") +
                             (debug ? "" : "\n") + not_forwarded);
      } else {
        EXPECT_EQ(r.err, (debug ? "Configuring Serviceable Event Notification \"" + notify +
                                      " \"Parsing error in configuration file near line 4"
                                      "Due to an error parsing the korvane configuration file, "
                                      "The default configuration settings will be used"
                                : "The korvane configuration file \"" + config +
                                      "\" could not be parsed (Parsing error in configuration "
                                      "file near line 4); the default settings are used\n") +
                             not_forwarded);
      }
    }
  }
  EXPECT_FALSE(testing_support::file_exists(log_path()));
}

}  // namespace
}  // namespace evtrelay::testing
