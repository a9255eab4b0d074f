#pragma once

// Designs for the tests, built as a front end would hand them over.

#include <string>
#include <vector>

#include "study/design.h"

namespace pvrank::study::testing {

inline const std::vector<std::string> sixColumns = {"noncentrality", "testCount", "refCount",
                                                    "alpha",         "independent", "df"};

inline DesignTable tableOf(const std::vector<std::vector<std::string>>& rows,
                           const std::vector<std::string>& header = sixColumns) {
  DesignTable table;
  table.header = header;
  table.rows = rows;
  return table;
}

}  // namespace pvrank::study::testing
