#pragma once

#include <string>

#include "study/study.h"

namespace pvrank {

// A design CSV file's text as a table: the first record is the header;
// blank lines are skipped; a leading UTF-8 byte-order mark is dropped. Lines
// end with LF, CR LF or CR alone. Fields are trimmed of surrounding spaces
// unless quoted. Throws study::DesignError naming source and line for text
// that is not CSV; Stopped when stop is set.
study::DesignTable readDesignCsv(const std::string& text, const std::string& source, const StopFlag* stop = nullptr);

}  // namespace pvrank
