#include "cli/design_csv.h"

#include <csv.h>

#include <memory>

namespace pvrank {
namespace {

// The end of the line that starts at `start`: past its LF, its CR LF or its
// lone CR.
std::size_t lineEnd(const std::string& text, std::size_t start) {
  const std::size_t at = text.find_first_of("\r\n", start);
  if (at == std::string::npos) return text.size();
  return text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? at + 2 : at + 1;
}

long lineBreaks(const std::string& text) {
  long breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++breaks;
  }
  return breaks;
}

struct Reader {
  study::DesignTable table;
  std::vector<std::string> row;
  bool header = true;
  long line = 0;     // the line being fed
  long rowLine = 0;  // where the current record began

  static void field(void* text, std::size_t length, void* data) {
    auto& self = *static_cast<Reader*>(data);
    std::string value(static_cast<const char*>(text), length);
    // A quoted first field may span lines: the record began where it did.
    if (self.row.empty()) self.rowLine = self.line - lineBreaks(value);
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

study::DesignTable readDesignCsv(const std::string& text, const std::string& source, const StopFlag* stop) {
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::bad_alloc();
  const std::unique_ptr<csv_parser, void (*)(csv_parser*)> owner(&parser, csv_free);
  Reader reader;
  // Byte-order marks: a tool that adds one to a file that has one makes two.
  std::size_t start = 0;
  while (text.compare(start, 3, "\xEF\xBB\xBF") == 0) start += 3;
  // Fed a line at a time, so that every record knows its line.
  while (start < text.size()) {
    if (reader.line % 4096 == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
    ++reader.line;
    const std::size_t end = lineEnd(text, start);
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
