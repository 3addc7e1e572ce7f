// The run report of --json: one JSON document written when the run ends, whatever ends it,
// in place of the text on standard output. Facts are noted by one-line calls where they
// become known; the document is put together only at the end. A run without --json notes
// nothing (the calls return at once).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// From now on standard output reaches /dev/null (the text of the run, and of the programs it
// starts, is dropped) and the document goes, at the end, where standard output went.
void begin_json_report();
// The document goes to fd (taken over: closed once written). begin_json_report's own step,
// apart for tests.
void send_run_report_to(int fd);

// Facts of the run.
void report_driver_found(const char* name, const char* version);  // before any change
void report_driver_stage(int driver_result, const char* name, const char* version);
void report_device(int device_number);
void report_previous_backup(const char* moved_to);  // where an earlier -o file went
void report_listing_begun();                        // both headings came
void report_listing_entry(const char* unit);
void report_image_size(uint32_t size);
void report_backup_saved(const char* path);  // a whole backup, on disk
void report_programming_started();           // "seprg" was written
void report_programming_ended(bool completed);
void report_verified(bool matches);
void report_test_started(const char* name, int loops);
void report_test_loop(int loop);
void report_test_error(int number, int loop);
// Every message of the run passes here; the last one is in the document.
void report_message(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// What a caller is to do next, told by one word.
enum class run_outcome {
  done,                  // what was asked for was done
  refused,               // nothing changed: command line, pre-flight or lock
  failed_unchanged,      // failed before anything was written to the flash
  flash_may_be_partial,  // the programming started and did not end with a whole image
  test_failed,           // a diagnostic test found an error
  interrupted_unchanged  // a signal ended the run before anything was written to the flash
};

struct outcome_facts {
  int exit_status = 0;    // what the run exits with, when no signal ends it
  int signal_number = 0;  // the signal that ends the run, or 0
  bool driver_stage_reached = false;
  bool programming_started = false;
  bool programming_completed = false;
  int verified = -1;  // -1 not known (skipped), 0 the flash differs, 1 it matches
  bool test_errors = false;
};

run_outcome classify_outcome(const outcome_facts& facts);
const char* outcome_name(run_outcome outcome);

// The document for an end with exit_status, or by signal_number when it is not 0.
std::string run_report_document(int exit_status, int signal_number);

// Writes the document once, when --json asked for it; later calls do nothing.
void finish_run_report(int exit_status, int signal_number);

// Forgets every fact; for tests that report several runs in one process.
void reset_run_report();
