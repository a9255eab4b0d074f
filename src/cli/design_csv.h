#pragma once

#include <string>

#include "study/study.h"

namespace pvrank {

// A design CSV file's text as a table: the first record is the header;
// blank lines are skipped; UTF-8 byte-order marks at the start are dropped.
// The rows are named by their lines (a first column without a name, the
// row labels of R's and pandas' writers, is one more column). Lines
// end with LF, CR LF or CR alone. Fields are trimmed of surrounding spaces
// unless quoted. Throws study::DesignError naming source and line for text
// that is not CSV; Stopped when stop is set.
study::DesignTable readDesignCsv(const std::string& text, const std::string& source, const StopFlag* stop = nullptr);

}  // namespace pvrank
