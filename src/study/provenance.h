#pragma once

// The record of a study (the sidecar FILE.json of pvrank-study): how every
// chunk of every cell can be run again with plain pvrank, the rules that made
// the plan, and what each cell cost.
//
// Texts from the user (the command line, the design's name, its columns and
// fields) may hold any bytes. Each is written as a JSON string when it is
// valid UTF-8, and otherwise as {"hex": "<its bytes in hexadecimal>"}, so
// that the record is valid JSON for any reader and loses nothing.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "study/design.h"
#include "study/runner.h"

namespace pvrank::study {

struct ProvenanceInfo {
  std::string program = "pvrank-study";
  std::string version;
  std::vector<std::string> commandLine;  // empty: none
  std::string design;                    // the design's name, as given
};

// A text as JSON: a string, or {"hex": ...} for bytes that are not UTF-8.
std::string jsonText(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// The record, written in pieces to sink (a study of millions of chunks has
// a record of hundreds of megabytes: it is never held whole).
void writeProvenance(const ProvenanceInfo& info, const Design& design, const StudyResult& result,
                     const std::function<void(std::string_view)>& sink);
// The record as one text.
std::string provenanceJson(const ProvenanceInfo& info, const Design& design, const StudyResult& result);

}  // namespace pvrank::study
