#include "cli/design_csv.h"

#include <csv.h>

#include <memory>

namespace pvrank {
namespace {

struct Reader {
  study::DesignTable table;
  std::vector<std::string> row;
  bool header = true;
  long line = 0;       // the line being fed
  long rowLine = 0;    // where the current record began

  static void field(void* text, std::size_t length, void* data) {
    auto& self = *static_cast<Reader*>(data);
    std::string value(static_cast<const char*>(text), length);
    if (self.row.empty()) {
      // A quoted first field may span lines: the record began where it did.
      long breaks = 0;
      for (const char c : value) breaks += c == '\n' ? 1 : 0;
      self.rowLine = self.line - breaks;
    }
    self.row.push_back(std::move(value));
  }

  static void record(int, void* data) {
    auto& self = *static_cast<Reader*>(data);
    if (self.header) {
      self.table.header = std::move(self.row);
      self.header = false;
    } else {
      self.table.rows.push_back(std::move(self.row));
      self.table.lines.push_back(self.rowLine);
    }
    self.row.clear();
  }
};

}  // namespace

study::DesignTable readDesignCsv(const std::string& text, const std::string& source) {
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
  const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owner(&parser, csv_free);
  Reader reader;
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  // Fed a line at a time, so that every record knows its line.
  while (start < text.size()) {
    ++reader.line;
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (csv_parse(&parser, text.data() + start, end - start, Reader::field, Reader::record, &reader) != end - start) {
      throw study::DesignError(source + ":" + std::to_string(reader.line) + ": not CSV: " +
                               csv_strerror(csv_error(&parser)) + " (a quote out of place?)");
    }
    start = end;
  }
  if (csv_fini(&parser, Reader::field, Reader::record, &reader) != 0) {
    throw study::DesignError(source + ":" + std::to_string(reader.line) + ": not CSV: a quoted field is not closed");
  }
  return std::move(reader.table);
}

}  // namespace pvrank
