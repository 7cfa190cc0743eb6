// Test tool: runs the report-service client against a server with the
// waits and limits given on the command line, and prints the outcome as one
// JSON line; the client's error records go to standard error.
//
//   client_probe --server URL [--key K --secret S] [--output DIR]
//                [--limit-ms N] [--initial-ms N] [--max-interval-ms N]
//                [--fallback DIR] [--budget-ms N] [--polls N] [--poll-ms N] [--attempts N]
//                [--retry-ms N] [--wait-before-upload-ms N] [--status-after-ms N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/archive/combo_key.h"
#include "backend/client/client_log.h"
#include "backend/client/store_and_upload.h"
#include "src/util/error.h"

using namespace corvelant;

// Options fill the timings, limits and paths, then a session is registered if a key was given, and
// the run takes one of two ways: report the registration status after a wait, or store and upload
// a small report. Both ways collect their results in one JSON object and print it last, so
// standard output holds a single line. Without a key the session stays null and is passed to the
// store step as such.
int main(int argc, char** argv) {
  std::string server, key, secret;
  // An option left out stays nullopt, which the store plan receives as distinct from an empty
  // string.
  std::optional<std::string> output, fallback;
  long limit_ms = 600'000, wait_before_upload_ms = 0, status_after_ms = -1;
  client::ClientTimings timings;
  // Arguments are read in pairs. A last name without a value is dropped: with "--server URL
  // --key", argc is 4, so the loop stops at i = 3. A pair with an unknown name is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    // Parsing waits until a branch calls this, so text values such as a URL never reach std::stol,
    // which throws on them.
    auto ms = [&] { return std::chrono::milliseconds(std::stol(value)); };
    if (name == "--server") server = value;
    else if (name == "--key") key = value;
    else if (name == "--secret") secret = value;
    else if (name == "--output") output = value;
    else if (name == "--fallback") fallback = value;
    else if (name == "--limit-ms") limit_ms = std::stol(value);
    else if (name == "--initial-ms") timings.registration_backoff.initial_interval = ms();
    else if (name == "--max-interval-ms") timings.registration_backoff.max_interval = ms();
    else if (name == "--budget-ms") timings.registration_backoff.max_elapsed = ms();
    else if (name == "--polls") timings.registration_polls = std::stoi(value);
    else if (name == "--poll-ms") timings.registration_poll_interval = ms();
    else if (name == "--attempts") timings.upload_attempts = std::stoi(value);
    else if (name == "--retry-ms") timings.upload_retry_interval = ms();
    else if (name == "--log-over-ms") timings.log_waits_longer_than = ms();
    else if (name == "--wait-before-upload-ms") wait_before_upload_ms = std::stol(value);
    else if (name == "--status-after-ms") status_after_ms = std::stol(value);
  }
  // Set before registration so that its errors are logged too. The precision bounds the print
  // because a string_view need not end in a null byte.
  client::set_error_logger([](std::string_view message) {
    std::fprintf(stderr, "[error corvelant_client] %.*s\n", static_cast<int>(message.size()), message.data());
  });
  nlohmann::json outcome;
  std::shared_ptr<client::JobSession> session;
  if (!key.empty()) session = client::JobSession::register_job(server, key, secret, timings);
  // The default of -1 turns this way off, while 0 asks for the status at once.
  if (status_after_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(status_after_ms));
    outcome["registration_status"] = client::to_text(session->registration_status());
    std::cout << outcome.dump() << std::endl;
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_before_upload_ms));
  std::string combo = archive::generate_combo_key();
  // Recorded ahead of the try block, so the key is printed even when storing throws.
  outcome["combo_key"] = combo;
  try {
    client::StoreProgress progress;
    auto result = client::store_and_upload_report(
        session, [](memtrack::OutputSink& sink) {
          sink.add_file("index.html", "<html>report</html>");
          sink.add_file("performance/timelines.json", "{}");
        },
        client::StorePlan{output, fallback, std::chrono::milliseconds(limit_ms)}, combo, progress);
    if (result.upload) {
      outcome["download_key"] = result.upload->download_key;
      outcome["decryption_key"] = result.upload->decryption_key;
    } else {
      // An explicit null tells a call that returned without an upload from one that threw, which
      // leaves the field out.
      outcome["download_key"] = nullptr;
    }
    if (result.upload_error) outcome["error"] = *result.upload_error;
    if (result.local_error) outcome["local_error"] = *result.local_error;
    if (result.local_path) outcome["local_path"] = *result.local_path;
  } catch (const Error& e) {
    // The exit status is still 0 after this, so a caller has to look for "error" in the JSON.
    outcome["error"] = e.chain();
  }
  if (session) {
    // Read before close(), so it shows the state the upload left rather than that of a closed
    // session.
    outcome["registration_status"] = client::to_text(session->registration_status());
    outcome["session_closed"] = session->close();
  }
  std::cout << outcome.dump() << std::endl;
  return 0;
}
