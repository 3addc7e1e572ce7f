/*
 * Gathers the facts of a run and writes them as one JSON document to the standard output the
 * process started with. The report functions, called as the run goes on, store into one shared
 * record and do nothing until a descriptor for the document is set, so begin_json_report or
 * send_run_report_to must come first. At the end finish_run_report has the outcome classified and
 * the record serialised, writes the text and closes the descriptor. A listing, file or test
 * section that was never reported comes out as null. reset_run_report clears the state for another
 * run in the same process.
 */
#include "nicmaint/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "nicmaint/coreutil/flash.h"
#include "nicmaint/interruption.h"
#include "nicmaint/json_writer.h"
#include "nicmaint/new_image.h"
#include "nicmaint/settings.h"
#include "nicmaint/sha256.h"

namespace {

// Where standard output went before --json sent it to /dev/null; -1 without --json.
int document_fd = -1;
// Stays true until reset_run_report, so setting a new descriptor is not enough to get a second
// document.
bool written = false;

// Facts are kept only for a run that writes the document: nothing grows in a run without
// it, nor in a process that runs many dialogues (the fuzz targets).
bool noting() {
  // False again once finish_run_report has closed the descriptor: facts reported after the
  // document are dropped.
  return document_fd >= 0;
}

// Columns of a directory entry as the utility lists it.
constexpr size_t name_column = 6;
// With the start above, the name takes columns 6 to 14, counted from 0.
constexpr size_t name_width = 9;
constexpr size_t numbers_column = 30;
// The version has no width: it runs from here to the end of the line.
constexpr size_t text_column = 60;

struct driver_text {
  std::string name;
  std::string version;
};

// The numbers are optional because a line may be too short or fail to parse; they are then written
// as null. A missing version stays an empty string and is written as one.
struct listing_entry {
  std::string name;
  std::optional<uint64_t> start;
  std::optional<uint64_t> length;
  std::string version;
};

struct listing_record {
  std::vector<listing_entry> entries;
  std::optional<uint32_t> image_size;
};

// Used for the backup and for the image, which get their size and digest by different ways.
struct file_record {
  std::string path;
  uint64_t bytes = 0;
  std::string sha256;  // empty when the file could not be read
};

struct test_error {
  int number;
  int loop;
};

// last_loop holds the loop reported last, and stays 0 when none was.
struct test_record {
  std::string name;
  int loops = 0;
  int last_loop = 0;
  std::vector<test_error> errors;
};

// The optionals, and the -1 of verified, keep "never reported" apart from a real value such as
// device 0 or a comparison that failed.
struct run_record {
  std::optional<driver_text> driver_before;
  std::optional<driver_text> driver_during;
  // Set even when the stage failed; classify_outcome uses it to tell a refusal before the stage
  // from a failure after it.
  bool driver_stage_reached = false;
  bool swapped = false;
  std::optional<int> device;
  std::string previous_backup;
  std::vector<listing_record> listings;  // the listing, and one made after a programming
  std::optional<file_record> backup;
  std::optional<file_record> image;
  bool programming_started = false;
  bool programming_completed = false;
  // -1 while no comparison was reported, 0 when it differed, 1 when it matched.
  int verified = -1;
  bool diagnostics = false;
  std::vector<test_record> tests;
  std::vector<std::string> messages;
};

run_record record;

// Without the padding of its column, nor the line end of a line that ends within it.
std::string trimmed(std::string text) {
  // For "  ab \n" first is 2 and last is 3, so two characters are kept. Text of nothing but
  // padding gives an empty string.
  const size_t first = text.find_first_not_of(" \r\n");
  if (first == std::string::npos)
    return "";
  const size_t last = text.find_last_not_of(" \r\n");
  return text.substr(first, last - first + 1);
}

// Size and digest of a file.
file_record file_for_report(const char* path) {
  file_record file;
  file.path = path;
  if (!sha256_of_file(path, file.sha256, file.bytes))
    file.sha256.clear();
  return file;
}

// The image as the programming takes it: the bytes read at pre-flight, which the flash is
// compared with, not what the path may hold by now.
file_record image_for_report() {
  file_record file;
  file.path = tool_settings.new_fw_path;
  const std::vector<unsigned char>& image = new_image_bytes();
  file.bytes = image.size();
  sha256 hash;
  hash.add(image.data(), image.size());
  file.sha256 = hash.hex_digest();
  return file;
}

// Empty stands for "not known" here, as with the digest of a file that could not be read.
void write_text_or_null(json_writer& out, const std::string& text) {
  if (text.empty())
    out.null();
  else
    out.string(text);
}

void write_driver(json_writer& out, const std::optional<driver_text>& driver) {
  if (!driver) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("name");
  out.string(driver->name);
  out.key("version");
  out.string(driver->version);
  out.end_object();
}

void write_listing(json_writer& out, const listing_record* listing) {
  if (listing == nullptr) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("entries");
  out.begin_array();
  for (const listing_entry& entry : listing->entries) {
    out.begin_object();
    out.key("name");
    out.string(entry.name);
    out.key("start");
    if (entry.start)
      out.unsigned_number(*entry.start);
    else
      out.null();
    out.key("length");
    if (entry.length)
      out.unsigned_number(*entry.length);
    else
      out.null();
    out.key("version");
    out.string(entry.version);
    out.end_object();
  }
  out.end_array();
  out.key("image_size");
  if (listing->image_size)
    out.unsigned_number(*listing->image_size);
  else
    out.null();
  out.end_object();
}

// A null previous_key leaves that key out altogether, as for the image. With a key and an empty
// previous the key is present and its value null.
void write_file_record(json_writer& out, const std::optional<file_record>& file,
                       const char* previous_key, const std::string& previous) {
  if (!file) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("path");
  out.string(file->path);
  out.key("bytes");
  out.unsigned_number(file->bytes);
  out.key("sha256");
  write_text_or_null(out, file->sha256);
  if (previous_key != nullptr) {
    out.key(previous_key);
    write_text_or_null(out, previous);
  }
  out.end_object();
}

// report_test_started sets diagnostics and adds a test together, so an array written here has at
// least one element.
void write_tests(json_writer& out) {
  if (!record.diagnostics) {
    out.null();
    return;
  }
  out.begin_array();
  for (const test_record& test : record.tests) {
    out.begin_object();
    out.key("name");
    out.string(test.name);
    out.key("loops");
    out.number(test.loops);
    out.key("last_loop");
    out.number(test.last_loop);
    out.key("errors");
    out.begin_array();
    for (const test_error& error : test.errors) {
      out.begin_object();
      out.key("number");
      out.number(error.number);
      out.key("loop");
      out.number(error.loop);
      out.end_object();
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

// A write may take only part of the text, as on a pipe, so the rest is sent from where it stopped.
// An interrupted call is repeated; any other error ends the loop.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void send_run_report_to(int fd) {
  document_fd = fd;
}

void begin_json_report() {
  // Text still buffered belongs to the old output; flushed after the switch it would go to
  // /dev/null.
  fflush(stdout);
  // The copy must be made before dup2 replaces descriptor 1. It is numbered 3 or higher, clear of
  // the standard streams, and is not passed on to programs the run executes.
  send_run_report_to(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // dup2 does not carry close-on-exec over, so executed programs inherit /dev/null as their
    // standard output.
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
}

void report_driver_found(const char* name, const char* version) {
  if (!noting())
    return;
  // The text is copied, so the caller's buffers need last only for this call.
  record.driver_before = driver_text{name, version};
}

// A negative result means the stage was reached without a driver to note, 0 that the driver was
// kept, and a positive one that it was swapped.
void report_driver_stage(int driver_result, const char* name, const char* version) {
  if (!noting())
    return;
  record.driver_stage_reached = true;
  if (driver_result < 0)
    return;
  record.driver_during = driver_text{name, version};
  record.swapped = driver_result > 0;
}

void report_device(int device_number) {
  if (!noting())
    return;
  if (device_number >= 0)
    record.device = device_number;
}

void report_previous_backup(const char* moved_to) {
  if (!noting())
    return;
  record.previous_backup = moved_to;
}

void report_listing_begun() {
  if (!noting())
    return;
  // Entries and the image size go to the newest listing, so this call must come before them. The
  // document shows the first two listings.
  record.listings.emplace_back();
}

// Cuts one printed line into fields by fixed columns. Each size check comes before its access,
// since substr throws when it starts past the end and the pointer must stay inside the text.
void report_listing_entry(const char* unit) {
  if (!noting())
    return;
  if (record.listings.empty())
    return;
  const std::string line = unit;
  listing_entry entry;
  if (line.size() > name_column)
    entry.name = trimmed(line.substr(name_column, name_width));
  uint64_t start = 0;
  uint64_t length = 0;
  // Both numbers are stored or neither, so a half-parsed pair never reaches the document.
  if (line.size() > numbers_column && read_two_hex(unit + numbers_column, start, length)) {
    entry.start = start;
    entry.length = length;
  }
  if (line.size() > text_column) {
    entry.version = line.substr(text_column);
    // Only line ends are removed; blanks within or around the version are kept, unlike those of
    // the name.
    while (!entry.version.empty() && (entry.version.back() == '\n' || entry.version.back() == '\r'))
      entry.version.pop_back();
  }
  record.listings.back().entries.push_back(entry);
}

void report_image_size(uint32_t size) {
  if (!noting())
    return;
  if (!record.listings.empty())
    record.listings.back().image_size = size;
}

void report_backup_saved(const char* path) {
  if (!noting())
    return;
  record.backup = file_for_report(path);
}

void report_programming_started() {
  if (!noting())
    return;
  record.programming_started = true;
  // Noted at the start, so the document names the image even when the programming is cut short.
  record.image = image_for_report();
}

void report_programming_ended(bool completed) {
  if (!noting())
    return;
  record.programming_completed = completed;
}

void report_verified(bool matches) {
  if (!noting())
    return;
  record.verified = matches ? 1 : 0;
}

void report_test_started(const char* name, int loops) {
  if (!noting())
    return;
  record.diagnostics = true;
  test_record test;
  test.name = name;
  test.loops = loops;
  record.tests.push_back(test);
}

void report_test_loop(int loop) {
  if (!noting())
    return;
  if (!record.tests.empty())
    record.tests.back().last_loop = loop;
}

void report_test_error(int number, int loop) {
  if (!noting())
    return;
  if (!record.tests.empty())
    record.tests.back().errors.push_back({number, loop});
}

void report_message(const char* format, va_list args) {
  if (!noting())
    return;
  // The first vsnprintf uses up the list it is given, so measuring works on a copy and args is
  // left for the real formatting.
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0)
    return;
  // One byte more than the length, for the terminator that vsnprintf writes. "Exit.\n" measures 6
  // and needs 7; dropping the terminator and then the line end leaves the 5 of "Exit.".
  std::string message(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(message.data(), message.size(), format, args);
  message.pop_back();
  if (!message.empty() && message.back() == '\n')
    message.pop_back();
  record.messages.push_back(message);
}

run_outcome classify_outcome(const outcome_facts& facts) {
  // Once "seprg" was written only a programming that completed, was not found to differ and
  // ended the run without a failure leaves a known image: anything else may have cut it.
  if (facts.programming_started) {
    // A verified of -1 passes like 1; only a reported difference counts against the run. After a
    // signal the exit status is not looked at, so a completed programming is still done. Completed
    // with exit status 3 and no signal gives flash_may_be_partial.
    const bool whole = facts.programming_completed && facts.verified != 0 &&
                       (facts.signal_number != 0 || facts.exit_status == 0);
    return whole ? run_outcome::done : run_outcome::flash_may_be_partial;
  }
  if (facts.signal_number != 0)
    return run_outcome::interrupted_unchanged;
  if (facts.exit_status == 0)
    return run_outcome::done;
  // The command line (1), the checks (2), and the run lock, taken before the driver stage.
  if (facts.exit_status == 1 || facts.exit_status == 2 || !facts.driver_stage_reached)
    return run_outcome::refused;
  // Reached only after the driver stage and with an exit status other than 0, 1 or 2: status 3
  // gives test_failed with a recorded test error, and failed_unchanged without one.
  if (facts.test_errors)
    return run_outcome::test_failed;
  return run_outcome::failed_unchanged;
}

const char* outcome_name(run_outcome outcome) {
  switch (outcome) {
    case run_outcome::done:
      return "done";
    case run_outcome::refused:
      return "refused";
    case run_outcome::failed_unchanged:
      return "failed-unchanged";
    case run_outcome::flash_may_be_partial:
      return "flash-may-be-partial";
    case run_outcome::test_failed:
      return "test-failed";
    case run_outcome::interrupted_unchanged:
      return "interrupted-unchanged";
  }
  return "failed-unchanged";
}

// Only reads the record and the settings, and needs no descriptor, so the text can be built
// without being sent.
std::string run_report_document(int exit_status, int signal_number) {
  outcome_facts facts;
  facts.exit_status = exit_status;
  facts.signal_number = signal_number;
  facts.driver_stage_reached = record.driver_stage_reached;
  facts.programming_started = record.programming_started;
  facts.programming_completed = record.programming_completed;
  facts.verified = record.verified;
  for (const test_record& test : record.tests)
    facts.test_errors = facts.test_errors || !test.errors.empty();
  const run_outcome outcome = classify_outcome(facts);

  json_writer out;
  out.begin_object();
  out.key("schema");
  out.number(1);
  out.key("interface");
  if (tool_settings.device_name != nullptr)
    out.string(tool_settings.device_name);
  else
    out.null();
  out.key("device");
  if (record.device)
    out.number(*record.device);
  else
    out.null();
  out.key("driver");
  // The driver found at the start decides the whole section; inside it "during" may still be null.
  if (record.driver_before) {
    out.begin_object();
    out.key("before");
    write_driver(out, record.driver_before);
    out.key("during");
    write_driver(out, record.driver_during);
    out.key("swapped");
    out.boolean(record.swapped);
    out.end_object();
  } else {
    out.null();
  }
  out.key("listing");
  write_listing(out, record.listings.empty() ? nullptr : &record.listings[0]);
  out.key("backup");
  write_file_record(out, record.backup, "previous", record.previous_backup);
  out.key("image");
  write_file_record(out, record.image, nullptr, "");
  out.key("verified");
  if (record.verified < 0)
    out.null();
  else
    out.boolean(record.verified == 1);
  out.key("listing_after");
  write_listing(out, record.listings.size() > 1 ? &record.listings[1] : nullptr);
  out.key("tests");
  write_tests(out);
  out.key("outcome");
  out.string(outcome_name(outcome));
  out.key("exit_status");
  // A run ended by a signal has no exit status of its own, so exit_status and signal are never
  // both set.
  if (signal_number != 0)
    out.null();
  else
    out.number(exit_status);
  out.key("signal");
  // A signal without a known name is written as its number, so a reader must accept a string or a
  // number.
  const char* name = interruption_name(signal_number);
  if (signal_number == 0)
    out.null();
  else if (name != nullptr)
    out.string(name);
  else
    out.number(signal_number);
  out.key("message");
  if (record.messages.empty())
    out.null();
  else
    out.string(record.messages.back());
  out.key("messages");
  out.begin_array();
  for (const std::string& message : record.messages)
    out.string(message);
  out.end_array();
  // The run tells to reboot after a programming that completed, and only then: after one
  // that may be partial a reboot is what must not come first.
  out.key("reboot_required");
  out.boolean(outcome == run_outcome::done && record.programming_completed);
  out.end_object();
  return out.finish();
}

void finish_run_report(int exit_status, int signal_number) {
  if (document_fd < 0 || written)
    return;
  // Marked before the writing, so a call that comes in meanwhile returns at the check above.
  written = true;
  write_all(document_fd, run_report_document(exit_status, signal_number));
  close(document_fd);
  document_fd = -1;
}

// Closes a descriptor still open without writing to it, so a document not yet finished is dropped.
void reset_run_report() {
  record = run_record{};
  written = false;
  if (document_fd >= 0)
    close(document_fd);
  document_fd = -1;
}
