// nicmaint --json: the one document on standard output at every end of a run, read by a
// strict JSON reader and checked field by field; the text that the run would show is not
// there, while the messages still reach standard error.
#include <csignal>
#include <string>
#include <vector>

#include "tests/nicmaint/driver_swap_machine.h"
#include "tests/support/json_reader.h"

namespace {

using namespace machine_testing;
using testing_support::json_value;
using testing_support::program_result;
using testing_support::program_run;
using testing_support::run_program;
using testing_support::temp_dir;
using testing_support::write_file;

// The digest as sha256sum gives it, so that the program's own SHA-256 is checked against
// another implementation.
std::string sha256sum(const std::string& path) {
  program_run run;
  run.argv = {"/usr/bin/sha256sum", path};
  const program_result r = run_program(run);
  return r.out.substr(0, 64);
}

json_value parsed(const program_result& r) {
  json_value doc;
  std::string error;
  EXPECT_TRUE(testing_support::parse_json(r.out, doc, error)) << error << "\nstdout:\n"
                                                              << r.out << "\nstderr:\n"
                                                              << r.err;
  return doc;
}

struct machine_cell {
  program_result result;
  std::string folder;
};

// One run of nicmaint --json in the simulated machine; @/ in args is the run's folder, which
// holds a 4 KB image.bin and whatever files the row puts there first.
machine_cell run_cell(const std::string& machine_lines, const std::string& velcli_scenario,
                      std::vector<std::string> args, const std::vector<std::string>& files = {},
                      const std::string& redirections = "") {
  temp_dir dir;
  machine_cell cell;
  const std::string scenario = dir.file("scenario");
  write_file(scenario,
             std::string("release ") + release + "\nvelcli " +
                 velcli_wrapper(dir, "phase_log = " + dir.file("phases") + "\n" + velcli_scenario) +
                 "\n" + machine_lines);
  write_file(dir.file("image.bin"), std::string(4096, '\x5a'));
  for (const std::string& name : files)
    write_file(dir.file(name), "earlier backup");
  for (std::string& arg : args) {
    if (arg.rfind("@/", 0) == 0)
      arg = dir.file(arg.substr(2));
  }
  std::string redirect = redirections;
  for (size_t at; (at = redirect.find("@/")) != std::string::npos;)
    redirect.replace(at, 2, dir.path() + "/");
  args.insert(args.begin(), "--json");
  const machine_run got =
      run_in_machine(scenario, dir.file("state"), args, "",
                     {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "VELCLI_SCENARIO"}, "", redirect);
  cell.result = got.result;
  cell.folder = dir.path();
  // The files are checked while the folder still exists.
  if (testing_support::file_exists(dir.file("backup.img")))
    cell.folder += "\n" + sha256sum(dir.file("backup.img"));
  return cell;
}

const char* const simulated_names[] = {"dirtable", "bootcode", "asfinit", "cpu", "pxe"};

void expect_swapped_driver(const json_value& doc) {
  EXPECT_EQ(doc["schema"].integer, 1);
  EXPECT_EQ(doc["interface"].text, "eth1");
  EXPECT_EQ(doc["device"].integer, 1);
  EXPECT_EQ(doc["driver"]["before"]["name"].text, "tg3");
  EXPECT_EQ(doc["driver"]["before"]["version"].text, "3.10");
  EXPECT_EQ(doc["driver"]["during"]["name"].text, "vel7100");
  EXPECT_EQ(doc["driver"]["during"]["version"].text, "7.1.12");
  EXPECT_TRUE(doc["driver"]["swapped"].flag);
}

void expect_simulated_listing(const json_value& listing) {
  const json_value& entries = listing["entries"];
  ASSERT_EQ(entries.elements.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i]["name"].text, simulated_names[i]);
    EXPECT_EQ(entries[i]["start"].kind, json_value::number);
    EXPECT_EQ(entries[i]["length"].kind, json_value::number);
    EXPECT_FALSE(entries[i]["version"].text.empty());
  }
  // The last entry ends at 0x1d200: the image is 128 KB.
  EXPECT_EQ(entries[4]["start"].integer + entries[4]["length"].integer, 0x1d200);
  EXPECT_EQ(listing["image_size"].integer, 131072);
}

TEST(JsonReport, Listing) {
  SKIP_WITHOUT_MACHINE();
  const machine_cell cell = run_cell(swapped_machine, "", {"eth1"});
  EXPECT_EQ(cell.result.exit_code, 0) << cell.result.err;
  const json_value doc = parsed(cell.result);
  expect_swapped_driver(doc);
  expect_simulated_listing(doc["listing"]);
  for (const char* name : {"backup", "image", "verified", "listing_after", "tests", "signal"})
    EXPECT_TRUE(doc[name].is_null()) << name;
  EXPECT_EQ(doc["outcome"].text, "done");
  EXPECT_EQ(doc["exit_status"].integer, 0);
  EXPECT_EQ(doc["message"].text, "Restoring network configuration.");
  EXPECT_FALSE(doc["reboot_required"].flag);
  // Messages still reach standard error; the listing's text is not on standard output.
  EXPECT_NE(cell.result.err.find(unloading + restoring), std::string::npos) << cell.result.err;
  EXPECT_EQ(cell.result.out.find("Firmware versions:"), std::string::npos);
}

TEST(JsonReport, BackupOverAnEarlierOne) {
  SKIP_WITHOUT_MACHINE();
  const machine_cell cell =
      run_cell(swapped_machine, "", {"-o", "@/backup.img", "eth1"}, {"backup.img"});
  EXPECT_EQ(cell.result.exit_code, 0) << cell.result.err;
  const json_value doc = parsed(cell.result);
  const std::string folder = cell.folder.substr(0, cell.folder.find('\n'));
  const std::string digest = cell.folder.substr(cell.folder.find('\n') + 1);
  expect_swapped_driver(doc);
  expect_simulated_listing(doc["listing"]);
  EXPECT_EQ(doc["backup"]["path"].text, folder + "/backup.img");
  EXPECT_EQ(doc["backup"]["bytes"].integer, 131072);
  EXPECT_EQ(doc["backup"]["sha256"].text, digest);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(doc["backup"]["previous"].text, folder + "/backup.img.bak");
  EXPECT_TRUE(doc["image"].is_null());
  EXPECT_EQ(doc["outcome"].text, "done");
  EXPECT_EQ(doc["exit_status"].integer, 0);
}

TEST(JsonReport, ProgrammingAndTests) {
  SKIP_WITHOUT_MACHINE();
  struct row {
    const char* name;
    std::string velcli;
    std::vector<std::string> args;
    int exit_code;
    const char* outcome;
    bool reboot;
    std::string cause;  // among the messages
  };
  const row rows[] = {
      {"a programming", "", {"-n", "@/image.bin", "eth1"}, 0, "done", true, unloading},
      {"a flash that does not hold the image after the programming",
       "corrupt_at = 100\n",
       {"-n", "@/image.bin", "eth1"},
       5,
       "flash-may-be-partial",
       false,
       "it differs from it at byte 100.\n"},
      {"a programming without the marker line",
       "no_marker = yes\n",
       {"-n", "@/image.bin", "eth1"},
       5,
       "flash-may-be-partial",
       false,
       "The core flash utility came back to its prompt without restoring the original serial "
       "number; the firmware update did not complete.\n"},
      {"the output ended in the programming",
       "end_at = seprg\n",
       {"-n", "@/image.bin", "eth1"},
       5,
       "flash-may-be-partial",
       false,
       "An unexpected error encountered when updateing firmware.\n"},
  };
  const std::string image_digest = [] {
    temp_dir dir;
    write_file(dir.file("image.bin"), std::string(4096, '\x5a'));
    return sha256sum(dir.file("image.bin"));
  }();
  for (const row& r : rows) {
    const machine_cell cell = run_cell(swapped_machine, r.velcli, r.args);
    EXPECT_EQ(cell.result.exit_code, r.exit_code) << r.name << "\n" << cell.result.err;
    const json_value doc = parsed(cell.result);
    expect_swapped_driver(doc);
    EXPECT_EQ(doc["image"]["path"].text, cell.folder + "/image.bin") << r.name;
    EXPECT_EQ(doc["image"]["bytes"].integer, 4096) << r.name;
    EXPECT_EQ(doc["image"]["sha256"].text, image_digest) << r.name;
    // Read back only after a programming that the utility completed.
    if (r.velcli.starts_with("corrupt_at")) {
      EXPECT_FALSE(doc["verified"].is_null()) << r.name;
      EXPECT_FALSE(doc["verified"].flag) << r.name;
    } else if (r.exit_code == 0) {
      EXPECT_TRUE(doc["verified"].flag) << r.name;
    } else {
      EXPECT_TRUE(doc["verified"].is_null()) << r.name;
    }
    EXPECT_TRUE(doc["backup"].is_null()) << r.name;
    EXPECT_EQ(doc["outcome"].text, r.outcome) << r.name;
    EXPECT_EQ(doc["exit_status"].integer, r.exit_code) << r.name;
    EXPECT_EQ(doc["reboot_required"].flag, r.reboot) << r.name;
    // Every message of the run, the cause before the clean-up's.
    std::string messages;
    for (const json_value& message : doc["messages"].elements)
      messages += message.text + "\n";
    EXPECT_EQ(messages, cell.result.err) << r.name;
    EXPECT_NE(messages.find(r.cause), std::string::npos) << r.name << "\n" << messages;
    EXPECT_EQ(doc["message"].text + "\n", restoring) << r.name;
  }
}

TEST(JsonReport, DiagnosticTests) {
  SKIP_WITHOUT_MACHINE();
  // The diagnostics need the test images beside the utility.
  const std::string machine = swapped_machine +
                              "file /opt/velnicutil/cpu05.bin cpu05\n"
                              "file /opt/velnicutil/cpu.bin cpu\n";
  const machine_cell failed = run_cell(machine, "error = memtest 2 7\n",
                                       {"-t", "asftest", "-t", "memtest", "-l", "3", "eth1"});
  EXPECT_EQ(failed.result.exit_code, 5) << failed.result.err;
  const json_value doc = parsed(failed.result);
  expect_swapped_driver(doc);
  EXPECT_TRUE(doc["listing"].is_null());
  const json_value& tests = doc["tests"];
  ASSERT_EQ(tests.elements.size(), 2u);
  EXPECT_EQ(tests[0]["name"].text, "asftest");
  EXPECT_EQ(tests[0]["loops"].integer, 3);
  EXPECT_EQ(tests[0]["last_loop"].integer, 3);
  EXPECT_TRUE(tests[0]["errors"].elements.empty());
  EXPECT_EQ(tests[1]["name"].text, "memtest");
  // Error control "a": the test stops after the loop of its first error.
  EXPECT_EQ(tests[1]["last_loop"].integer, 2);
  ASSERT_EQ(tests[1]["errors"].elements.size(), 1u);
  EXPECT_EQ(tests[1]["errors"][0]["number"].integer, 7);
  EXPECT_EQ(tests[1]["errors"][0]["loop"].integer, 2);
  EXPECT_EQ(doc["outcome"].text, "test-failed");

  const machine_cell passed = run_cell(machine, "", {"-t", "miitest", "eth1"});
  EXPECT_EQ(passed.result.exit_code, 0) << passed.result.err;
  const json_value ok = parsed(passed.result);
  EXPECT_EQ(ok["tests"][0]["name"].text, "miitest");
  EXPECT_EQ(ok["tests"][0]["loops"].integer, 1);
  EXPECT_EQ(ok["outcome"].text, "done");
}

// Entry names and versions as the utility may write them: quotes, backslashes, control
// characters, and bytes that are not UTF-8 come back byte for byte.
TEST(JsonReport, EntriesWithAnyBytes) {
  SKIP_WITHOUT_MACHINE();
  const std::string name = "a\"b\\\x01\xe9\x7f";
  const std::string version = "v\t\"7\" \xff\x1b[0m caf\xc3\xa9";
  const machine_cell cell = run_cell(
      ready_machine,
      "entry = " + name + " 0 200 " + version + "\nentry = \xc3\xa9t\xc3\xa9 200 10 x\n", {"eth1"});
  EXPECT_EQ(cell.result.exit_code, 0) << cell.result.err;
  const json_value doc = parsed(cell.result);
  const json_value& entries = doc["listing"]["entries"];
  ASSERT_EQ(entries.elements.size(), 2u);
  EXPECT_EQ(entries[0]["name"].text, name);
  EXPECT_EQ(entries[0]["start"].integer, 0);
  EXPECT_EQ(entries[0]["length"].integer, 0x200);
  EXPECT_EQ(entries[0]["version"].text, version);
  EXPECT_EQ(entries[1]["name"].text, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(doc["listing"]["image_size"].integer, 1024);
  // The ready machine: vel7100 already serves, nothing swapped.
  EXPECT_EQ(doc["driver"]["before"]["name"].text, "vel7100");
  EXPECT_EQ(doc["driver"]["during"]["name"].text, "vel7100");
  EXPECT_FALSE(doc["driver"]["swapped"].flag);
  // Escaped as the document's rule says: the byte that is not UTF-8 as \u00XX, the control
  // characters escaped, the UTF-8 character as it is.
  EXPECT_NE(cell.result.out.find("\"a\\\"b\\\\\\u0001\\u00e9\\u007f\""), std::string::npos)
      << cell.result.out;
  EXPECT_NE(cell.result.out.find("\"v\\t\\\"7\\\" \\u00ff\\u001b[0m caf\xc3\xa9\""),
            std::string::npos)
      << cell.result.out;
}

// Every end of a run writes the document, with the exit status the run ends with: a table
// of the exit paths in the machine (the driver stage, the utility's output ending, a
// signal) beside the refusals below.
TEST(JsonReport, EveryExitPathInTheMachine) {
  SKIP_WITHOUT_MACHINE();
  struct row {
    const char* name;
    std::string machine;
    std::string velcli;
    std::vector<std::string> args;
    std::string redirections;
    int exit_code;
    const char* outcome;
    const char* message;
  };
  // SIGTERM once the utility hangs in the listing, nicmaint started in the background.
  const std::string term_in_listing =
      "& p=$!; n=0; until grep -qx 'hang dir' @/phases 2> /dev/null || [ $n -gt 3000 ]; do "
      "n=$((n+1)); sleep 0.01; done; kill -TERM $p; wait $p";
  const row rows[] = {
      {"the driver stage",
       "iface eth1 e1000 1.0 up\n",
       "",
       {"eth1"},
       "",
       4,
       "failed-unchanged",
       "No Velantis network interface found. Check if Velantis device driver loaded."},
      {"the target is not an adapter",
       swapped_machine,
       "",
       {"eth7"},
       "",
       4,
       "failed-unchanged",
       "No Velantis network interface found. Check if Velantis device driver loaded."},
      {"the output ended in the listing",
       swapped_machine,
       "end_at = dir\n",
       {"-o", "@/backup.img", "-n", "@/image.bin", "eth1"},
       "",
       5,
       "failed-unchanged",
       "Restoring network configuration."},
      {"the listing answered by an error",
       ready_machine,
       "dir_answer = Cannot read flash directory\n",
       {"eth1"},
       "",
       5,
       "failed-unchanged",
       "The core flash utility came back to its prompt without listing the firmware directory."},
      {"SIGTERM in the listing",
       swapped_machine,
       "hang_at = dir\n",
       {"eth1"},
       term_in_listing,
       128 + SIGTERM,
       "interrupted-unchanged",
       "nicmaint was interrupted by SIGTERM."},
  };
  for (const row& r : rows) {
    const machine_cell cell = run_cell(r.machine, r.velcli, r.args, {}, r.redirections);
    EXPECT_EQ(cell.result.exit_code, r.exit_code) << r.name << "\n" << cell.result.err;
    const json_value doc = parsed(cell.result);
    EXPECT_EQ(doc["outcome"].text, r.outcome) << r.name;
    EXPECT_EQ(doc["message"].text, r.message) << r.name;
    EXPECT_TRUE(doc["image"].is_null()) << r.name;
    EXPECT_TRUE(doc["backup"].is_null()) << r.name;
    if (r.exit_code > 128) {
      EXPECT_TRUE(doc["exit_status"].is_null()) << r.name;
      EXPECT_EQ(doc["signal"].text, "SIGTERM") << r.name;
      // The listing so far: the entry before the utility hung.
      EXPECT_EQ(doc["listing"]["entries"].elements.size(), 1u) << r.name;
      EXPECT_EQ(doc["listing"]["entries"][0]["name"].text, "dirtable") << r.name;
      // A listing cut short tells no flash size.
      EXPECT_TRUE(doc["listing"]["image_size"].is_null()) << r.name;
    } else {
      EXPECT_EQ(doc["exit_status"].integer, r.exit_code) << r.name;
      EXPECT_TRUE(doc["signal"].is_null()) << r.name;
    }
  }
}

program_run plain_run(const std::vector<std::string>& args) {
  program_run run;
  run.argv = testing_support::in_private_run({build_path("bin/nicmaint")});
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};
  return run;
}

// The refusals: nothing changed, and the document says so in place of the usage text.
TEST(JsonReport, Refusals) {
  temp_dir dir;
  struct row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const row rows[] = {
      {"an unknown option", {"-q", "--json", "eth0"}, 1, "Unknown option -q."},
      {"no interface", {"--json"}, 1, "Missing target network interface name."},
      {"a pre-flight check",
       {"-p", dir.path(), "--json", "eth0"},
       2,
       "File " + dir.path() + "/velcli is required for diagnosis."},
  };
  for (const row& r : rows) {
    const program_result result = run_program(plain_run(r.args));
    EXPECT_EQ(result.exit_code, r.exit_code) << r.name << "\n" << result.err;
    const json_value doc = parsed(result);
    EXPECT_EQ(doc["outcome"].text, "refused") << r.name;
    EXPECT_EQ(doc["exit_status"].integer, r.exit_code) << r.name;
    EXPECT_EQ(doc["message"].text, r.message) << r.name;
    EXPECT_TRUE(doc["driver"].is_null()) << r.name;
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << r.name;
  }
  const program_result interface_named = run_program(plain_run({"--json", "-q", "eth9"}));
  EXPECT_EQ(parsed(interface_named)["interface"].text, "eth9");
}

// The lock held by another run: refused, nothing moved.
TEST(JsonReport, RunLockRefusal) {
  if (geteuid() != 0 || system("unshare --mount true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "a private /run needs root and mount namespaces";
  temp_dir dir;
  write_file(dir.file("velcli"), "#!/bin/sh\n", 0440);
  program_run run;
  run.argv = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o mode=0755 tmpfs /run && umask 077 && exec 9> /run/nicmaint.lock && "
      "flock -n 9 && \"$@\"",
      "sh",
      build_path("bin/nicmaint"),
      "--json",
      "-p",
      dir.path(),
      "eth0"};
  run.unset = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"};
  const program_result r = run_program(run);
  const json_value doc = parsed(r);
  EXPECT_EQ(doc["outcome"].text, "refused");
  EXPECT_EQ(doc["exit_status"].integer, r.exit_code);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(doc["message"].text,
            "Another nicmaint is running (it holds /run/nicmaint.lock). Exit.");
}

// --help and --version keep answering in text, with or without --json.
TEST(JsonReport, HelpAndVersionStayText) {
  const program_result help = run_program(plain_run({"--json", "--help"}));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n", 0), 0u) << help.out;
  const program_result version = run_program(plain_run({"--version", "--json"}));
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("nicmaint (", 0), 0u) << version.out;
}

}  // namespace
