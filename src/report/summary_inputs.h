#pragma once

#include <map>
#include <string>
#include <string_view>

#include "memtrack/output_sink.h"

// The files of a report the terminal summary is made from, kept as they are
// written so the summary can be shown even when the report is only uploaded.
namespace corvelant::report {

using SummaryInputs = std::map<std::string, std::string>;

// True for the files the summary reads: the folded stacks and summary.json.
bool is_summary_input(std::string_view path);

class SummaryInputsSink : public memtrack::OutputSink {
 public:
  SummaryInputsSink(memtrack::OutputSink& inner, SummaryInputs& kept) : inner_(inner), kept_(kept) {}
  void add_file(const std::string& path, std::string_view bytes) override {
    inner_.add_file(path, bytes);
    if (is_summary_input(path)) kept_[path] = std::string(bytes);
  }

 private:
  memtrack::OutputSink& inner_;
  SummaryInputs& kept_;
};

}  // namespace corvelant::report
